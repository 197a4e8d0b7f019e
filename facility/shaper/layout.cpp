// SPDX-License-Identifier: ISC
#include "layout.h"

#include <arpa/inet.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <cstring>
#include <memory>

// The smallest bucket a limit gets, whatever its rate.  A packet larger
// than the bucket would never pass, and the largest are 64 KiB: offload
// bursts, counted whole.  So reads get room for one.  Writes get room for
// two: a local TCP sender whose burst was dropped at the egress backs off
// its retransmit timer, and with room for one burst only it finds the
// bucket overflowing by the time it retries (at 64 KiB/s a one-burst bucket
// held TCP writes to a third of the rate).
const side read_side{NFPROTO_IPV4, "input", 12, 65536};
const side write_side{NFPROTO_NETDEV, "egress", 16, std::uint64_t{2} * 65536};
const char *const table_name = "iprate";

namespace {

const char *const port_protocols_set = "port-protocols";
const char *const same_port_set = "same-port";

// The protocols whose first four transport bytes are the two ports.
constexpr std::array<std::uint8_t, 5> port_protocols{IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE,
						     IPPROTO_SCTP, IPPROTO_DCCP};

// Data type numbers the nft program shows sets by; concatenations pack
// them six bits apart.
constexpr std::uint32_t type_ipv4_addr = 7;
constexpr std::uint32_t type_inet_proto = 12;
constexpr std::uint32_t type_inet_service = 13;
constexpr std::uint32_t concat(std::uint32_t a, std::uint32_t b)
{
	return a << 6 | b;
}

constexpr std::uint32_t reg_1 = NFT_REG_1;
constexpr std::uint32_t reg_2 = NFT_REG32_01;

template <auto Free> struct deleter {
	template <typename T> void operator()(T *p) const { Free(p); }
};
using table_ptr = std::unique_ptr<nftnl_table, deleter<nftnl_table_free>>;
using chain_ptr = std::unique_ptr<nftnl_chain, deleter<nftnl_chain_free>>;
using set_ptr = std::unique_ptr<nftnl_set, deleter<nftnl_set_free>>;
using rule_ptr = std::unique_ptr<nftnl_rule, deleter<nftnl_rule_free>>;
using obj_ptr = std::unique_ptr<nftnl_obj, deleter<nftnl_obj_free>>;

chain_ptr chain_of(const side &s, const char *name)
{
	chain_ptr c{nftnl_chain_alloc()};
	nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_name);
	nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name);
	nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_FAMILY, s.family);
	return c;
}

// The base chain's hook; for the netdev side, on `devices`.
chain_ptr base_chain_of(const side &s, const char *const *devices)
{
	chain_ptr c = chain_of(s, s.base_chain);
	const bool netdev = s.family == NFPROTO_NETDEV;
	nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM,
			    netdev ? static_cast<std::uint32_t>(NF_NETDEV_EGRESS)
				   : static_cast<std::uint32_t>(NF_INET_LOCAL_IN));
	nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, 0);
	if (netdev)
		nftnl_chain_set_array(c.get(), NFTNL_CHAIN_DEVICES,
				      const_cast<const char **>(devices));
	return c;
}

set_ptr set_of(const side &s, const char *name)
{
	set_ptr set{nftnl_set_alloc()};
	nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table_name);
	nftnl_set_set_str(set.get(), NFTNL_SET_NAME, name);
	nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, s.family);
	return set;
}

void put_chain(nl_batch &batch, const side &s, std::uint16_t type, const nftnl_chain *c)
{
	nftnl_chain_nlmsg_build_payload(batch.add(type, s.family, NLM_F_CREATE), c);
	batch.done();
}

void put_set(nl_batch &batch, const side &s, std::uint16_t type, std::uint16_t flags,
	     nftnl_set *set)
{
	nlmsghdr *nlh = batch.add(type, s.family, flags);
	if (type == NFT_MSG_NEWSET || type == NFT_MSG_DELSET)
		nftnl_set_nlmsg_build_payload(nlh, set);
	else
		nftnl_set_elems_nlmsg_build_payload(nlh, set);
	batch.done();
}

void put_rule(nl_batch &batch, const side &s, nftnl_rule *r)
{
	nftnl_rule_nlmsg_build_payload(
		batch.add(NFT_MSG_NEWRULE, s.family, NLM_F_CREATE | NLM_F_APPEND), r);
	batch.done();
}

void add_elem(nftnl_set *set, const void *key, std::uint32_t len, const char *objref)
{
	nftnl_set_elem *e = nftnl_set_elem_alloc();
	nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key, len);
	if (objref != nullptr)
		nftnl_set_elem_set_str(e, NFTNL_SET_ELEM_OBJREF, objref);
	nftnl_set_elem_add(set, e);
}

// Rule expressions.
void meta(nftnl_rule *r, std::uint32_t key, std::uint32_t dreg)
{
	nftnl_expr *e = nftnl_expr_alloc("meta");
	nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
	nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, dreg);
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

void is_ipv4(nftnl_rule *r)
{
	meta(r, NFT_META_PROTOCOL, reg_1);
	const std::uint16_t ipv4 = htons(0x0800);
	nftnl_expr *e = nftnl_expr_alloc("cmp");
	nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, reg_1);
	nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
	nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, &ipv4, sizeof ipv4);
	nftnl_rule_add_expr(r, e);
}

void mask(nftnl_rule *r, std::uint8_t prefix)
{
	const std::uint32_t m = htonl(netmask(prefix));
	const std::uint32_t zero = 0;
	nftnl_expr *e = nftnl_expr_alloc("bitwise");
	nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, reg_1);
	nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, reg_1);
	nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, sizeof m);
	nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &m, sizeof m);
	nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &zero, sizeof zero);
	nftnl_rule_add_expr(r, e);
}

void lookup(nftnl_rule *r, const char *set, std::uint32_t set_id, bool inverted)
{
	nftnl_expr *e = nftnl_expr_alloc("lookup");
	nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, reg_1);
	nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, set);
	nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, set_id);
	if (inverted)
		nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, NFT_LOOKUP_F_INV);
	nftnl_rule_add_expr(r, e);
}

void verdict(nftnl_rule *r, int code, const char *chain)
{
	nftnl_expr *e = nftnl_expr_alloc("immediate");
	nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
	nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(code));
	if (chain != nullptr)
		nftnl_expr_set_str(e, NFTNL_EXPR_IMM_CHAIN, chain);
	nftnl_rule_add_expr(r, e);
}

rule_ptr rule_in(const side &s, const char *chain)
{
	rule_ptr r{nftnl_rule_alloc()};
	nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table_name);
	nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain);
	nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, s.family);
	return r;
}

void comment(nftnl_rule *r, const std::string &text)
{
	nftnl_udata_buf *buf = nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN);
	nftnl_udata_put_strz(buf, NFTNL_UDATA_RULE_COMMENT, text.c_str());
	nftnl_rule_set_data(r, NFTNL_RULE_USERDATA, nftnl_udata_buf_data(buf),
			    nftnl_udata_buf_len(buf));
	nftnl_udata_buf_free(buf);
}

// Set ids within one batch: the fixed sets take 1 and 2, maps from 3 on.
constexpr std::uint32_t port_protocols_id = 1;
constexpr std::uint32_t same_port_id = 2;

void add_fixed_sets(nl_batch &batch, const side &s)
{
	set_ptr protos = set_of(s, port_protocols_set);
	nftnl_set_set_u32(protos.get(), NFTNL_SET_KEY_TYPE, type_inet_proto);
	nftnl_set_set_u32(protos.get(), NFTNL_SET_KEY_LEN, 1);
	nftnl_set_set_u32(protos.get(), NFTNL_SET_FLAGS, NFT_SET_CONSTANT);
	nftnl_set_set_u32(protos.get(), NFTNL_SET_ID, port_protocols_id);
	put_set(batch, s, NFT_MSG_NEWSET, NLM_F_CREATE, protos.get());
	for (const std::uint8_t p : port_protocols)
		add_elem(protos.get(), &p, sizeof p, nullptr);
	put_set(batch, s, NFT_MSG_NEWSETELEM, NLM_F_CREATE, protos.get());

	set_ptr same = set_of(s, same_port_set);
	nftnl_set_set_u32(same.get(), NFTNL_SET_KEY_TYPE,
			  concat(type_inet_service, type_inet_service));
	nftnl_set_set_u32(same.get(), NFTNL_SET_KEY_LEN, 8);
	nftnl_set_set_u32(same.get(), NFTNL_SET_ID, same_port_id);
	put_set(batch, s, NFT_MSG_NEWSET, NLM_F_CREATE, same.get());
}

// The address of the packet, masked to `prefix`, into the first register.
void masked_addr(nftnl_rule *r, const side &s, std::uint8_t prefix)
{
	payload(r, NFT_PAYLOAD_NETWORK_HEADER, s.addr_offset, 4, reg_1);
	if (prefix < 32)
		mask(r, prefix);
}

// One rule for a map: build the key, fetch the limit, drop what is over it.
// `port_offset` is 0 for the source port, 2 for the destination port, or
// -1 for a shape without a port.  Port rules see only protocols that carry
// ports, and the source port's rule skips packets whose two ports are equal
// and recorded in `same-port`: the destination port's rule counted those.
void add_map_rule(nl_batch &batch, const side &s, shape sh, std::uint32_t set_id, int port_offset,
		  const char *end)
{
	const std::string chain = prefix_chain(sh.prefix);
	rule_ptr r = rule_in(s, chain.c_str());
	if (s.family == NFPROTO_NETDEV)
		is_ipv4(r.get());
	if (port_offset >= 0) {
		meta(r.get(), NFT_META_L4PROTO, reg_1);
		lookup(r.get(), port_protocols_set, port_protocols_id, false);
	}
	if (port_offset == 0) {
		payload(r.get(), NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, reg_1);
		payload(r.get(), NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, reg_2);
		lookup(r.get(), same_port_set, same_port_id, true);
	}
	masked_addr(r.get(), s, sh.prefix);
	std::uint32_t next = reg_2;
	if (sh.proto)
		meta(r.get(), NFT_META_L4PROTO, next++);
	if (port_offset >= 0)
		payload(r.get(), NFT_PAYLOAD_TRANSPORT_HEADER,
			static_cast<std::uint32_t>(port_offset), 2, next);
	const std::string map = map_name(sh);
	nftnl_expr *e = nftnl_expr_alloc("objref");
	nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_SET_SREG, reg_1);
	nftnl_expr_set_str(e, NFTNL_EXPR_OBJREF_SET_NAME, map.c_str());
	nftnl_expr_set_u32(e, NFTNL_EXPR_OBJREF_SET_ID, set_id);
	nftnl_rule_add_expr(r.get(), e);
	verdict(r.get(), NF_DROP, nullptr);
	comment(r.get(), rule_comment(sh, end));
	put_rule(batch, s, r.get());
}

set_ptr map_set(const side &s, shape sh)
{
	return set_of(s, map_name(sh).c_str());
}

} // namespace

shape shape_of(const limit_key &key)
{
	return {key.mask, key.proto != 0, key.port != 0};
}

std::string map_name(shape s)
{
	std::string name = "net" + std::to_string(s.prefix);
	if (s.proto)
		name += "-proto";
	if (s.port)
		name += "-port";
	return name;
}

std::string object_name(const limit_key &key)
{
	static const std::array<const char *, 3> directions{"r", "w", "rw"};
	const in_addr a{htonl(key.addr)};
	std::array<char, INET_ADDRSTRLEN> dotted{};
	inet_ntop(AF_INET, &a, dotted.data(), dotted.size());
	return std::string{directions.at(static_cast<std::size_t>(key.direction))} + '-' +
	       dotted.data() + '/' + std::to_string(key.mask) + '-' + std::to_string(key.proto) +
	       '-' + std::to_string(key.port);
}

std::string prefix_chain(std::uint8_t prefix)
{
	return "net" + std::to_string(prefix);
}

std::string block_set(std::uint8_t prefix)
{
	return "block" + std::to_string(prefix);
}

bool is_limit_map(const char *name)
{
	return std::strncmp(name, "net", 3) == 0;
}

std::string rule_comment(shape sh, const char *end)
{
	std::string text = map_name(sh);
	if (end != nullptr)
		text += std::string{" "} + end;
	return text;
}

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

bucket bucket_of(std::int32_t bps, std::uint64_t smallest)
{
	// A rate of 0 drops everything: one byte a second, with a bucket that
	// no IP packet fits in.
	if (bps <= 0)
		return {1, 0};
	const auto rate = static_cast<std::uint64_t>(bps);
	return {rate, rate >= smallest ? 0 : static_cast<std::uint32_t>(smallest - rate)};
}

void add_table(nl_batch &batch, const side &s, const char *const *devices)
{
	table_ptr t{nftnl_table_alloc()};
	nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_name);
	nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, s.family);
	nftnl_table_nlmsg_build_payload(batch.add(NFT_MSG_NEWTABLE, s.family, NLM_F_CREATE),
					t.get());
	batch.done();
	chain_ptr base = base_chain_of(s, devices);
	nftnl_chain_set_str(base.get(), NFTNL_CHAIN_TYPE, "filter");
	nftnl_chain_set_u32(base.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
	put_chain(batch, s, NFT_MSG_NEWCHAIN, base.get());
	add_fixed_sets(batch, s);
}

void add_prefix(nl_batch &batch, const side &s, std::uint8_t prefix, std::uint32_t set_id)
{
	const std::string blocks = block_set(prefix);
	const std::string chain = prefix_chain(prefix);
	set_ptr set = set_of(s, blocks.c_str());
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, type_ipv4_addr);
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, 4);
	nftnl_set_set_u32(set.get(), NFTNL_SET_ID, set_id);
	put_set(batch, s, NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, set.get());
	put_chain(batch, s, NFT_MSG_NEWCHAIN, chain_of(s, chain.c_str()).get());

	rule_ptr r = rule_in(s, s.base_chain);
	if (s.family == NFPROTO_NETDEV)
		is_ipv4(r.get());
	masked_addr(r.get(), s, prefix);
	lookup(r.get(), blocks.c_str(), set_id, false);
	verdict(r.get(), NFT_JUMP, chain.c_str());
	comment(r.get(), chain);
	put_rule(batch, s, r.get());
}

void add_block(nl_batch &batch, const side &s, const limit_key &key)
{
	set_ptr set = set_of(s, block_set(key.mask).c_str());
	const std::uint32_t addr = htonl(key.addr);
	add_elem(set.get(), &addr, sizeof addr, nullptr);
	// Without NLM_F_EXCL: other limits may share the block.
	put_set(batch, s, NFT_MSG_NEWSETELEM, NLM_F_CREATE, set.get());
}

void delete_prefix(nl_batch &batch, const side &s, std::uint8_t prefix, std::uint64_t jump)
{
	delete_rule(batch, s, s.base_chain, jump);
	const std::string chain = prefix_chain(prefix);
	nftnl_chain_nlmsg_build_payload(batch.add(NFT_MSG_DELCHAIN, s.family, 0),
					chain_of(s, chain.c_str()).get());
	batch.done();
	put_set(batch, s, NFT_MSG_DELSET, 0, set_of(s, block_set(prefix).c_str()).get());
}

void add_devices(nl_batch &batch, const side &s, const char *const *devices)
{
	put_chain(batch, s, NFT_MSG_NEWCHAIN, base_chain_of(s, devices).get());
}

void add_map(nl_batch &batch, const side &s, shape sh, std::uint32_t set_id)
{
	set_ptr map = map_set(s, sh);
	std::uint32_t type = type_ipv4_addr;
	std::uint32_t len = 4;
	if (sh.proto) {
		type = concat(type, type_inet_proto);
		len += 4;
	}
	if (sh.port) {
		type = concat(type, type_inet_service);
		len += 4;
	}
	nftnl_set_set_u32(map.get(), NFTNL_SET_KEY_TYPE, type);
	nftnl_set_set_u32(map.get(), NFTNL_SET_KEY_LEN, len);
	nftnl_set_set_u32(map.get(), NFTNL_SET_FLAGS, NFT_SET_OBJECT);
	nftnl_set_set_u32(map.get(), NFTNL_SET_OBJ_TYPE, NFT_OBJECT_LIMIT);
	nftnl_set_set_u32(map.get(), NFTNL_SET_ID, set_id);
	put_set(batch, s, NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, map.get());
	if (!sh.port) {
		add_map_rule(batch, s, sh, set_id, -1, nullptr);
		return;
	}
	add_map_rule(batch, s, sh, set_id, 2, "dport");
	add_map_rule(batch, s, sh, set_id, 0, "sport");
}

void add_limit(nl_batch &batch, const side &s, const limit_key &key, std::int32_t bps)
{
	const std::string name = object_name(key);
	const bucket b = bucket_of(bps, s.smallest_bucket);
	obj_ptr o{nftnl_obj_alloc()};
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, table_name);
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, name.c_str());
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_FAMILY, s.family);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_LIMIT);
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_RATE, b.rate);
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_UNIT, 1);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_BURST, b.burst);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_TYPE, NFT_LIMIT_PKT_BYTES);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_FLAGS, NFT_LIMIT_F_INV);
	nftnl_obj_nlmsg_build_payload(
		batch.add(NFT_MSG_NEWOBJ, s.family, NLM_F_CREATE | NLM_F_EXCL), o.get());
	batch.done();

	set_ptr map = map_set(s, shape_of(key));
	const map_key k = key_bytes(key);
	add_elem(map.get(), k.bytes.data(), k.len, name.c_str());
	put_set(batch, s, NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL, map.get());
}

void add_same_port(nl_batch &batch, const side &s, std::uint16_t port)
{
	set_ptr same = set_of(s, same_port_set);
	std::array<std::uint8_t, 8> key{};
	const std::uint16_t p = htons(port);
	std::memcpy(key.data(), &p, sizeof p);
	std::memcpy(key.data() + 4, &p, sizeof p);
	add_elem(same.get(), key.data(), key.size(), nullptr);
	// Without NLM_F_EXCL: the pair may be there already for another limit.
	put_set(batch, s, NFT_MSG_NEWSETELEM, NLM_F_CREATE, same.get());
}

void delete_limit(nl_batch &batch, const side &s, const limit_key &key)
{
	const std::string name = object_name(key);
	// The element first: it holds a reference to the object.
	set_ptr map = map_set(s, shape_of(key));
	const map_key k = key_bytes(key);
	add_elem(map.get(), k.bytes.data(), k.len, nullptr);
	put_set(batch, s, NFT_MSG_DELSETELEM, 0, map.get());
	obj_ptr o{nftnl_obj_alloc()};
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_TABLE, table_name);
	nftnl_obj_set_str(o.get(), NFTNL_OBJ_NAME, name.c_str());
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_FAMILY, s.family);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_TYPE, NFT_OBJECT_LIMIT);
	nftnl_obj_nlmsg_build_payload(batch.add(NFT_MSG_DELOBJ, s.family, 0), o.get());
	batch.done();
}

void delete_rule(nl_batch &batch, const side &s, const char *chain, std::uint64_t handle)
{
	rule_ptr r = rule_in(s, chain);
	nftnl_rule_set_u64(r.get(), NFTNL_RULE_HANDLE, handle);
	nftnl_rule_nlmsg_build_payload(batch.add(NFT_MSG_DELRULE, s.family, 0), r.get());
	batch.done();
}

void delete_map(nl_batch &batch, const side &s, shape sh)
{
	put_set(batch, s, NFT_MSG_DELSET, 0, map_set(s, sh).get());
}

void delete_table(nl_batch &batch, const side &s)
{
	table_ptr t{nftnl_table_alloc()};
	nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_name);
	nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, s.family);
	nftnl_table_nlmsg_build_payload(batch.add(NFT_MSG_DELTABLE, s.family, 0), t.get());
	batch.done();
}
