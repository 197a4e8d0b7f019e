// SPDX-License-Identifier: ISC
#include "layout.h"

#include "queue.h"

#include <arpa/inet.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Writes the nf_tables messages that put IPv4 packets into the shaper's classes or police them, in
// one netdev table a side. A base chain jumps to a chain for a prefix length, whose rules look the
// packet up in the maps of each shape of limit. The packet's priority carries the state between
// rules: once it names a class, later limits only police, and the queue rule at the end forwards
// the packet to the IFB device. Tables come first, then prefixes, shapes and limits; removal runs
// the other way. The name and comment parsers recover prefix and rank from what was written.
const side sides[side_count]{
	{"iprate-read", "ingress", NF_NETDEV_INGRESS, 12},
	{"iprate-write", "egress", NF_NETDEV_EGRESS, 16},
};

// After every other chain on the hook: a packet sent into the IFB device is
// not seen by the hooks again, so the chains of other owners see it first.
constexpr std::int32_t hook_priority = INT_MAX;

// A packet sent into an IFB device passes that device's egress hook: into
// one of the shaper's own, it has been classified already; into another's,
// putting it in a queue of the shaper's would send it back into that
// device, which drops what comes back to it unredirected.
const char ifb_kind[] = "ifb";

// Sets that exist once in each side's table. `same-port` and `classes` are filled by add_limit,
// while `port-protocols` has its content from the start.
const char *const port_protocols_set = "port-protocols";
const char *const same_port_set = "same-port";
const char *const classes_set = "classes";

// The protocols whose first four transport bytes are the two ports.
constexpr std::array<std::uint8_t, 5> port_protocols{IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE,
						     IPPROTO_SCTP, IPPROTO_DCCP};

// Data type numbers the nft program shows sets by; concatenations pack
// them six bits apart.
constexpr std::uint32_t type_ipv4_addr = 7;
constexpr std::uint32_t type_inet_proto = 12;
constexpr std::uint32_t type_inet_service = 13;
constexpr std::uint32_t type_classid = 23;
// For example, an address with a protocol and a port is concat(concat(7, 12), 13): 7 * 64 + 12 =
// 460, then 460 * 64 + 13 = 29453.
constexpr std::uint32_t concat(std::uint32_t a, std::uint32_t b)
{
	return a << 6 | b;
}

// Byte orders the nft program reads from a set's user data to show its
// keys and data: host order for a class, network order for the rest.
constexpr std::uint32_t udata_key_byteorder = 0;
constexpr std::uint32_t udata_data_byteorder = 1;
constexpr std::uint32_t byteorder_host = 1;

// The second register is the second 4-byte word of the first, so values loaded into both lie side
// by side and a lookup from the first reads them as one key.
constexpr std::uint32_t reg_1 = NFT_REG_1;
constexpr std::uint32_t reg_2 = NFT_REG32_01;

// Set ids within one batch, by which rules made in the same batch find
// their sets.
constexpr std::uint32_t port_protocols_id = 1;
constexpr std::uint32_t same_port_id = 2;
constexpr std::uint32_t classes_id = 3;
// Gives 16 to 48 for prefixes 0 to 32, clear of the fixed ids below and the map ids from 64 up.
std::uint32_t block_id(std::uint8_t prefix)
{
	return 16 + prefix;
}
// Two ids for each prefix and rank, the limits map's even and the queues map's odd. A /24 with a
// port only has rank 2: 64 + (24 * 8 + 2) * 2 = 452 for limits and 453 for queues.
std::uint32_t map_id(shape s, bool queues)
{
	return 64 + (s.prefix * rank_count + static_cast<std::uint32_t>(rank_of(s))) * 2 +
	       (queues ? 1 : 0);
}

// The free function is part of the type, so the pointers below store no deleter and release their
// object on every return path.
template <auto Free> struct deleter {
	template <typename T> void operator()(T *p) const { Free(p); }
};
using table_ptr = std::unique_ptr<nftnl_table, deleter<nftnl_table_free>>;
using chain_ptr = std::unique_ptr<nftnl_chain, deleter<nftnl_chain_free>>;
using set_ptr = std::unique_ptr<nftnl_set, deleter<nftnl_set_free>>;
using rule_ptr = std::unique_ptr<nftnl_rule, deleter<nftnl_rule_free>>;
using obj_ptr = std::unique_ptr<nftnl_obj, deleter<nftnl_obj_free>>;

// The attribute lets the compiler check the arguments against the format. Text longer than a name
// holds is cut, still null-terminated.
name format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
name format(const char *fmt, ...)
{
	name n{};
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(n.text.data(), n.text.size(), fmt, ap);
	va_end(ap);
	return n;
}

// The table's order is that of rank_of: a change to one needs the same change to the other, or
// maps get the names of other shapes.
const char *shape_suffix(shape s)
{
	static const char *const suffixes[rank_count]{
		"-proto-port", "-proto-port-rw", "-port", "-port-rw",
		"-proto",      "-proto-rw",      "",      "-rw"};
	return suffixes[rank_of(s)];
}

// Only what identifies a chain, which is enough to delete it or refer to it; add_table adds the
// type and policy of a base chain.
chain_ptr chain_of(side_id s, const char *chain)
{
	chain_ptr c{nftnl_chain_alloc()};
	nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, side_of(s).name);
	nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain);
	nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, NFPROTO_NETDEV);
	return c;
}

set_ptr set_of(side_id s, const char *set)
{
	set_ptr p{nftnl_set_alloc()};
	nftnl_set_set_str(p.get(), NFTNL_SET_TABLE, side_of(s).name);
	nftnl_set_set_str(p.get(), NFTNL_SET_NAME, set);
	nftnl_set_set_u32(p.get(), NFTNL_SET_FAMILY, NFPROTO_NETDEV);
	return p;
}

obj_ptr object_of(side_id s, const limit_key &key)
{
	obj_ptr o{nftnl_obj_alloc()};
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, side_of(s).name);
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, object_name(key).c_str());
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_FAMILY, NFPROTO_NETDEV);
	// The kernel looks objects up by type as well as name, so a deletion needs this too.
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_LIMIT);
	return o;
}

nlmsghdr *add_msg(nl_batch &batch, std::uint16_t type, std::uint16_t flags)
{
	return batch.add(type, NFPROTO_NETDEV, flags);
}

void put_set(nl_batch &batch, std::uint16_t type, std::uint16_t flags, nftnl_set *set)
{
	nlmsghdr *nlh = add_msg(batch, type, flags);
	// One set object serves both kinds of message: its description makes or deletes the set, its
	// element list adds or removes elements.
	if (type == NFT_MSG_NEWSET || type == NFT_MSG_DELSET)
		nftnl_set_nlmsg_build_payload(nlh, set);
	else
		nftnl_set_elems_nlmsg_build_payload(nlh, set);
	batch.done();
}

// One element in a message of its own. `data` is the value of a plain map, `objref` names the
// object an object map points to, and a bare set or a deletion gives neither.
void put_elem(nl_batch &batch, std::uint16_t type, std::uint16_t flags, side_id s, const char *set,
	      const void *key, std::uint32_t len, const void *data = nullptr,
	      std::uint32_t data_len = 0, const char *objref = nullptr)
{
	set_ptr p = set_of(s, set);
	nftnl_set_elem *e = nftnl_set_elem_alloc();
	nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key, len);
	if (data != nullptr)
		nftnl_set_elem_set(e, NFTNL_SET_ELEM_DATA, data, data_len);
	if (objref != nullptr)
		nftnl_set_elem_set_str(e, NFTNL_SET_ELEM_OBJREF, objref);
	// The set owns the element from here and frees it with itself.
	nftnl_set_elem_add(p.get(), e);
	put_set(batch, type, flags, p.get());
}

void put_rule(nl_batch &batch, nftnl_rule *r, std::uint64_t position)
{
	// Before `position`, or at the end of the chain.
	if (position != 0)
		nftnl_rule_set_u64(r, NFTNL_RULE_POSITION, position);
	// Without NLM_F_APPEND the kernel inserts before the rule whose handle is `position`. Rules
	// put one after another at the same position therefore keep the order of the calls: the second
	// lands between the first and the rule at `position`.
	const auto flags =
		static_cast<std::uint16_t>(NLM_F_CREATE | (position == 0 ? NLM_F_APPEND : 0));
	nftnl_rule_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWRULE, flags), r);
	batch.done();
}

// Rule expressions.
void meta(nftnl_rule *r, std::uint32_t key, std::uint32_t dreg)
{
	nftnl_expr *e = nftnl_expr_alloc("meta");
	nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
	nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, dreg);
	// The rule takes ownership of the expression, here and in the helpers below. Expressions run
	// in the order they are added.
	nftnl_rule_add_expr(r, e);
}

void meta_set(nftnl_rule *r, std::uint32_t key, std::uint32_t sreg)
{
	nftnl_expr *e = nftnl_expr_alloc("meta");
	nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
	nftnl_expr_set_u32(e, NFTNL_EXPR_META_SREG, sreg);
	nftnl_rule_add_expr(r, e);
}

void payload(nftnl_rule *r, std::uint32_t base, std::uint32_t offset, std::uint32_t len,
	     std::uint32_t dreg)
{
	nftnl_expr *e = nftnl_expr_alloc("payload");
	nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
	nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
	nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
	nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, dreg);
	nftnl_rule_add_expr(r, e);
}

void cmp(nftnl_rule *r, std::uint32_t op, const void *data, std::uint32_t len)
{
	// Tests the first register only. A comparison that does not hold ends the rule and the packet
	// goes on to the next one, so the checks in a rule are joined by "and".
	nftnl_expr *e = nftnl_expr_alloc("cmp");
	nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, reg_1);
	nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
	nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
	nftnl_rule_add_expr(r, e);
}

// The kernel computes (register & mask) ^ xor, so a zero xor leaves a plain mask. The mask must be
// in the byte order of the value: host order for a priority, network order for an address.
void bitwise_and(nftnl_rule *r, std::uint32_t mask)
{
	const std::uint32_t zero = 0;
	nftnl_expr *e = nftnl_expr_alloc("bitwise");
	nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg_1);
	nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg_1);
	nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, sizeof mask);
	nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);
	nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &zero, sizeof zero);
	nftnl_rule_add_expr(r, e);
}

// Overwrites the first register, so whatever was matched there must be done with.
void immediate(nftnl_rule *r, std::uint32_t value)
{
	nftnl_expr *e = nftnl_expr_alloc("immediate");
	nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, reg_1);
	nftnl_expr_set(e, NFTNL_EXPR_IMM_DATA, &value, sizeof value);
	nftnl_rule_add_expr(r, e);
}

// A key that is not found ends the rule, or one that is found when `inverted`. With `map` the
// value found replaces the key in the first register. The id lets the kernel find a set made
// earlier in the same batch.
void lookup(nftnl_rule *r, const char *set, std::uint32_t set_id, bool inverted, bool map = false)
{
	nftnl_expr *e = nftnl_expr_alloc("lookup");
	nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, reg_1);
	if (map)
		nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_DREG, reg_1);
	nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set);
	nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, set_id);
	if (inverted)
		nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, NFT_LOOKUP_F_INV);
	nftnl_rule_add_expr(r, e);
}

// `chain` is the target of a jump and null for the verdicts that have none.
void verdict(nftnl_rule *r, int code, const char *chain)
{
	nftnl_expr *e = nftnl_expr_alloc("immediate");
	nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
	nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(code));
	if (chain != nullptr)
		nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
	nftnl_rule_add_expr(r, e);
}

rule_ptr rule_in(side_id s, const char *chain, const char *comment)
{
	rule_ptr r{nftnl_rule_alloc()};
	nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, side_of(s).name);
	nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain);
	nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_NETDEV);
	// The comment is more than a label: prefix_of_comment and rank_of_comment recognize rules by
	// it.
	nftnl_udata_buf *buf = nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN);
	nftnl_udata_put_strz(buf, NFTNL_UDATA_RULE_COMMENT, comment);
	nftnl_rule_set_data(r.get(), NFTNL_RULE_USERDATA, nftnl_udata_buf_data(buf),
			    nftnl_udata_buf_len(buf));
	// The rule has its own copy of the data by now.
	nftnl_udata_buf_free(buf);
	return r;
}

// Whether a class was chosen for the packet: its priority names a class of
// the shaper's.
void queued(nftnl_rule *r, bool yes)
{
	meta(r, NFT_META_PRIORITY, reg_1);
	bitwise_and(r, 0xffff0000U);
	// The class id with minor 0, so after the mask above any class of the shaper's equals it. So
	// does classid(0) itself, the mark of loopback traffic.
	const std::uint32_t major = classid(0);
	cmp(r, yes ? NFT_CMP_EQ : NFT_CMP_NEQ, &major, sizeof major);
}

// The address of the packet, masked to `prefix`, into the first register.
void masked_addr(nftnl_rule *r, side_id s, std::uint8_t prefix)
{
	// Offsets 12 and 16 in an IPv4 header are the source and destination address, so reading
	// matches the sender and writing the receiver.
	payload(r, NFT_PAYLOAD_NETWORK_HEADER, side_of(s).addr_offset, 4, reg_1);
	// A /32 keeps all bits and needs no mask.
	if (prefix < 32)
		bitwise_and(r, htonl(netmask(prefix)));
}

// The hook of a base chain, written by hand: libnftnl knows device names
// only, not the prefix that covers every device.
void put_hook(nlmsghdr *nlh, side_id s, device_list devices)
{
	nlattr *hook = mnl_attr_nest_start(nlh, NFTA_CHAIN_HOOK);
	// Netlink carries nf_tables numbers in network order.
	mnl_attr_put_u32(nlh, NFTA_HOOK_HOOKNUM, htonl(side_of(s).hooknum));
	mnl_attr_put_u32(nlh, NFTA_HOOK_PRIORITY, htonl(static_cast<std::uint32_t>(hook_priority)));
	nlattr *devs = mnl_attr_nest_start(nlh, NFTA_HOOK_DEVS);
	// A null list asks for the prefix form; otherwise it is an array of names ended by a null
	// pointer.
	if (devices == nullptr)
		mnl_attr_put_strz(nlh, nfta_device_prefix, "");
	else
		for (; *devices != nullptr; ++devices)
			mnl_attr_put_strz(nlh, NFTA_DEVICE_NAME, *devices);
	mnl_attr_nest_end(nlh, devs);
	mnl_attr_nest_end(nlh, hook);
}

void add_fixed_sets(nl_batch &batch, side_id s)
{
	set_ptr protos = set_of(s, port_protocols_set);
	nftnl_set_set_u32(protos.get(), NFTNL_SET_KEY_TYPE, type_inet_proto);
	nftnl_set_set_u32(protos.get(), NFTNL_SET_KEY_LEN, 1);
	// The kernel takes no more elements into a constant set once a rule uses it, so they are added
	// right below, before add_fixed_rules runs.
	nftnl_set_set_u32(protos.get(), NFTNL_SET_FLAGS, NFT_SET_CONSTANT);
	nftnl_set_set_u32(protos.get(), NFTNL_SET_ID, port_protocols_id);
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE, protos.get());
	for (const std::uint8_t p : port_protocols) {
		nftnl_set_elem *e = nftnl_set_elem_alloc();
		nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, &p, sizeof p);
		nftnl_set_elem_add(protos.get(), e);
	}
	put_set(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE, protos.get());

	set_ptr same = set_of(s, same_port_set);
	nftnl_set_set_u32(same.get(), NFTNL_SET_KEY_TYPE,
			  concat(type_inet_service, type_inet_service));
	// Two ports of 2 bytes, each padded to a 4-byte register.
	nftnl_set_set_u32(same.get(), NFTNL_SET_KEY_LEN, 8);
	nftnl_set_set_u32(same.get(), NFTNL_SET_ID, same_port_id);
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE, same.get());

	set_ptr classes = set_of(s, classes_set);
	nftnl_set_set_u32(classes.get(), NFTNL_SET_KEY_TYPE, type_classid);
	nftnl_set_set_u32(classes.get(), NFTNL_SET_KEY_LEN, 4);
	nftnl_set_set_u32(classes.get(), NFTNL_SET_ID, classes_id);
	nftnl_udata_buf *ud = nftnl_udata_buf_alloc(64);
	nftnl_udata_put_u32(ud, udata_key_byteorder, byteorder_host);
	nftnl_set_set_data(classes.get(), NFTNL_SET_USERDATA, nftnl_udata_buf_data(ud),
			   nftnl_udata_buf_len(ud));
	nftnl_udata_buf_free(ud);
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE, classes.get());
}

void add_fixed_rules(nl_batch &batch, side_id s)
{
	const char *chain = side_of(s).base_chain;
	// Must be the first rule: a packet entering the shaper's own device carries its class in the
	// priority, and the reset rule below would wipe it before HTB reads it.
	if (s == side_write) {
		rule_ptr r = rule_in(s, chain, "ifb-devices");
		meta(r.get(), NFT_META_OIFKIND, reg_1);
		// The size counts the terminating null, so a kind that merely begins with these letters
		// does not match.
		cmp(r.get(), NFT_CMP_EQ, ifb_kind, sizeof ifb_kind);
		verdict(r.get(), NF_ACCEPT, nullptr);
		put_rule(batch, r.get(), 0);
	}
	rule_ptr ipv4 = rule_in(s, chain, "ipv4");
	meta(ipv4.get(), NFT_META_PROTOCOL, reg_1);
	const std::uint16_t ethertype = htons(0x0800);
	// The rules after this one read addresses at fixed offsets of an IPv4 header, so other
	// protocols leave the chain here.
	cmp(ipv4.get(), NFT_CMP_NEQ, &ethertype, sizeof ethertype);
	verdict(ipv4.get(), NF_ACCEPT, nullptr);
	put_rule(batch, ipv4.get(), 0);

	// A priority that names a class of the shaper's can only be stale: the
	// packet was queued on the other side already, or set so elsewhere.
	rule_ptr reset = rule_in(s, chain, "reset");
	// Has to stand before the loopback rule: the classid(0) set there also passes this test and
	// would be cleared again.
	queued(reset.get(), true);
	immediate(reset.get(), 0);
	meta_set(reset.get(), NFT_META_PRIORITY, reg_1);
	put_rule(batch, reset.get(), 0);

	// Loopback traffic never crosses a link, and its frames (up to 64 KiB
	// each) are more than the segmenter above the queues takes whole: the
	// priority of no class marks it queued already, so that every limit it
	// matches polices it and the queue rule passes it by.
	rule_ptr loopback = rule_in(s, chain, loopback_comment);
	// The device a packet leaves by is the one that counts on egress, the one it came in by on
	// ingress.
	meta(loopback.get(), s == side_write ? NFT_META_OIFTYPE : NFT_META_IIFTYPE, reg_1);
	const std::uint16_t type = ARPHRD_LOOPBACK;
	cmp(loopback.get(), NFT_CMP_EQ, &type, sizeof type);
	immediate(loopback.get(), classid(0));
	meta_set(loopback.get(), NFT_META_PRIORITY, reg_1);
	put_rule(batch, loopback.get(), 0);
}

// The key of a shape's maps into the registers, after the checks a rule of
// that shape makes first.  `port_offset` is 0 for the source port, 2 for
// the destination port, or -1 for a shape without a port.  Port rules see
// only protocols that carry ports, and the source port's rule skips
// packets whose two ports are equal and recorded in `same-port`: the
// destination port's rule took those.
void match_key(nftnl_rule *r, side_id s, shape sh, int port_offset)
{
	if (port_offset >= 0) {
		meta(r, NFT_META_L4PROTO, reg_1);
		// Ends the rule for protocols without ports, whose first transport bytes would otherwise
		// be read as some.
		lookup(r, port_protocols_set, port_protocols_id, false);
	}
	if (port_offset == 0) {
		payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, reg_1);
		payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, reg_2);
		// The two registers form the 8-byte key that add_limit stores. With a limit on port 53, a
		// packet from 53 to 53 matches the destination rule, and without this check the source
		// rule would charge the same limit again.
		lookup(r, same_port_set, same_port_id, true);
	}
	// Loaded only now, because the checks above use the first register as scratch space.
	masked_addr(r, s, sh.prefix);
	// The fields take consecutive registers in the order of key_bytes: address, protocol, port. A
	// shape without a protocol puts the port right after the address; a different order would make
	// lookups miss.
	std::uint32_t next = reg_2;
	if (sh.proto)
		meta(r, NFT_META_L4PROTO, next++);
	if (port_offset >= 0)
		payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, static_cast<std::uint32_t>(port_offset), 2,
			next);
}

// The two rules of one end of a shape: police the packet when a more
// specific limit queued it already, else queue it in this limit's class.
void add_shape_rules(nl_batch &batch, side_id s, shape sh, int port_offset, const char *end,
		     std::uint64_t position)
{
	const name chain = prefix_chain(sh.prefix);
	const name limits = limits_map(sh);
	const name queues = queues_map(sh);

	rule_ptr police = rule_in(s, chain.c_str(), rule_comment(sh, end, false).c_str());
	// The police rule has to come before the queue rule. The other way round, a packet just queued
	// by this limit would pass this test and be policed by the same limit as well.
	queued(police.get(), true);
	match_key(police.get(), s, sh, port_offset);
	nftnl_expr *e = nftnl_expr_alloc("objref");
	nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_SET_SREG, reg_1);
	nftnl_expr_set_str(e, NFTNL_EXPR_OBJREF_SET_NAME, limits.c_str());
	// As with a lookup, a key missing from the map ends the rule, and a packet without such a
	// limit is left alone.
	nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_SET_ID, map_id(sh, false));
	nftnl_rule_add_expr(police.get(), e);
	// Reached only when the limit is exceeded, since add_policer inverts the limit's match.
	verdict(police.get(), NF_DROP, nullptr);
	put_rule(batch, police.get(), position);

	rule_ptr queue = rule_in(s, chain.c_str(), rule_comment(sh, end, true).c_str());
	queued(queue.get(), false);
	match_key(queue.get(), s, sh, port_offset);
	lookup(queue.get(), queues.c_str(), map_id(sh, true), false, true);
	// There is no verdict: the packet goes on, so that less specific limits further down can still
	// police it.
	meta_set(queue.get(), NFT_META_PRIORITY, reg_1);
	put_rule(batch, queue.get(), position);
}

// Appends the fields in the order in which match_key loads them.
std::uint32_t key_type(shape sh)
{
	std::uint32_t type = type_ipv4_addr;
	if (sh.proto)
		type = concat(type, type_inet_proto);
	if (sh.port)
		type = concat(type, type_inet_service);
	return type;
}

std::uint32_t key_len(shape sh)
{
	// Each field fills a whole register whatever its own size: an address with protocol and port
	// is 4 + 4 + 4 = 12 bytes.
	return 4 + (sh.proto ? 4 : 0) + (sh.port ? 4 : 0);
}

} // namespace

const side &side_of(side_id id)
{
	return sides[id];
}

shape shape_of(const limit_key &key)
{
	// A protocol or port of 0 in a key means the limit has none.
	return {key.mask, key.proto != 0, key.port != 0, key.direction == LIMIT_RW};
}

// Smaller ranks are more specific: protocol and port, port, protocol, then the address alone, with
// the both-directions variant right after each. A port for both directions is 1 * 2 + 1 = 3.
int rank_of(shape s)
{
	const int base = s.port ? (s.proto ? 0 : 1) : (s.proto ? 2 : 3);
	return base * 2 + (s.both ? 1 : 0);
}

// The inverse of rank_of. Rank 5 gives base 2 and an odd remainder: a protocol, no port, both
// directions.
shape shape_of_rank(std::uint8_t prefix, int rank)
{
	const int base = rank / 2;
	return {prefix, base == 0 || base == 2, base <= 1, rank % 2 == 1};
}

name limits_map(shape s)
{
	return format("limits%u%s", static_cast<unsigned>(s.prefix), shape_suffix(s));
}

name queues_map(shape s)
{
	return format("queues%u%s", static_cast<unsigned>(s.prefix), shape_suffix(s));
}

name prefix_chain(std::uint8_t prefix)
{
	// add_prefix also uses this name as the comment of the jump rule, which prefix_of_comment
	// reads back.
	return format("net%u", static_cast<unsigned>(prefix));
}

name block_set(std::uint8_t prefix)
{
	return format("block%u", static_cast<unsigned>(prefix));
}

// Direction, address, mask, protocol and port all go into the name, so limits that differ in one
// of them get objects of their own.
name object_name(const limit_key &key)
{
	static const char *const directions[3]{"r", "w", "rw"};
	const in_addr a{htonl(key.addr)};
	std::array<char, INET_ADDRSTRLEN> dotted{};
	inet_ntop(AF_INET, &a, dotted.data(), dotted.size());
	// A direction outside the table is named like the first, which keeps the index in bounds.
	const int d = key.direction >= 0 && key.direction <= 2 ? key.direction : 0;
	return format("%s-%s/%u-%u-%u", directions[d], dotted.data(),
		      static_cast<unsigned>(key.mask), static_cast<unsigned>(key.proto),
		      static_cast<unsigned>(key.port));
}

const char *const queue_comment = "queue";
const char *const loopback_comment = "loopback";

// For example "limits24-port dport police". rank_of_comment depends on the map's name coming first
// and on the space after it.
name rule_comment(shape s, const char *end, bool queue)
{
	return format("%s%s%s %s", limits_map(s).c_str(), end != nullptr ? " " : "",
		      end != nullptr ? end : "", queue ? "queue" : "police");
}

namespace {

// The prefix length written after `head` in `text`, and where it ends; -1
// when there is none.
int prefix_after(const char *text, const char *head, const char *&end)
{
	const std::size_t len = std::strlen(head);
	// Asking for a digit first matters because strtoul would also take leading spaces or a sign.
	// "net24" gives 24 and "net33" gives -1.
	if (std::strncmp(text, head, len) != 0 || text[len] < '0' || text[len] > '9')
		return -1;
	char *stop = nullptr;
	const unsigned long prefix = std::strtoul(text + len, &stop, 10);
	end = stop;
	return prefix <= 32 ? static_cast<int>(prefix) : -1;
}

} // namespace

int prefix_of_comment(const char *comment)
{
	const char *end = nullptr;
	const int prefix = prefix_after(comment, "net", end);
	// `end` is still null when the head did not match, so the prefix is tested before it is read.
	return prefix >= 0 && *end == '\0' ? prefix : -1;
}

// "queues24-port-rw" gives prefix 24 and rank 3. `prefix` is set even when the suffix is unknown
// and the result is -1.
int rank_of_queues_map(const char *set, int &prefix)
{
	const char *end = nullptr;
	prefix = prefix_after(set, "queues", end);
	if (prefix < 0)
		return -1;
	// The suffix does not depend on the prefix, so 0 serves for all.
	for (int rank = 0; rank < rank_count; ++rank)
		if (std::strcmp(end, shape_suffix(shape_of_rank(0, rank))) == 0)
			return rank;
	return -1;
}

int rank_of_comment(std::uint8_t prefix, const char *comment)
{
	for (int rank = 0; rank < rank_count; ++rank) {
		const name map = limits_map(shape_of_rank(prefix, rank));
		const std::size_t len = std::strlen(map.c_str());
		// The space must follow at once: "limits24" is also the beginning of "limits24-rw", and
		// would otherwise claim that shape's rules.
		if (std::strncmp(comment, map.c_str(), len) == 0 && comment[len] == ' ')
			return rank;
	}
	return -1;
}

// The same bytes match_key leaves in the registers: network order, each field at the start of its
// 4 bytes and zeros after it. With a protocol the port starts at byte 8, without one at byte 4.
map_key key_bytes(const limit_key &key)
{
	map_key k{};
	const std::uint32_t addr = htonl(key.addr);
	std::memcpy(k.bytes.data(), &addr, sizeof addr);
	k.len = 4;
	if (key.proto != 0) {
		k.bytes.at(k.len) = key.proto;
		k.len += 4;
	}
	if (key.port != 0) {
		const std::uint16_t port = htons(key.port);
		std::memcpy(k.bytes.data() + k.len, &port, sizeof port);
		k.len += 4;
	}
	return k;
}

bucket bucket_of(std::int32_t bps)
{
	// A rate of 0 drops everything: one byte a second, with a bucket that
	// no IP packet fits in.
	if (bps <= 0)
		return {1, 0};
	// One second's worth, and room for two 64 KiB offload bursts at least:
	// a packet larger than the bucket would never pass, and a local TCP
	// sender whose burst was dropped backs off, while a one-burst bucket
	// overflows meanwhile.
	constexpr std::uint64_t smallest = 131072;
	const auto rate = static_cast<std::uint64_t>(bps);
	// The kernel's byte limit holds rate plus burst, so the burst only fills the gap. A rate of
	// 100,000 gets 31,072 and holds 131,072; one of 200,000 needs none.
	return {rate, rate >= smallest ? 0 : static_cast<std::uint32_t>(smallest - rate)};
}

void add_table(nl_batch &batch, side_id s, device_list devices)
{
	table_ptr t{nftnl_table_alloc()};
	nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, side_of(s).name);
	nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_NETDEV);
	nftnl_table_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE), t.get());
	batch.done();
	chain_ptr base = chain_of(s, side_of(s).base_chain);
	nftnl_chain_set_str(base.get(), NFTNL_CHAIN_TYPE, "filter");
	// Packets that no rule decides about pass.
	nftnl_chain_set_u32(base.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
	nlmsghdr *nlh = add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE);
	nftnl_chain_nlmsg_build_payload(nlh, base.get());
	// Appended to the chain's message, so it must come before the batch entry is closed.
	put_hook(nlh, s, devices);
	batch.done();
	// Sets before rules: a rule can refer only to a set that the batch has made already.
	add_fixed_sets(batch, s);
	add_fixed_rules(batch, s);
}

void add_devices(nl_batch &batch, side_id s, device_list devices)
{
	// Names the base chain that exists already. Without NLM_F_EXCL the kernel takes this as an
	// update that adds the devices in the hook.
	nlmsghdr *nlh = add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE);
	nftnl_chain_nlmsg_build_payload(nlh, chain_of(s, side_of(s).base_chain).get());
	put_hook(nlh, s, devices);
	batch.done();
}

void add_queue_rule(nl_batch &batch, side_id s, std::uint32_t ifindex)
{
	rule_ptr r = rule_in(s, side_of(s).base_chain, queue_comment);
	meta(r.get(), NFT_META_PRIORITY, reg_1);
	const std::uint32_t no_class = classid(0);
	// Compared before the mask, while the minor is still there: it passes over loopback packets,
	// marked with classid(0), which after the mask look like any class of the shaper's.
	cmp(r.get(), NFT_CMP_NEQ, &no_class, sizeof no_class);
	bitwise_and(r.get(), 0xffff0000U);
	cmp(r.get(), NFT_CMP_EQ, &no_class, sizeof no_class);
	// The index is fixed in the rule, so a device made anew under another index needs a new rule.
	immediate(r.get(), ifindex);
	nftnl_expr *e = nftnl_expr_alloc("fwd");
	nftnl_expr_set_u32(e, NFTNL_EXPR_FWD_SREG_DEV, reg_1);
	nftnl_rule_add_expr(r.get(), e);
	// Goes to the end of the chain, after the jumps that choose a class. Prefixes added later must
	// be given a position before it.
	put_rule(batch, r.get(), 0);
}

void add_prefix(nl_batch &batch, side_id s, std::uint8_t prefix, std::uint64_t position)
{
	const name blocks = block_set(prefix);
	const name chain = prefix_chain(prefix);
	set_ptr set = set_of(s, blocks.c_str());
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, type_ipv4_addr);
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, 4);
	nftnl_set_set_u32(set.get(), NFTNL_SET_ID, block_id(prefix));
	// NLM_F_EXCL makes a prefix that is there already an error instead of a second jump rule.
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, set.get());
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE),
					chain_of(s, chain.c_str()).get());
	batch.done();

	rule_ptr r = rule_in(s, side_of(s).base_chain, chain.c_str());
	masked_addr(r.get(), s, prefix);
	// One lookup keeps packets outside the listed blocks from walking the prefix's chain.
	lookup(r.get(), blocks.c_str(), block_id(prefix), false);
	verdict(r.get(), NFT_JUMP, chain.c_str());
	// The position decides which prefix is tried first, and the first to queue a packet wins; the
	// later ones police it. A longer prefix therefore has to stand before a shorter one.
	put_rule(batch, r.get(), position);
}

void add_shape(nl_batch &batch, side_id s, shape sh, std::uint64_t position)
{
	set_ptr limits = set_of(s, limits_map(sh).c_str());
	nftnl_set_set_u32(limits.get(), NFTNL_SET_KEY_TYPE, key_type(sh));
	nftnl_set_set_u32(limits.get(), NFTNL_SET_KEY_LEN, key_len(sh));
	// The limits map leads to limit objects, the queues map below to plain class ids, so they need
	// different flags though their keys are alike.
	nftnl_set_set_u32(limits.get(), NFTNL_SET_FLAGS, NFT_SET_OBJECT);
	nftnl_set_set_u32(limits.get(), NFTNL_SET_OBJ_TYPE, NFT_OBJECT_LIMIT);
	nftnl_set_set_u32(limits.get(), NFTNL_SET_ID, map_id(sh, false));
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, limits.get());

	set_ptr queues = set_of(s, queues_map(sh).c_str());
	nftnl_set_set_u32(queues.get(), NFTNL_SET_KEY_TYPE, key_type(sh));
	nftnl_set_set_u32(queues.get(), NFTNL_SET_KEY_LEN, key_len(sh));
	nftnl_set_set_u32(queues.get(), NFTNL_SET_FLAGS, NFT_SET_MAP);
	nftnl_set_set_u32(queues.get(), NFTNL_SET_DATA_TYPE, type_classid);
	nftnl_set_set_u32(queues.get(), NFTNL_SET_DATA_LEN, 4);
	nftnl_set_set_u32(queues.get(), NFTNL_SET_ID, map_id(sh, true));
	nftnl_udata_buf *ud = nftnl_udata_buf_alloc(64);
	nftnl_udata_put_u32(ud, udata_data_byteorder, byteorder_host);
	nftnl_set_set_data(queues.get(), NFTNL_SET_USERDATA, nftnl_udata_buf_data(ud),
			   nftnl_udata_buf_len(ud));
	nftnl_udata_buf_free(ud);
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, queues.get());

	if (!sh.port) {
		add_shape_rules(batch, s, sh, -1, nullptr, position);
		return;
	}
	// Both ends go in at one position, so the destination port's rules run first. With limits on
	// ports 80 and 443, a packet from 80 to 443 is queued by the limit on 443 and policed by the
	// one on 80.
	add_shape_rules(batch, s, sh, 2, "dport", position);
	add_shape_rules(batch, s, sh, 0, "sport", position);
}

void add_policer(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps)
{
	const bucket b = bucket_of(bps);
	obj_ptr o = object_of(s, key);
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_RATE, b.rate);
	// The rate is in bytes for a unit of one second.
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_UNIT, 1);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_BURST, b.burst);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_TYPE, NFT_LIMIT_PKT_BYTES);
	// Inverted, the limit matches what exceeds the rate, which lets the police rule go on to its
	// drop.
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_FLAGS, NFT_LIMIT_F_INV);
	// The object is made before the element below, which refers to it by name.
	nftnl_obj_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWOBJ, NLM_F_CREATE | NLM_F_EXCL),
				      o.get());
	batch.done();
	const map_key k = key_bytes(key);
	put_elem(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL, s,
		 limits_map(shape_of(key)).c_str(), k.bytes.data(), k.len, nullptr, 0,
		 object_name(key).c_str());
}

// Undoes add_policer alone; the queues map and `classes` keep their entries until delete_limit.
void delete_policer(nl_batch &batch, side_id s, const limit_key &key)
{
	// The element first: it holds a reference to the object.
	const map_key k = key_bytes(key);
	put_elem(batch, NFT_MSG_DELSETELEM, 0, s, limits_map(shape_of(key)).c_str(), k.bytes.data(),
		 k.len);
	nftnl_obj_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELOBJ, 0), object_of(s, key).get());
	batch.done();
}

// Here `classid` is the parameter and hides the function of that name.
void add_limit(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps,
	       std::uint32_t classid)
{
	add_policer(batch, s, key, bps);
	const map_key k = key_bytes(key);
	put_elem(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL, s,
		 queues_map(shape_of(key)).c_str(), k.bytes.data(), k.len, &classid,
		 sizeof classid);
	// With NLM_F_EXCL a class id can belong to one limit a side; a second one using it fails.
	put_elem(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL, s, classes_set, &classid,
		 sizeof classid);
	// Without NLM_F_EXCL: other limits may share the block, and the port
	// pair.
	const std::uint32_t block = htonl(key.addr);
	put_elem(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE, s, block_set(key.mask).c_str(), &block,
		 sizeof block);
	if (key.port != 0) {
		// Port 443 becomes 1, 187, 0, 0, 1, 187, 0, 0: the layout match_key loads for its check of
		// equal ports.
		std::array<std::uint8_t, 8> pair{};
		const std::uint16_t p = htons(key.port);
		std::memcpy(pair.data(), &p, sizeof p);
		std::memcpy(pair.data() + 4, &p, sizeof p);
		put_elem(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE, s, same_port_set, pair.data(),
			 pair.size());
	}
}

// The block and the port pair stay in their sets, since other limits may share them.
void delete_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t classid)
{
	delete_policer(batch, s, key);
	const map_key k = key_bytes(key);
	put_elem(batch, NFT_MSG_DELSETELEM, 0, s, queues_map(shape_of(key)).c_str(), k.bytes.data(),
		 k.len);
	put_elem(batch, NFT_MSG_DELSETELEM, 0, s, classes_set, &classid, sizeof classid);
}

void delete_rule(nl_batch &batch, side_id s, const char *chain, std::uint64_t handle)
{
	rule_ptr r{nftnl_rule_alloc()};
	nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, side_of(s).name);
	nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain);
	nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_NETDEV);
	// The handle is the kernel's number for the rule and the only thing that tells it from others
	// in the chain.
	nftnl_rule_set_u64(r.get(), NFTNL_RULE_HANDLE, handle);
	nftnl_rule_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELRULE, 0), r.get());
	batch.done();
}

// The rules that look these maps up have to be deleted first, as the kernel refuses to remove a
// set in use.
void delete_shape(nl_batch &batch, side_id s, shape sh)
{
	put_set(batch, NFT_MSG_DELSET, 0, set_of(s, limits_map(sh).c_str()).get());
	put_set(batch, NFT_MSG_DELSET, 0, set_of(s, queues_map(sh).c_str()).get());
}

// The jump rule in the base chain must be gone by now: it refers to both the chain and the block
// set, and either is refused while in use.
void delete_prefix(nl_batch &batch, side_id s, std::uint8_t prefix)
{
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELCHAIN, 0),
					chain_of(s, prefix_chain(prefix).c_str()).get());
	batch.done();
	put_set(batch, NFT_MSG_DELSET, 0, set_of(s, block_set(prefix).c_str()).get());
}

void delete_table(nl_batch &batch, side_id s)
{
	table_ptr t{nftnl_table_alloc()};
	nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, side_of(s).name);
	nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_NETDEV);
	// The kernel removes the table's chains, rules, sets and objects with it.
	nftnl_table_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELTABLE, 0), t.get());
	batch.done();
}

bool library_reads_prefix_hooks()
{
	// A chain as the kernel dumps one hooked by prefix, parsed here.
	nl_request req{};
	nlmsghdr *nlh = nftnl_nlmsg_build_hdr(req.data, NFT_MSG_NEWCHAIN, NFPROTO_NETDEV, 0, 0);
	mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, "t");
	mnl_attr_put_strz(nlh, NFTA_CHAIN_NAME, "c");
	// The null list chooses the prefix form, the one in question here. The message is only parsed
	// locally and not sent.
	put_hook(nlh, side_write, nullptr);
	nftnl_chain *c = nftnl_chain_alloc();
	if (c == nullptr)
		return false;
	const bool reads = nftnl_chain_nlmsg_parse(nlh, c) == 0;
	nftnl_chain_free(c);
	return reads;
}
