// SPDX-License-Identifier: ISC
// The rules of a side's table: the main chain's and each prefix length's
// chain's, built, and told apart when read back by their comments.
#include "nft_parts.h"
#include "query.h"

#include <arpa/inet.h>
#include <libnftnl/udata.h>
#include <linux/if_arp.h>

#include <cstring>

namespace {

// A packet sent into an IFB device passes that device's egress hook: into
// one of the shaper's own, it has been classified already; into another's,
// putting it in a queue of the shaper's would send it back into that
// device, which drops what comes back to it unredirected.
const char ifb_kind[] = "ifb";

// Past the ids of every shape's maps for IPv6 (nft_parts.h).
std::uint32_t block_id(std::uint8_t prefix)
{
	return prefix < v6_prefix_base ? 16U + prefix
				       : 64U + prefix_count * rank_count * 4U + prefix;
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

constexpr std::uint16_t ethertype_ip = 0x0800;
constexpr std::uint16_t ethertype_ip6 = 0x86dd;

// Whether the packet is of the family: a rule that reads an address first
// makes sure the header is the one it reads it from.
void of_family(rule_build &b, std::uint8_t family)
{
	meta(b, NFT_META_PROTOCOL, reg_1);
	const std::uint16_t type = htons(family == family_v6 ? ethertype_ip6 : ethertype_ip);
	cmp(b, NFT_CMP_EQ, &type, sizeof type);
}

// The address of the packet, masked to `prefix`'s length, into the first
// register (four of its words for IPv6).  Returns the register after it.
std::uint32_t masked_addr(rule_build &b, side_id s, std::uint8_t prefix)
{
	const unsigned length = length_of_prefix(prefix);
	if (family_of_prefix(prefix) == family_v6) {
		payload(b, NFT_PAYLOAD_NETWORK_HEADER, side_of(s).addr6_offset, 16, reg_1);
		if (length < 128) {
			limit_key all{};
			all.family = family_v6;
			all.addr = ~0U;
			all.rest = {~0U, ~0U, ~0U};
			std::uint8_t mask[16];
			addr_bytes(masked(all, length), mask);
			bitwise_and(b, mask, sizeof mask);
		}
		return NFT_REG32_04;
	}
	payload(b, NFT_PAYLOAD_NETWORK_HEADER, side_of(s).addr_offset, 4, reg_1);
	if (length < 32)
		bitwise_and(b, htonl(netmask(length)));
	return reg_2;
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
	std::uint32_t next = masked_addr(b, s, sh.prefix);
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

const char *comment_of(nftnl_rule *r, const char *&text)
{
	std::uint32_t len = 0;
	text = nullptr;
	const void *udata = nftnl_rule_get_data(r, NFTNL_RULE_USERDATA, &len);
	if (udata == nullptr)
		return nullptr;
	nftnl_udata_parse(
		udata, len,
		[](const nftnl_udata *attr, void *out) {
			const auto *value = static_cast<const char *>(nftnl_udata_get(attr));
			const std::uint32_t n = nftnl_udata_len(attr);
			if (nftnl_udata_type(attr) == NFTNL_UDATA_RULE_COMMENT && n > 0 &&
			    value[n - 1] == '\0')
				*static_cast<const char **>(out) = value;
			return 0;
		},
		&text);
	return text;
}

// The ifindex an immediate that loads a register (not a verdict) holds.
// Whether a rule sends into a device it names by ifindex, as the queue
// rules of earlier builds did.
int names_device(nftnl_expr *e, void *data)
{
	if (std::strcmp(nftnl_expr_get_str(e, NFTNL_EXPR_NAME), "immediate") == 0 &&
	    nftnl_expr_get_u32(e, NFTNL_EXPR_IMM_DREG) != NFT_REG_VERDICT)
		*static_cast<bool *>(data) = true;
	return 0;
}

template <typename F> int with_rule(const nlmsghdr *nlh, F &&use)
{
	nftnl_rule *r = nftnl_rule_alloc();
	if (r == nullptr)
		return fail_with(ENOMEM);
	if (nftnl_rule_nlmsg_parse(nlh, r) == 0) {
		const char *text = nullptr;
		if (comment_of(r, text) != nullptr)
			use(r, text);
	}
	nftnl_rule_free(r);
	return MNL_CB_OK;
}

int parse_base_rule(const nlmsghdr *nlh, void *data)
{
	auto &rules = *static_cast<base_rules *>(data);
	return with_rule(nlh, [&](nftnl_rule *r, const char *text) {
		const std::uint64_t handle = nftnl_rule_get_u64(r, NFTNL_RULE_HANDLE);
		bool named = false;
		if (std::strcmp(text, queue_comment) == 0)
			nftnl_expr_foreach(r, names_device, &named);
		if (std::strcmp(text, old_queue_hi_comment) == 0 || named) {
			if (rules.old_queue_rules < max_old_queue_rules)
				rules.old_queue_rule[rules.old_queue_rules++] = handle;
		} else if (std::strcmp(text, queue_comment) == 0) {
			rules.queue_rule = handle;
		} else if (std::strcmp(text, flows_comment) == 0) {
			rules.flows_rule = handle;
		} else if (std::strcmp(text, rebuilding_comment) == 0)
			rules.rebuilding = handle;
		else if (std::strcmp(text, old_ipv4_comment) == 0)
			rules.old_ipv4_rule = handle;
		else if (const int prefix = prefix_of_comment(text); prefix >= 0)
			rules.jump[prefix] = handle;
	});
}

struct prefix_search {
	std::uint8_t prefix;
	prefix_rules &rules;
};

int parse_prefix_rule(const nlmsghdr *nlh, void *data)
{
	auto &search = *static_cast<prefix_search *>(data);
	return with_rule(nlh, [&](nftnl_rule *r, const char *text) {
		const int rank = rank_of_comment(search.prefix, text);
		if (rank >= 0 && search.rules.count[rank] < max_shape_rules)
			search.rules.handles[rank][search.rules.count[rank]++] =
				nftnl_rule_get_u64(r, NFTNL_RULE_HANDLE);
	});
}

int dump_rules(nl_socket &sock, side_id s, const char *chain, mnl_cb_t cb, void *data)
{
	nl_request req{};
	nlmsghdr *nlh = ask_header(req, NFT_MSG_GETRULE, NLM_F_DUMP);
	mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, chain);
	return nl_query(sock, nlh, cb, data);
}

} // namespace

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
	add_ip_rules(batch, s, 0);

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

void add_ip_rules(nl_batch &batch, side_id s, std::uint64_t position)
{
	const char *chain = side_of(s).main_chain;
	rule_build ip = rule_in(batch, s, chain, ip_comment);
	meta(ip, NFT_META_PROTOCOL, reg_1);
	for (const std::uint16_t type : {ethertype_ip, ethertype_ip6}) {
		const std::uint16_t net = htons(type);
		cmp(ip, NFT_CMP_NEQ, &net, sizeof net);
	}
	verdict(ip, NF_ACCEPT, nullptr);
	put_rule(ip, position);

	// Neighbour discovery and router advertisement (ICMPv6 133 to 137)
	// pass before any limit: held behind a limit of a few bytes a second,
	// they would cut the host off its link, and the limit's own traffic
	// with it.
	rule_build nd = rule_in(batch, s, chain, neighbours_comment);
	of_family(nd, family_v6);
	meta(nd, NFT_META_L4PROTO, reg_1);
	const std::uint8_t icmpv6 = IPPROTO_ICMPV6;
	cmp(nd, NFT_CMP_EQ, &icmpv6, sizeof icmpv6);
	payload(nd, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1, reg_1);
	const std::uint8_t first = 133;
	const std::uint8_t last = 137;
	cmp(nd, NFT_CMP_GTE, &first, sizeof first);
	cmp(nd, NFT_CMP_LTE, &last, sizeof last);
	verdict(nd, NF_ACCEPT, nullptr);
	put_rule(nd, position);
}

namespace {

// A prefix length's jump, which asks the packet's family before it reads
// the address.
void add_jump(nl_batch &batch, side_id s, std::uint8_t prefix, std::uint64_t position)
{
	const name blocks = block_set(prefix);
	const name chain = prefix_chain(prefix);
	rule_build r = rule_in(batch, s, side_of(s).main_chain, chain.c_str());
	of_family(r, family_of_prefix(prefix));
	masked_addr(r, s, prefix);
	lookup(r, {blocks.c_str(), block_id(prefix)});
	verdict(r, NFT_JUMP, chain.c_str());
	put_rule(r, position);
}

} // namespace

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
	const bool v6 = family_of_prefix(prefix) == family_v6;
	const table_set ts{.name = blocks.c_str(),
			   .id = block_id(prefix),
			   .key_type = v6 ? type_ipv6_addr : type_ipv4_addr,
			   .key_len = v6 ? 16U : 4U};
	add_set(batch, s, ts);
	chain_ptr c = chain_of(batch, s, chain.c_str());
	if (!c)
		return;
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_NEWCHAIN, NLM_F_CREATE), c.get());
	batch.done();
	add_jump(batch, s, prefix, position);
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

void renew_ip_rules(nl_batch &batch, side_id s, std::uint64_t old_rule)
{
	add_ip_rules(batch, s, old_rule);
	delete_rule(batch, s, side_of(s).main_chain, old_rule);
}

void renew_jump(nl_batch &batch, side_id s, std::uint8_t prefix, std::uint64_t jump)
{
	add_jump(batch, s, prefix, jump);
	delete_rule(batch, s, side_of(s).main_chain, jump);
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

void delete_prefix(nl_batch &batch, side_id s, std::uint8_t prefix)
{
	chain_ptr c = chain_of(batch, s, prefix_chain(prefix).c_str());
	if (!c)
		return;
	nftnl_chain_nlmsg_build_payload(add_msg(batch, NFT_MSG_DELCHAIN, 0), c.get());
	batch.done();
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, block_set(prefix).c_str()).get());
}

int main_chain_rules(nl_socket &sock, side_id s, base_rules &rules)
{
	rules = {};
	if (const int err = dump_rules(sock, s, side_of(s).main_chain, parse_base_rule, &rules))
		return err;
	// The flows rule and the queue rule come and go together, the flows
	// rule first, and new jumps go before them.  One without the other is
	// an earlier build's (which had no flows rule) and goes, to be made
	// again with the other.
	if (rules.queue_rule != 0 && rules.flows_rule != 0) {
		rules.sending = rules.flows_rule;
		return 0;
	}
	for (const std::uint64_t h : {rules.queue_rule, rules.flows_rule})
		if (h != 0 && rules.old_queue_rules < max_old_queue_rules)
			rules.old_queue_rule[rules.old_queue_rules++] = h;
	return 0;
}

int prefix_chain_rules(nl_socket &sock, side_id s, std::uint8_t prefix, prefix_rules &rules)
{
	rules = {};
	prefix_search search{prefix, rules};
	return dump_rules(sock, s, prefix_chain(prefix).c_str(), parse_prefix_rule, &search);
}
