// SPDX-License-Identifier: ISC
#include "nft_build.h"

#include <linux/netfilter.h>

#include <algorithm>

// Builds nf_tables messages for one batch: helpers allocate libnftnl objects, give them the side's
// table name and the netdev family, and serialize them into the batch through add_msg() and
// done(). A rule starts at rule_in(), takes expressions in the order of the calls, and ends at
// put_rule(). Registers link the expressions: one writes a word that a later one reads. A failed
// allocation marks the batch and leaves a null object or an empty rule, which put_object(),
// put_set(), put_rule() and the expression calls skip.
nlmsghdr *add_msg(nl_batch &batch, std::uint16_t type, std::uint16_t flags)
{
	return batch.add(type, NFPROTO_NETDEV, flags);
}

// Every object is allocated through one of these; a failed allocation
// fails the whole batch at commit, and nothing of it is sent.
chain_ptr chain_of(nl_batch &batch, side_id s, const char *chain)
{
	chain_ptr c{nftnl_chain_alloc()};
	if (!c) {
		batch.fail();
		return c;
	}
	nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, side_of(s).name);
	nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain);
	nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, NFPROTO_NETDEV);
	return c;
}

// The set carries only its table, name and family, which is enough to name an existing set. A
// caller that creates one fills in the key and other properties before put_set().
set_ptr set_of(nl_batch &batch, side_id s, const char *set)
{
	set_ptr p{nftnl_set_alloc()};
	if (!p) {
		batch.fail();
		return p;
	}
	nftnl_set_set_str(p.get(), NFTNL_SET_TABLE, side_of(s).name);
	nftnl_set_set_str(p.get(), NFTNL_SET_NAME, set);
	nftnl_set_set_u32(p.get(), NFTNL_SET_FAMILY, NFPROTO_NETDEV);
	return p;
}

obj_ptr object_of(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t type)
{
	// The c_str() pointer is needed only during this call, so a name returned by value lives long
	// enough.
	return object_named(batch, s, object_name(key).c_str(), type);
}

obj_ptr object_named(nl_batch &batch, side_id s, const char *name, std::uint32_t type)
{
	obj_ptr o{nftnl_obj_alloc()};
	if (!o) {
		batch.fail();
		return o;
	}
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, side_of(s).name);
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, name);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_FAMILY, NFPROTO_NETDEV);
	// nf_tables looks an object up by name and type together, so a policer and a counter of one
	// limit can share a name.
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, type);
	return o;
}

void put_object(nl_batch &batch, std::uint16_t type, std::uint16_t flags, nftnl_obj *o)
{
	if (o == nullptr)
		return;
	// The payload is written into the batch here, so the caller still owns the object and may free
	// it afterwards.
	nftnl_obj_nlmsg_build_payload(add_msg(batch, type, flags), o);
	batch.done();
}

void put_set(nl_batch &batch, std::uint16_t type, std::uint16_t flags, nftnl_set *set)
{
	if (set == nullptr)
		return;
	nlmsghdr *nlh = add_msg(batch, type, flags);
	// Messages about the set itself describe its properties; the element messages, such as
	// NFT_MSG_DELSETELEM, list its elements instead.
	if (type == NFT_MSG_NEWSET || type == NFT_MSG_DELSET)
		nftnl_set_nlmsg_build_payload(nlh, set);
	else
		nftnl_set_elems_nlmsg_build_payload(nlh, set);
	batch.done();
}

bool add_element(nl_batch &batch, nftnl_set *set, const element &el)
{
	nftnl_set_elem *e = nftnl_set_elem_alloc();
	if (e == nullptr) {
		batch.fail();
		return false;
	}
	nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, el.key, el.len);
	// Null fields send no attribute: an element of a plain set, such as {key, len}, has its key
	// alone.
	if (el.data != nullptr)
		nftnl_set_elem_set(e, NFTNL_SET_ELEM_DATA, el.data, el.data_len);
	if (el.objref != nullptr)
		nftnl_set_elem_set_str(e, NFTNL_SET_ELEM_OBJREF, el.objref);
	// A verdict takes the place of plain data in a map's element, so jump and data are
	// alternatives.
	if (el.jump != nullptr) {
		nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_VERDICT,
				       static_cast<std::uint32_t>(NFT_JUMP));
		nftnl_set_elem_set_str(e, NFTNL_SET_ELEM_CHAIN, el.jump);
	}
	// The set owns the element from here on and frees it with itself.
	nftnl_set_elem_add(set, e);
	return true;
}

void put_elem(nl_batch &batch, set_change op, side_id s, const char *set, const element &el)
{
	set_ptr p = set_of(batch, s, set);
	if (p && add_element(batch, p.get(), el))
		put_set(batch, op.type, op.flags, p.get());
}

void put_elements(nl_batch &batch, set_change op, side_id s, const char *set, const key_array &a)
{
	const auto *bytes = static_cast<const std::uint8_t *>(a.keys);
	// Each pass fills a new set object, as a message has a fixed room. With 150 keys the messages
	// hold 64, 64 and 22 elements; a count of 0 adds none.
	for (int first = 0; first < a.count; first += elements_per_message) {
		set_ptr p = set_of(batch, s, set);
		if (!p)
			return;
		const int last = std::min(a.count, first + elements_per_message);
		// Key i starts at byte i * len, widened before the multiplication so that the offset
		// cannot wrap at 32 bits. Returning early drops only the current message, but the batch
		// has failed by then and sends nothing.
		for (int i = first; i < last; ++i)
			if (!add_element(batch, p.get(),
					 {bytes + static_cast<std::size_t>(i) * a.len, a.len}))
				return;
		put_set(batch, op.type, op.flags, p.get());
	}
}

nftnl_expr *rule_build::expr(const char *kind)
{
	if (!rule)
		return nullptr;
	nftnl_expr *e = nftnl_expr_alloc(kind);
	if (e == nullptr) {
		batch.fail();
		// Without its rule, each later expr() returns null and put_rule() adds nothing, so a rule
		// that lacks one of its matches never reaches the batch.
		rule.reset();
		return nullptr;
	}
	// The rule owns the expression now, and the kernel evaluates expressions in the order they
	// were added.
	nftnl_rule_add_expr(rule.get(), e);
	return e;
}

rule_build rule_in(nl_batch &batch, side_id s, const char *chain, const char *comment)
{
	rule_build b{batch, rule_ptr{nftnl_rule_alloc()}};
	udata_ptr buf{nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN)};
	if (!b.rule || !buf) {
		batch.fail();
		b.rule.reset();
		return b;
	}
	nftnl_rule_set_str(b.rule.get(), NFTNL_RULE_TABLE, side_of(s).name);
	nftnl_rule_set_str(b.rule.get(), NFTNL_RULE_CHAIN, chain);
	nftnl_rule_set_u32(b.rule.get(), NFTNL_RULE_FAMILY, NFPROTO_NETDEV);
	if (comment == nullptr)
		return b;
	// The comment travels as typed user data, the form in which nft shows a rule's comment; the
	// kernel only stores it.
	nftnl_udata_put_strz(buf.get(), NFTNL_UDATA_RULE_COMMENT, comment);
	nftnl_rule_set_data(b.rule.get(), NFTNL_RULE_USERDATA, nftnl_udata_buf_data(buf.get()),
			    nftnl_udata_buf_len(buf.get()));
	return b;
}

void put_rule(rule_build &b, std::uint64_t position)
{
	if (!b.rule)
		return;
	// Before `position`, or at the end of the chain.
	if (position != 0)
		nftnl_rule_set_u64(b.rule.get(), NFTNL_RULE_POSITION, position);
	// The position is the handle of an existing rule. Without NLM_F_APPEND the new rule goes
	// before it, with the flag it would go after. With no position, the flag means the end of the
	// chain and its absence the start.
	const auto flags =
		static_cast<std::uint16_t>(NLM_F_CREATE | (position == 0 ? NLM_F_APPEND : 0));
	nftnl_rule_nlmsg_build_payload(add_msg(b.batch, NFT_MSG_NEWRULE, flags), b.rule.get());
	b.batch.done();
}

// Rule expressions.
void meta(rule_build &b, std::uint32_t key, std::uint32_t dreg)
{
	if (nftnl_expr *e = b.expr("meta")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
		nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, dreg);
	}
}

// Naming a source register instead of a destination makes the same kind of expression write the
// packet's metadata rather than read it.
void meta_set(rule_build &b, std::uint32_t key, std::uint32_t sreg)
{
	if (nftnl_expr *e = b.expr("meta")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
		nftnl_expr_set_u32(e, NFTNL_EXPR_META_SREG, sreg);
	}
}

// The bytes reach the register in packet order, so values compared with them must be in network
// byte order.
void payload(rule_build &b, std::uint32_t base, std::uint32_t offset, std::uint32_t len,
	     std::uint32_t dreg)
{
	if (nftnl_expr *e = b.expr("payload")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
		nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
		nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
		nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, dreg);
	}
}

// A comparison that does not hold ends the rule for that packet, so the expressions after it run
// on matches only.
void cmp(rule_build &b, std::uint32_t op, const void *data, std::uint32_t len, std::uint32_t sreg)
{
	if (nftnl_expr *e = b.expr("cmp")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, sreg);
		nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
		nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
	}
}

// The kernel computes (source & mask) ^ xor, so a zero xor leaves a plain AND: 0x12345678 with
// mask 0xffff0000 gives 0x12340000. A `dreg` other than reg_1 keeps the unmasked word for later
// use.
void bitwise_and(rule_build &b, std::uint32_t mask, std::uint32_t dreg)
{
	const std::uint32_t zero = 0;
	if (nftnl_expr *e = b.expr("bitwise")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg_1);
		nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, dreg);
		nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, sizeof mask);
		nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);
		nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &zero, sizeof zero);
	}
}

void bitwise_and(rule_build &b, const std::uint8_t *mask, std::uint32_t len)
{
	const std::uint8_t zero[16]{};
	// The xor operand must be as long as the mask, and `zero` has 16 bytes, so a length of 20
	// would become 16.
	len = std::min<std::uint32_t>(len, sizeof zero);
	if (nftnl_expr *e = b.expr("bitwise")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg_1);
		nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg_1);
		nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, len);
		nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask, len);
		nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zero, len);
	}
}

void immediate(rule_build &b, std::uint32_t value)
{
	if (nftnl_expr *e = b.expr("immediate")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, reg_1);
		nftnl_expr_set(e, NFTNL_EXPR_IMM_DATA, &value, sizeof value);
	}
}

// Equal bytes and an equal seed give the same word, but different values may share one. The kernel
// scales the hash to 0 up to modulus - 1, so 0xffffffff never comes out.
void jhash(rule_build &b, std::uint32_t sreg, std::uint32_t len, std::uint32_t seed,
	   std::uint32_t dreg)
{
	if (nftnl_expr *e = b.expr("hash")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_HASH_TYPE, NFT_HASH_JENKINS);
		nftnl_expr_set_u32(e, NFTNL_EXPR_HASH_SREG, sreg);
		nftnl_expr_set_u32(e, NFTNL_EXPR_HASH_DREG, dreg);
		nftnl_expr_set_u32(e, NFTNL_EXPR_HASH_LEN, len);
		// The whole range: a modulus of 2^32 - 1 loses one value.
		nftnl_expr_set_u32(e, NFTNL_EXPR_HASH_MODULUS, 0xffffffffU);
		nftnl_expr_set_u32(e, NFTNL_EXPR_HASH_SEED, seed);
		nftnl_expr_set_u32(e, NFTNL_EXPR_HASH_OFFSET, 0);
	}
}

void numgen(rule_build &b, std::uint32_t modulus, std::uint32_t offset, std::uint32_t dreg)
{
	if (nftnl_expr *e = b.expr("numgen")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_NG_DREG, dreg);
		nftnl_expr_set_u32(e, NFTNL_EXPR_NG_MODULUS, modulus);
		nftnl_expr_set_u32(e, NFTNL_EXPR_NG_TYPE, NFT_NG_INCREMENTAL);
		// The kernel takes a missing offset as 0. With modulus 4 and offset 10 the packets cycle
		// through 10, 11, 12 and 13.
		if (offset != 0)
			nftnl_expr_set_u32(e, NFTNL_EXPR_NG_OFFSET, offset);
	}
}

void dynset(rule_build &b, const set_ref &set, bool update, std::uint32_t sreg_data)
{
	if (nftnl_expr *e = b.expr("dynset")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SREG_KEY, reg_1);
		nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SREG_DATA, sreg_data);
		nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_OP,
				   update ? NFT_DYNSET_OP_UPDATE : NFT_DYNSET_OP_ADD);
		// nf_tables tries the name first and falls back on the id, which can find a set created in
		// the same batch. lookup() and objref() pass both for the same reason.
		nftnl_expr_set_str(e, NFTNL_EXPR_DYNSET_SET_NAME, set.name);
		nftnl_expr_set_u32(e, NFTNL_EXPR_DYNSET_SET_ID, set.id);
	}
}

void lookup(rule_build &b, const lookup_args &a)
{
	if (nftnl_expr *e = b.expr("lookup")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, a.sreg);
		// A destination register makes this a map lookup, so a plain set must send none.
		// `verdicts` wins over `dreg`: the result goes to the verdict register and steers the
		// rule.
		if (a.dreg != 0 || a.verdicts)
			nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_DREG,
					   a.verdicts ? std::uint32_t{NFT_REG_VERDICT} : a.dreg);
		nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, a.set);
		nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, a.set_id);
		// nf_tables refuses an inverted lookup with a destination register, so this goes with
		// plain sets only.
		if (a.inverted)
			nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, NFT_LOOKUP_F_INV);
	}
}

// The key in reg_1 picks the object from the map, so one rule serves many limits. A key the map
// lacks ends the rule for that packet.
void objref(rule_build &b, const char *map, std::uint32_t map_id)
{
	if (nftnl_expr *e = b.expr("objref")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_SET_SREG, reg_1);
		nftnl_expr_set_str(e, NFTNL_EXPR_OBJREF_SET_NAME, map);
		nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_SET_ID, map_id);
	}
}

void verdict(rule_build &b, int code, const char *chain)
{
	if (nftnl_expr *e = b.expr("immediate")) {
		nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
		// nf_tables' own verdicts are negative, so the cast keeps their bits: NFT_JUMP, -3, goes
		// out as 0xfffffffd. A jump or goto needs `chain`; accept and drop take null.
		nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(code));
		if (chain != nullptr)
			nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
	}
}
