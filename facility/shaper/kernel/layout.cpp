// SPDX-License-Identifier: ISC
#include "layout.h"

#include "nft_build.h"

#include <arpa/inet.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace {

// After every other chain on the hook: a packet sent into an IFB device is
// not seen by the hooks again, so the chains of other owners see it first.
constexpr std::int32_t hook_priority = INT_MAX;

// A packet sent into an IFB device passes that device's egress hook: into
// one of the shaper's own, it has been classified already; into another's,
// putting it in a queue of the shaper's would send it back into that
// device, which drops what comes back to it unredirected.
const char ifb_kind[] = "ifb";

// The protocols whose first four transport bytes are the two ports.
constexpr std::array<std::uint8_t, 5> port_protocols{IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE,
						     IPPROTO_SCTP, IPPROTO_DCCP};

// Data type numbers the nft program shows sets by; concatenations pack
// them six bits apart.
constexpr std::uint32_t type_ipv4_addr = 7;
constexpr std::uint32_t type_inet_proto = 12;
constexpr std::uint32_t type_inet_service = 13;
constexpr std::uint32_t type_mark = 19; // a 32-bit number in host order
constexpr std::uint32_t type_ifindex = 20;
constexpr std::uint32_t type_classid = 23;
constexpr std::uint32_t concat(std::uint32_t a, std::uint32_t b)
{
	return a << 6 | b;
}

// Byte orders the nft program reads from a set's user data to show its
// keys and data: host order for a class, network order for the rest.
constexpr std::uint8_t udata_key_byteorder = 0;
constexpr std::uint8_t udata_data_byteorder = 1;
constexpr std::uint32_t byteorder_host = 1;

// Set ids within one batch, by which rules made in the same batch find
// their sets.
constexpr std::uint32_t port_protocols_id = 1;
constexpr std::uint32_t same_port_id = 2;
constexpr std::uint32_t classes_id = 3;
constexpr std::uint32_t spans_id = 4;
constexpr std::uint32_t devices_id = 5;
constexpr std::uint32_t flowing_id = 6;

// A flows chain's maps: apart from the fixed ones' and from other
// classes' on the side's devices, which differ in their low 30 bits.
std::uint32_t flows_id(std::uint32_t parent, flows_part part)
{
	return parent * 4 + static_cast<std::uint32_t>(part);
}

std::uint32_t block_id(std::uint8_t prefix)
{
	return 16 + prefix;
}
enum class shape_map : std::uint32_t { limits, drops, queues, held };
std::uint32_t map_id(shape s, shape_map m)
{
	return 64 + (s.prefix * rank_count + static_cast<std::uint32_t>(rank_of(s))) * 4 +
	       static_cast<std::uint32_t>(m);
}

// Whether a class was chosen for the packet: its priority names a class of
// the shaper's, on any of its devices.
void queued(rule_build &b, bool yes)
{
	meta(b, NFT_META_PRIORITY, reg_1);
	bitwise_and(b, queue_major_mask);
	const std::uint32_t base = queue_major_base;
	cmp(b, yes ? NFT_CMP_EQ : NFT_CMP_NEQ, &base, sizeof base);
}

// The address of the packet, masked to `prefix`, into the first register.
void masked_addr(rule_build &b, side_id s, std::uint8_t prefix)
{
	payload(b, NFT_PAYLOAD_NETWORK_HEADER, side_of(s).addr_offset, 4, reg_1);
	if (prefix < 32)
		bitwise_and(b, htonl(netmask(prefix)));
}

// The hook of a base chain, written by hand: libnftnl knows device names
// only, not the prefix that covers every device.
// The hook of a hook chain: `count` device names from `devices`, or with
// null the empty prefix, which covers every device.
void put_hook(nlmsghdr *nlh, side_id s, device_list devices, int count)
{
	nlattr *hook = mnl_attr_nest_start(nlh, NFTA_CHAIN_HOOK);
	mnl_attr_put_u32(nlh, NFTA_HOOK_HOOKNUM, htonl(side_of(s).hooknum));
	mnl_attr_put_u32(nlh, NFTA_HOOK_PRIORITY, htonl(static_cast<std::uint32_t>(hook_priority)));
	nlattr *devs = mnl_attr_nest_start(nlh, NFTA_HOOK_DEVS);
	if (devices == nullptr)
		mnl_attr_put_strz(nlh, nfta_device_prefix, "");
	else
		for (int i = 0; i < count; ++i)
			mnl_attr_put_strz(nlh, NFTA_DEVICE_NAME, devices[i]);
	mnl_attr_nest_end(nlh, devs);
	mnl_attr_nest_end(nlh, hook);
}

// Hook chain `n`, hooked on `count` devices (or by prefix, with null),
// and its jump to the main chain.
void add_hook_chain(nl_batch &batch, side_id s, int n, device_list devices, int count)
{
	const name chain = hook_chain(s, n);
	chain_ptr c = chain_of(batch, s, chain.c_str());
	if (!c)
		return;
	nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
	nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
	// A chain taken for absent that is there fails the batch, rather
	// than take a second jump to the main chain.
	nlmsghdr *nlh = add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL);
	nftnl_chain_nlmsg_build_payload(nlh, c.get());
	put_hook(nlh, s, devices, count);
	batch.done();
	rule_build r = rule_in(batch, s, chain.c_str(), side_of(s).main_chain);
	verdict(r, NFT_JUMP, side_of(s).main_chain);
	put_rule(r, 0);
}

int count_of(device_list devices)
{
	int n = 0;
	while (devices[n] != nullptr)
		++n;
	return n;
}

// What a set of the table is made with.  A map (NFT_SET_MAP) has data of
// `data_type`, four bytes or a verdict; one of objects (NFT_SET_OBJECT)
// refers to objects of `obj_type`.  With NFT_SET_TIMEOUT an element goes
// `timeout_ms` after it was last added or updated, and `size` bounds the
// elements.  The nft program shows class ids (in the keys or the data)
// by the byte order the set's user data gives them: host order.
struct table_set {
	const char *name;
	std::uint32_t id;
	std::uint32_t key_type;
	std::uint32_t key_len;
	std::uint32_t flags = 0;
	std::uint32_t data_type = 0;
	std::uint32_t obj_type = 0;
	bool host_order_key = false;
	bool host_order_data = false;
	std::uint64_t timeout_ms = 0;
	std::uint32_t size = 0;
};

void show_host_order(nl_batch &batch, nftnl_set *set, const table_set &ts)
{
	if (!ts.host_order_key && !ts.host_order_data)
		return;
	udata_ptr ud{nftnl_udata_buf_alloc(64)};
	if (!ud) {
		batch.fail();
		return;
	}
	if (ts.host_order_key)
		nftnl_udata_put_u32(ud.get(), udata_key_byteorder, byteorder_host);
	if (ts.host_order_data)
		nftnl_udata_put_u32(ud.get(), udata_data_byteorder, byteorder_host);
	nftnl_set_set_data(set, NFTNL_SET_USERDATA, nftnl_udata_buf_data(ud.get()),
			   nftnl_udata_buf_len(ud.get()));
}

// Made with NLM_F_CREATE, and `exclusive` with NLM_F_EXCL too: one of a
// limit's own, which no set of that name may hold already.
void add_set(nl_batch &batch, side_id s, const table_set &ts, bool exclusive = false)
{
	set_ptr set = set_of(batch, s, ts.name);
	if (!set)
		return;
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, ts.key_type);
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, ts.key_len);
	nftnl_set_set_u32(set.get(), NFTNL_SET_ID, ts.id);
	if (ts.flags != 0)
		nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, ts.flags);
	if ((ts.flags & NFT_SET_MAP) != 0) {
		nftnl_set_set_u32(set.get(), NFTNL_SET_DATA_TYPE, ts.data_type);
		if (ts.data_type != NFT_DATA_VERDICT)
			nftnl_set_set_u32(set.get(), NFTNL_SET_DATA_LEN, 4);
	}
	if ((ts.flags & NFT_SET_OBJECT) != 0)
		nftnl_set_set_u32(set.get(), NFTNL_SET_OBJ_TYPE, ts.obj_type);
	if ((ts.flags & NFT_SET_TIMEOUT) != 0)
		nftnl_set_set_u64(set.get(), NFTNL_SET_TIMEOUT, ts.timeout_ms);
	if (ts.size != 0)
		nftnl_set_set_u32(set.get(), NFTNL_SET_DESC_SIZE, ts.size);
	show_host_order(batch, set.get(), ts);
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE | (exclusive ? NLM_F_EXCL : 0), set.get());
}

// Each device's major, as a class id of minor 0, to its ifindex.
void add_devices_map(nl_batch &batch, side_id s)
{
	const table_set ts{.name = devices_map,
			   .id = devices_id,
			   .key_type = type_classid,
			   .key_len = 4,
			   .flags = NFT_SET_MAP,
			   .data_type = type_ifindex,
			   .host_order_key = true,
			   .host_order_data = true};
	add_set(batch, s, ts);
}

// The map from each class with flow queues to its flows chain.
void add_flowing_map(nl_batch &batch, side_id s)
{
	const table_set ts{.name = flowing_map,
			   .id = flowing_id,
			   .key_type = type_classid,
			   .key_len = 4,
			   .flags = NFT_SET_MAP,
			   .data_type = NFT_DATA_VERDICT,
			   .host_order_key = true};
	add_set(batch, s, ts);
}

// A packet whose class has flow queues goes through the class's flows
// chain, which picks one of them.
void add_flows_rule(nl_batch &batch, side_id s)
{
	rule_build r = rule_in(batch, s, side_of(s).main_chain, flows_comment);
	meta(r, NFT_META_PRIORITY, reg_1);
	lookup(r, {flowing_map, flowing_id, reg_1, 0, false, true});
	put_rule(r, 0);
}

// Flows of one kind, as a class's flows chain tells them apart: a flow of
// a protocol with ports is its addresses and its ports, one of any other
// protocol its addresses and its protocol (all pings between two hosts
// are one flow).  The numbers in turn of one kind's flows are the first
// `flow_port_queues` and the rest.  In a block's class the flows with
// ports of one pair of addresses (one host of the block) are one.
struct flow_kind {
	flows_part map;
	bool ports;
	int key_words; // the key's 32-bit words: addresses, then ports or protocol
	std::uint32_t key_type;
	std::uint32_t numbers;
	std::uint32_t first;
};
constexpr std::uint32_t type_addresses = concat(type_ipv4_addr, type_ipv4_addr);
constexpr flow_kind port_flows{flows_part::ports,
			       true,
			       4,
			       concat(concat(type_addresses, type_inet_service), type_inet_service),
			       flow_port_queues,
			       0};
constexpr flow_kind host_flows{flows_part::ports, true, 2, type_addresses, flow_port_queues, 0};
constexpr flow_kind other_flows{flows_part::other,
				false,
				3,
				concat(type_addresses, type_inet_proto),
				flow_queue_count - flow_port_queues,
				flow_port_queues};

// The map from a class's flows of one kind to their numbers, each
// forgotten `flow_timeout_ms` after the flow's last packet.
void add_flow_map(nl_batch &batch, side_id s, std::uint32_t parent, const flow_kind &k)
{
	const name map = flows_name(parent, k.map);
	const table_set ts{.name = map.c_str(),
			   .id = flows_id(parent, k.map),
			   .key_type = k.key_type,
			   .key_len = static_cast<std::uint32_t>(k.key_words) * 4,
			   .flags = NFT_SET_MAP | NFT_SET_TIMEOUT | NFT_SET_EVAL,
			   .data_type = type_classid,
			   .host_order_data = true,
			   .timeout_ms = flow_timeout_ms,
			   .size = flows_per_class};
	add_set(batch, s, ts, true);
}

// The map from each number to its flow queue, `children` by rising minor.
void add_queues_map(nl_batch &batch, side_id s, std::uint32_t parent, const std::uint32_t *children)
{
	const name map = flows_name(parent, flows_part::queues);
	const table_set ts{.name = map.c_str(),
			   .id = flows_id(parent, flows_part::queues),
			   .key_type = type_classid,
			   .key_len = 4,
			   .flags = NFT_SET_MAP,
			   .data_type = type_classid,
			   .host_order_key = true,
			   .host_order_data = true};
	add_set(batch, s, ts, true);
	set_ptr elements = set_of(batch, s, map.c_str());
	if (!elements)
		return;
	std::uint32_t numbers[flow_queue_count];
	for (std::uint32_t i = 0; i < flow_queue_count; ++i) {
		numbers[i] = i;
		if (!add_element(batch, elements.get(), {&numbers[i], 4, &children[i], 4}))
			return;
	}
	put_set(batch, elements_new.type, elements_new.flags, elements.get());
}

// Whether the packet is of a protocol with ports, or not; then its key as
// a flow of that kind, from the first register on.
void of_kind(rule_build &r, const flow_kind &k)
{
	meta(r, NFT_META_L4PROTO, reg_1);
	lookup(r, {port_protocols_set, port_protocols_id, reg_1, 0, !k.ports});
}
void flow_key(rule_build &r, const flow_kind &k)
{
	const std::uint16_t ip = htons(ETH_P_IP);
	meta(r, NFT_META_PROTOCOL, reg_1);
	cmp(r, NFT_CMP_EQ, &ip, sizeof ip);
	payload(r, NFT_PAYLOAD_NETWORK_HEADER, 12, 4, NFT_REG32_00);
	payload(r, NFT_PAYLOAD_NETWORK_HEADER, 16, 4, NFT_REG32_01);
	if (!k.ports) {
		meta(r, NFT_META_L4PROTO, NFT_REG32_02);
	} else if (k.key_words == 4) {
		payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, NFT_REG32_02);
		payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, NFT_REG32_03);
	}
}

// A class's flows chain.  A flow new to the class takes the next number
// of its kind, and its packets take its number as their priority, which
// starts its timeout again; then the number gives the flow queue.  Each
// new flow so goes to the queue of its kind that has gone longest without
// a new flow, not to one a busy flow holds, unless as many flows of its
// kind as there are numbers came since.  A packet whose rule ends early
// (a fragment past the first has no ports; a map full of flows takes no
// more) keeps the class as its priority, and the class's own filter sends
// it to one child (links.h): no packet reaches a class that has children,
// which HTB would send past every class, unshaped.
void add_flows_chain(nl_batch &batch, side_id s, const flow_queues &fq)
{
	const std::uint32_t parent = fq.parent;
	const name chain = flows_name(parent, flows_part::chain);
	const flow_kind *const kinds[]{fq.by_host ? &host_flows : &port_flows, &other_flows};
	for (const flow_kind *k : kinds)
		add_flow_map(batch, s, parent, *k);
	add_queues_map(batch, s, parent, fq.children);
	chain_ptr c = chain_of(batch, s, chain.c_str());
	if (!c)
		return;
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL),
					c.get());
	batch.done();
	for (const flow_kind *kind : kinds) {
		const flow_kind &k = *kind;
		const name map = flows_name(parent, k.map);
		const std::uint32_t id = flows_id(parent, k.map);
		rule_build n = rule_in(batch, s, chain.c_str(), nullptr);
		of_kind(n, k);
		flow_key(n, k);
		lookup(n, {map.c_str(), id, reg_1, 0, true});
		flow_key(n, k);
		numgen(n, k.numbers, k.first, NFT_REG_2);
		dynset(n, {map.c_str(), id}, false, NFT_REG_2);
		put_rule(n, 0);
		rule_build p = rule_in(batch, s, chain.c_str(), nullptr);
		of_kind(p, k);
		flow_key(p, k);
		lookup(p, {map.c_str(), id, reg_1, reg_1});
		meta_set(p, NFT_META_PRIORITY, reg_1);
		flow_key(p, k);
		meta(p, NFT_META_PRIORITY, NFT_REG_2);
		dynset(p, {map.c_str(), id}, true, NFT_REG_2);
		put_rule(p, 0);
	}
	const name queues = flows_name(parent, flows_part::queues);
	rule_build q = rule_in(batch, s, chain.c_str(), nullptr);
	meta(q, NFT_META_PRIORITY, reg_1);
	lookup(q, {queues.c_str(), flows_id(parent, flows_part::queues), reg_1, reg_1});
	meta_set(q, NFT_META_PRIORITY, reg_1);
	put_rule(q, 0);
}

// The chain goes with its rules, once nothing jumps to it; then the maps
// its rules used.
void delete_flows_chain(nl_batch &batch, side_id s, std::uint32_t parent)
{
	chain_ptr c = chain_of(batch, s, flows_name(parent, flows_part::chain).c_str());
	if (!c)
		return;
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELCHAIN, 0), c.get());
	batch.done();
	for (const flows_part p : {flows_part::ports, flows_part::other, flows_part::queues})
		put_set(batch, NFT_MSG_DELSET, 0,
			set_of(batch, s, flows_name(parent, p).c_str()).get());
}

void add_spans_set(nl_batch &batch, side_id s)
{
	const table_set ts{.name = spans_set,
			   .id = spans_id,
			   .key_type = concat(concat(type_ipv4_addr, type_ipv4_addr), type_mark),
			   .key_len = sizeof(span_count),
			   .host_order_key = true};
	add_set(batch, s, ts);
}

void add_fixed_sets(nl_batch &batch, side_id s)
{
	const table_set protocols{.name = port_protocols_set,
				  .id = port_protocols_id,
				  .key_type = type_inet_proto,
				  .key_len = 1,
				  .flags = NFT_SET_CONSTANT};
	add_set(batch, s, protocols);
	add_elements(batch, s, port_protocols_set, port_protocols.data(), 1,
		     static_cast<int>(port_protocols.size()));
	const table_set same_port{.name = same_port_set,
				  .id = same_port_id,
				  .key_type = concat(type_inet_service, type_inet_service),
				  .key_len = 8};
	add_set(batch, s, same_port);
	const table_set classes{.name = classes_set,
				.id = classes_id,
				.key_type = type_classid,
				.key_len = 4,
				.host_order_key = true};
	add_set(batch, s, classes);
	add_spans_set(batch, s);
}

void add_fixed_rules(nl_batch &batch, side_id s)
{
	const char *chain = side_of(s).main_chain;
	if (s == side_write) {
		rule_build r = rule_in(batch, s, chain, "ifb-devices");
		meta(r, NFT_META_OIFKIND, reg_1);
		cmp(r, NFT_CMP_EQ, ifb_kind, sizeof ifb_kind);
		verdict(r, NF_ACCEPT, nullptr);
		put_rule(r, 0);
	}
	rule_build ipv4 = rule_in(batch, s, chain, "ipv4");
	meta(ipv4, NFT_META_PROTOCOL, reg_1);
	const std::uint16_t ethertype = htons(0x0800);
	cmp(ipv4, NFT_CMP_NEQ, &ethertype, sizeof ethertype);
	verdict(ipv4, NF_ACCEPT, nullptr);
	put_rule(ipv4, 0);

	// A priority that names a class of the shaper's can only be stale: the
	// packet was queued on the other side already, or set so elsewhere.
	rule_build reset = rule_in(batch, s, chain, "reset");
	queued(reset, true);
	immediate(reset, 0);
	meta_set(reset, NFT_META_PRIORITY, reg_1);
	put_rule(reset, 0);

	// Loopback traffic never crosses a link, and its frames (up to 64 KiB
	// each) are more than the segmenter above the queues takes whole: the
	// priority of no class marks it queued already, so that every limit it
	// matches polices it and the queue rules pass it by.
	rule_build loopback = rule_in(batch, s, chain, loopback_comment);
	meta(loopback, s == side_write ? NFT_META_OIFTYPE : NFT_META_IIFTYPE, reg_1);
	const std::uint16_t type = ARPHRD_LOOPBACK;
	cmp(loopback, NFT_CMP_EQ, &type, sizeof type);
	immediate(loopback, classid(queue_device::frames, 0));
	meta_set(loopback, NFT_META_PRIORITY, reg_1);
	put_rule(loopback, 0);
}

// The key of a shape's maps into the registers, after the checks a rule of
// that shape makes first.  `port_offset` is 0 for the source port, 2 for
// the destination port, or -1 for a shape without a port.  Port rules see
// only protocols that carry ports, and the source port's rule skips
// packets whose two ports are equal and recorded in `same-port`: the
// destination port's rule took those.
std::uint32_t match_key(rule_build &b, side_id s, shape sh, int port_offset)
{
	if (port_offset >= 0) {
		meta(b, NFT_META_L4PROTO, reg_1);
		lookup(b, {port_protocols_set, port_protocols_id});
	}
	if (port_offset == 0) {
		payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 2, reg_1);
		payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2, reg_2);
		lookup(b, {same_port_set, same_port_id, reg_1, 0, true});
	}
	masked_addr(b, s, sh.prefix);
	std::uint32_t next = reg_2;
	if (sh.proto)
		meta(b, NFT_META_L4PROTO, next++);
	if (port_offset >= 0)
		payload(b, NFT_PAYLOAD_TRANSPORT_HEADER, static_cast<std::uint32_t>(port_offset), 2,
			next++);
	return next;
}

// The two rules of one end of a shape.  The first polices a packet that a
// more specific limit queued already, unless the held set pairs this limit
// with the packet's class (this limit's rate then holds it in HTB), and
// counts what it drops.  The second queues a packet no limit queued yet in
// this limit's class.
void add_shape_rules(nl_batch &batch, side_id s, shape sh, int port_offset, const char *end,
		     std::uint64_t position)
{
	const name chain = prefix_chain(sh.prefix);
	const name queues = queues_map(sh);

	rule_build police = rule_in(batch, s, chain.c_str(), rule_comment(sh, end, false).c_str());
	queued(police, true);
	meta(police, NFT_META_PRIORITY, match_key(police, s, sh, port_offset));
	lookup(police, {held_set(sh).c_str(), map_id(sh, shape_map::held), reg_1, 0, true});
	objref(police, limits_map(sh).c_str(), map_id(sh, shape_map::limits));
	objref(police, drops_map(sh).c_str(), map_id(sh, shape_map::drops));
	verdict(police, NF_DROP, nullptr);
	put_rule(police, position);

	rule_build queue = rule_in(batch, s, chain.c_str(), rule_comment(sh, end, true).c_str());
	queued(queue, false);
	match_key(queue, s, sh, port_offset);
	lookup(queue, {queues.c_str(), map_id(sh, shape_map::queues), reg_1, reg_1});
	meta_set(queue, NFT_META_PRIORITY, reg_1);
	put_rule(queue, position);
}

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
	return 4 + (sh.proto ? 4 : 0) + (sh.port ? 4 : 0);
}

void add_shape_map(nl_batch &batch, side_id s, shape sh, shape_map m)
{
	const name n = m == shape_map::limits  ? limits_map(sh)
		       : m == shape_map::drops ? drops_map(sh)
		       : m == shape_map::held  ? held_set(sh)
					       : queues_map(sh);
	const bool held = m == shape_map::held;
	table_set ts{.name = n.c_str(),
		     .id = map_id(sh, m),
		     .key_type = held ? concat(key_type(sh), type_classid) : key_type(sh),
		     .key_len = key_len(sh) + (held ? 4 : 0)};
	if (m == shape_map::queues) {
		ts.flags = NFT_SET_MAP;
		ts.data_type = type_classid;
		ts.host_order_data = true;
	} else if (!held) {
		ts.flags = NFT_SET_OBJECT;
		ts.obj_type = m == shape_map::limits ? NFT_OBJECT_LIMIT : NFT_OBJECT_COUNTER;
	}
	add_set(batch, s, ts, true);
}

void put_limit_object(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps)
{
	const bucket b = bucket_of(bps);
	obj_ptr o = object_of(batch, s, key, NFT_OBJECT_LIMIT);
	if (!o)
		return;
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_RATE, b.rate);
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_UNIT, 1);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_BURST, b.burst);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_TYPE, NFT_LIMIT_PKT_BYTES);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_FLAGS, NFT_LIMIT_F_INV);
	put_object(batch, NFT_MSG_NEWOBJ, NLM_F_CREATE | NLM_F_EXCL, o.get());
}

// What a limit's element in a map gives: 4 bytes of data, or an object.
struct key_value {
	const void *data;
	const char *objref;
};

void put_key_elem(nl_batch &batch, set_change op, side_id s, const name &map, const limit_key &key,
		  key_value v)
{
	const map_key k = key_bytes(key);
	put_elem(batch, op, s, map.c_str(),
		 {k.bytes.data(), k.len, v.data, v.data != nullptr ? 4U : 0U, v.objref});
}

} // namespace

void add_table(nl_batch &batch, side_id s, device_list devices)
{
	table_ptr t{nftnl_table_alloc()};
	if (!t) {
		batch.fail();
		return;
	}
	nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, side_of(s).name);
	nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_NETDEV);
	nftnl_table_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWTABLE, NLM_F_CREATE), t.get());
	batch.done();
	chain_ptr main = chain_of(batch, s, side_of(s).main_chain);
	if (!main)
		return;
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE), main.get());
	batch.done();
	add_fixed_sets(batch, s);
	add_fixed_rules(batch, s);
	if (devices == nullptr)
		add_hook_chain(batch, s, 0, nullptr, 0);
	else
		add_devices(batch, s, side_hooks{}, devices);
}

void add_devices(nl_batch &batch, side_id s, const side_hooks &now, device_list devices)
{
	int left = count_of(devices);
	// The chains there first, as far as each has room; then new ones.
	for (int n = 0; n < max_hook_chains && left > 0; ++n) {
		const int take = std::min(hook_room(now, n), left);
		if (take <= 0)
			continue;
		if (!now.made[n]) {
			add_hook_chain(batch, s, n, devices, take);
		} else {
			chain_ptr c = chain_of(batch, s, hook_chain(s, n).c_str());
			if (!c)
				return;
			nlmsghdr *nlh = add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE);
			nftnl_chain_nlmsg_build_payload(nlh, c.get());
			put_hook(nlh, s, devices, take);
			batch.done();
		}
		devices += take;
		left -= take;
	}
	// More names than the chains hold: the kernel could not hook them all.
	if (left > 0)
		batch.fail();
}

void drop_devices(nl_batch &batch, side_id s, const gone_device *gone, int count)
{
	// A message of one chain's names, no more than a hook takes at once.
	constexpr int most = 255;
	const char *names[most];
	for (int i = 0; i < count;) {
		const int chain = gone[i].chain;
		int n = 0;
		for (; i < count && gone[i].chain == chain && n < most; ++i)
			names[n++] = gone[i].name;
		chain_ptr c = chain_of(batch, s, hook_chain(s, chain).c_str());
		if (!c)
			return;
		nlmsghdr *nlh = add_msg(batch, NFT_MSG_DELCHAIN, 0);
		nftnl_chain_nlmsg_build_payload(nlh, c.get());
		put_hook(nlh, s, names, n);
		batch.done();
	}
}

void add_queue_rule(nl_batch &batch, side_id s)
{
	// The devices map, the flowing map and the flows rule come together
	// with the queue rule: a table an earlier build made lacks some.
	add_devices_map(batch, s);
	add_flowing_map(batch, s);
	add_flows_rule(batch, s);
	rule_build r = rule_in(batch, s, side_of(s).main_chain, queue_comment);
	// A priority of the shaper's with minor 0 is the mark of a packet no
	// class takes.
	meta(r, NFT_META_PRIORITY, reg_1);
	bitwise_and(r, 0xffffU, reg_2);
	const std::uint32_t none = 0;
	cmp(r, NFT_CMP_NEQ, &none, sizeof none, reg_2);
	bitwise_and(r, 0xffff0000U);
	lookup(r, {devices_map, devices_id, reg_1, reg_1});
	if (nftnl_expr *e = r.expr("fwd"))
		nftnl_expr_set_u32(e, NFTNL_EXPR_FWD_SREG_DEV, reg_1);
	put_rule(r, 0);
}

void map_device(nl_batch &batch, side_id s, queue_device d, std::uint32_t ifindex, bool add)
{
	const std::uint32_t major = classid(d, 0);
	put_elem(batch, add ? elements_new : elements_gone, s, devices_map,
		 {&major, sizeof major, add ? &ifindex : nullptr, add ? 4U : 0U});
}

void add_rebuilding_mark(nl_batch &batch, side_id s)
{
	// A rule that does nothing: it only marks the table, last in the base
	// chain, until the classes agree with the table again.
	rule_build r = rule_in(batch, s, side_of(s).main_chain, rebuilding_comment);
	put_rule(r, 0);
}

void add_prefix(nl_batch &batch, side_id s, std::uint8_t prefix, std::uint64_t position)
{
	const name blocks = block_set(prefix);
	const name chain = prefix_chain(prefix);
	const table_set ts{.name = blocks.c_str(),
			   .id = block_id(prefix),
			   .key_type = type_ipv4_addr,
			   .key_len = 4};
	add_set(batch, s, ts);
	chain_ptr c = chain_of(batch, s, chain.c_str());
	if (!c)
		return;
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE), c.get());
	batch.done();

	rule_build r = rule_in(batch, s, side_of(s).main_chain, chain.c_str());
	masked_addr(r, s, prefix);
	lookup(r, {blocks.c_str(), block_id(prefix)});
	verdict(r, NFT_JUMP, chain.c_str());
	put_rule(r, position);
}

void add_shape(nl_batch &batch, side_id s, shape sh, std::uint64_t position)
{
	add_shape_map(batch, s, sh, shape_map::limits);
	add_shape_map(batch, s, sh, shape_map::drops);
	add_shape_map(batch, s, sh, shape_map::queues);
	add_shape_map(batch, s, sh, shape_map::held);
	if (!sh.port) {
		add_shape_rules(batch, s, sh, -1, nullptr, position);
		return;
	}
	add_shape_rules(batch, s, sh, 2, "dport", position);
	add_shape_rules(batch, s, sh, 0, "sport", position);
}

void add_policer(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps)
{
	put_limit_object(batch, s, key, bps);
	put_key_elem(batch, elements_new, s, limits_map(shape_of(key)), key,
		     {nullptr, object_name(key).c_str()});
}

void delete_policer(nl_batch &batch, side_id s, const limit_key &key)
{
	// The element first: it holds a reference to the object.
	put_key_elem(batch, elements_gone, s, limits_map(shape_of(key)), key, {nullptr, nullptr});
	put_object(batch, NFT_MSG_DELOBJ, 0, object_of(batch, s, key, NFT_OBJECT_LIMIT).get());
}

void add_limit(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps, std::uint32_t id)
{
	const shape sh = shape_of(key);
	add_policer(batch, s, key, bps);
	put_object(batch, NFT_MSG_NEWOBJ, NLM_F_CREATE | NLM_F_EXCL,
		   object_of(batch, s, key, NFT_OBJECT_COUNTER).get());
	put_key_elem(batch, elements_new, s, drops_map(sh), key,
		     {nullptr, object_name(key).c_str()});
	put_key_elem(batch, elements_new, s, queues_map(sh), key, {&id, nullptr});
	put_elem(batch, elements_new, s, classes_set, {&id, sizeof id});
	// Without NLM_F_EXCL from here on: other limits may share the block and
	// the port pair.
	const std::uint32_t block = htonl(key.addr);
	put_elem(batch, elements_shared, s, block_set(key.mask).c_str(), {&block, sizeof block});
	if (key.port != 0) {
		std::array<std::uint8_t, 8> pair{};
		const std::uint16_t p = htons(key.port);
		std::memcpy(pair.data(), &p, sizeof p);
		std::memcpy(pair.data() + 4, &p, sizeof p);
		put_elem(batch, elements_shared, s, same_port_set,
			 {pair.data(), static_cast<std::uint32_t>(pair.size())});
	}
}

void delete_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id)
{
	const shape sh = shape_of(key);
	delete_policer(batch, s, key);
	put_key_elem(batch, elements_gone, s, drops_map(sh), key, {nullptr, nullptr});
	put_object(batch, NFT_MSG_DELOBJ, 0, object_of(batch, s, key, NFT_OBJECT_COUNTER).get());
	put_key_elem(batch, elements_gone, s, queues_map(sh), key, {nullptr, nullptr});
	put_elem(batch, elements_gone, s, classes_set, {&id, sizeof id});
}

void add_carry(nl_batch &batch, side_id s, std::uint32_t leaf, std::uint64_t bytes,
	       std::uint64_t packets, std::uint64_t drops)
{
	// A counter object takes the values it starts from; nothing counts
	// into a carry, which no rule names.  Without NLM_F_EXCL: a carry
	// left by an earlier build would refuse every change of the side.
	for (const bool dropped : {false, true}) {
		obj_ptr o = object_named(batch, s, carry_name(leaf, dropped).c_str(),
					 NFT_OBJECT_COUNTER);
		if (!o)
			return;
		nftnl_obj_set_u64(o.get(), NFTNL_OBJ_CTR_PKTS, dropped ? drops : packets);
		nftnl_obj_set_u64(o.get(), NFTNL_OBJ_CTR_BYTES, dropped ? 0 : bytes);
		put_object(batch, NFT_MSG_NEWOBJ, NLM_F_CREATE, o.get());
	}
}

void delete_carry(nl_batch &batch, side_id s, std::uint32_t leaf)
{
	for (const bool dropped : {false, true})
		put_object(batch, NFT_MSG_DELOBJ, 0,
			   object_named(batch, s, carry_name(leaf, dropped).c_str(),
					NFT_OBJECT_COUNTER)
				   .get());
}

void requeue_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id)
{
	const name map = queues_map(shape_of(key));
	put_key_elem(batch, elements_gone, s, map, key, {nullptr, nullptr});
	put_key_elem(batch, elements_new, s, map, key, {&id, nullptr});
}

void add_spans(nl_batch &batch, side_id s, const span_count *spans, int count)
{
	put_elements(batch, elements_new, s, spans_set, {spans, sizeof *spans, count});
}

void remake_spans(nl_batch &batch, side_id s)
{
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, spans_set).get());
	add_spans_set(batch, s);
}

void delete_spans(nl_batch &batch, side_id s, const span_count *spans, int count)
{
	put_elements(batch, elements_gone, s, spans_set, {spans, sizeof *spans, count});
}

void delete_rule(nl_batch &batch, side_id s, const char *chain, std::uint64_t handle)
{
	rule_ptr r{nftnl_rule_alloc()};
	if (!r) {
		batch.fail();
		return;
	}
	nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, side_of(s).name);
	nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain);
	nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_NETDEV);
	nftnl_rule_set_u64(r.get(), NFTNL_RULE_HANDLE, handle);
	nftnl_rule_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELRULE, 0), r.get());
	batch.done();
}

void delete_shape(nl_batch &batch, side_id s, shape sh)
{
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, limits_map(sh).c_str()).get());
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, drops_map(sh).c_str()).get());
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, queues_map(sh).c_str()).get());
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, held_set(sh).c_str()).get());
}

void delete_prefix(nl_batch &batch, side_id s, std::uint8_t prefix)
{
	chain_ptr c = chain_of(batch, s, prefix_chain(prefix).c_str());
	if (!c)
		return;
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELCHAIN, 0), c.get());
	batch.done();
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, block_set(prefix).c_str()).get());
}

void delete_table(nl_batch &batch, side_id s)
{
	table_ptr t{nftnl_table_alloc()};
	if (!t) {
		batch.fail();
		return;
	}
	nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, side_of(s).name);
	nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_NETDEV);
	nftnl_table_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELTABLE, 0), t.get());
	batch.done();
}

void add_elements(nl_batch &batch, side_id s, const char *set, const void *keys, std::uint32_t len,
		  int count)
{
	put_elements(batch, elements_shared, s, set, {keys, len, count});
}

void delete_elements(nl_batch &batch, side_id s, const char *set, const void *keys,
		     std::uint32_t len, int count)
{
	put_elements(batch, elements_gone, s, set, {keys, len, count});
}

void put_flows(nl_batch &batch, side_id s, const flow_queues &q, bool add)
{
	const std::uint32_t parent = q.parent;
	const name chain = flows_name(parent, flows_part::chain);
	if (add)
		add_flows_chain(batch, s, q);
	put_elem(batch, add ? elements_new : elements_gone, s, flowing_map,
		 {&parent, sizeof parent, nullptr, 0, nullptr, add ? chain.c_str() : nullptr});
	if (!add)
		delete_flows_chain(batch, s, parent);
	put_elements(batch, add ? elements_new : elements_gone, s, classes_set,
		     {q.children, sizeof *q.children, q.count});
}

bool library_reads_prefix_hooks()
{
	// A chain as the kernel dumps one hooked by prefix, parsed here.
	nl_request req{};
	nlmsghdr *nlh = nftnl_nlmsg_build_hdr(req.data, NFT_MSG_NEWCHAIN, NFPROTO_NETDEV, 0, 0);
	mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, "t");
	mnl_attr_put_strz(nlh, NFTA_CHAIN_NAME, "c");
	put_hook(nlh, side_write, nullptr, 0);
	nftnl_chain *c = nftnl_chain_alloc();
	if (c == nullptr)
		return false;
	const bool reads = nftnl_chain_nlmsg_parse(nlh, c) == 0;
	nftnl_chain_free(c);
	return reads;
}
