// SPDX-License-Identifier: ISC
// A class's flows chain and its maps, which spread the class's flows over
// its flow queues (queue.h), and the flowing map and rule that send a
// packet there.
#include "nft_parts.h"
#include "query.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>

#include <cstring>

namespace {

// A flows chain's maps: apart from the fixed ones' and from other
// classes' on the side's devices, which differ in their low 30 bits.
std::uint32_t flows_id(std::uint32_t parent, flows_part part)
{
	return parent * 4 + static_cast<std::uint32_t>(part);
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
// An IPv6 flow's addresses are each a hash of theirs in the words an
// IPv4 flow's addresses take, so that the maps and rules of both are of
// one form: two flows whose addresses hash alike share a flow queue.
void flow_key(rule_build &r, const flow_kind &k, bool v6)
{
	const std::uint16_t ip = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
	meta(r, NFT_META_PROTOCOL, reg_1);
	cmp(r, NFT_CMP_EQ, &ip, sizeof ip);
	if (v6) {
		payload(r, NFT_PAYLOAD_NETWORK_HEADER, 8, 16, NFT_REG32_00);
		payload(r, NFT_PAYLOAD_NETWORK_HEADER, 24, 16, NFT_REG32_04);
		jhash(r, NFT_REG32_00, 16, 0, NFT_REG32_00);
		jhash(r, NFT_REG32_04, 16, 0, NFT_REG32_01);
	} else {
		payload(r, NFT_PAYLOAD_NETWORK_HEADER, 12, 4, NFT_REG32_00);
		payload(r, NFT_PAYLOAD_NETWORK_HEADER, 16, 4, NFT_REG32_01);
	}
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
		for (const bool v6 : {false, true}) {
			const flow_kind &k = *kind;
			const name map = flows_name(parent, k.map);
			const std::uint32_t id = flows_id(parent, k.map);
			rule_build n = rule_in(batch, s, chain.c_str(), nullptr);
			of_kind(n, k);
			flow_key(n, k, v6);
			lookup(n, {map.c_str(), id, reg_1, 0, true});
			flow_key(n, k, v6);
			numgen(n, k.numbers, k.first, NFT_REG_2);
			dynset(n, {map.c_str(), id}, false, NFT_REG_2);
			put_rule(n, 0);
			rule_build p = rule_in(batch, s, chain.c_str(), nullptr);
			of_kind(p, k);
			flow_key(p, k, v6);
			lookup(p, {map.c_str(), id, reg_1, reg_1});
			meta_set(p, NFT_META_PRIORITY, reg_1);
			flow_key(p, k, v6);
			meta(p, NFT_META_PRIORITY, NFT_REG_2);
			dynset(p, {map.c_str(), id}, true, NFT_REG_2);
			put_rule(p, 0);
		}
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

} // namespace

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

namespace {

void take_flowing(const void *key, std::uint32_t key_len, const void * /*data*/,
		  std::uint32_t /*data_len*/, void *arg)
{
	std::uint32_t id = 0;
	if (key_len == sizeof id) {
		std::memcpy(&id, key, sizeof id);
		static_cast<vec<std::uint32_t> *>(arg)->push(id);
	}
}

} // namespace

int flowing_classes(nl_socket &sock, side_id s, vec<std::uint32_t> &out)
{
	out.clear();
	const int err = dump_elements(sock, s, flowing_map, take_flowing, &out);
	return err == 0 && out.failed() ? ENOMEM : err;
}
