// SPDX-License-Identifier: ISC
#include "query.h"

#include "queue.h"

#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/udata.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Builds netlink questions about one side's nf_tables table and turns the answers into plain
// structs, flags and counts. A question fills a zeroed request on its own stack from a libnftnl
// object, frees that object once the payload is written, and passes the message on with a
// callback. The callbacks write through an untyped `data` pointer, so the type a question passes
// must be the one its callback casts to. They only add to or overwrite parts of a result, so a
// question that gathers one clears it first.
nlmsghdr *header(nl_request &req, std::uint16_t type, std::uint16_t flags)
{
	return nftnl_nlmsg_build_hdr(req.data, type, NFPROTO_NETDEV,
				     static_cast<std::uint16_t>(NLM_F_ACK | flags), 0);
}

int ignore(const nlmsghdr * /*nlh*/, void * /*data*/)
{
	return MNL_CB_OK;
}

// --- the base chain's hook, parsed by hand: libnftnl does not know the
// prefix attribute, and fails the whole chain on it.

int parse_device(const nlattr *attr, void *data)
{
	auto &hooked = *static_cast<hooked_devices *>(data);
	const auto type = mnl_attr_get_type(attr);
	if (type == nfta_device_prefix) {
		// Set even when the name array is full, since the flag needs no slot.
		hooked.prefix = true;
	} else if (type == NFTA_DEVICE_NAME && hooked.count < max_hooked) {
		// Names past the first max_hooked are skipped, so `count` never runs beyond `storage`.
		// snprintf cuts a name to the 16-byte slot and always terminates it.
		std::snprintf(hooked.storage[hooked.count], sizeof hooked.storage[0], "%s",
			      mnl_attr_get_str(attr));
		++hooked.count;
	}
	return MNL_CB_OK;
}

int parse_hook_attr(const nlattr *attr, void *data)
{
	auto &hooked = *static_cast<hooked_devices *>(data);
	// Device names come either as a nested list (NFTA_HOOK_DEVS) or as one plain string
	// (NFTA_HOOK_DEV). Both append to the same array under the same bound.
	if (mnl_attr_get_type(attr) == NFTA_HOOK_DEVS)
		mnl_attr_parse_nested(attr, parse_device, data);
	else if (mnl_attr_get_type(attr) == NFTA_HOOK_DEV && hooked.count < max_hooked)
		std::snprintf(hooked.storage[hooked.count++], sizeof hooked.storage[0], "%s",
			      mnl_attr_get_str(attr));
	return MNL_CB_OK;
}

int parse_chain_attr(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == NFTA_CHAIN_HOOK)
		mnl_attr_parse_nested(attr, parse_hook_attr, data);
	return MNL_CB_OK;
}

int parse_chain(const nlmsghdr *nlh, void *data)
{
	// The attributes start after the nfgenmsg header, hence the offset. `data` passes unchanged
	// down the nesting: chain, hook, device list.
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_chain_attr, data);
	return MNL_CB_OK;
}

// --- rules, told apart by their comments.

const char *comment_of(nftnl_rule *r, const char *&text)
{
	std::uint32_t len = 0;
	// Cleared first, so a rule whose user data has no comment also yields null.
	text = nullptr;
	const void *udata = nftnl_rule_get_data(r, NFTNL_RULE_USERDATA, &len);
	if (udata == nullptr)
		return nullptr;
	// The pointer stored in `text` points into the rule's own user data, not a copy, so it is good
	// only until the rule is freed.
	nftnl_udata_parse(
		udata, len,
		[](const nftnl_udata *attr, void *out) {
			if (nftnl_udata_type(attr) == NFTNL_UDATA_RULE_COMMENT)
				*static_cast<const char **>(out) =
					static_cast<const char *>(nftnl_udata_get(attr));
			return 0;
		},
		&text);
	return text;
}

// The ifindex an immediate that loads a register (not a verdict) holds.
int immediate_target(nftnl_expr *e, void *data)
{
	// The name is tested first because libnftnl numbers attributes per expression type: the
	// register attribute means something else on another expression. Verdict immediates, such as a
	// jump, are passed over.
	if (std::strcmp(nftnl_expr_get_str(e, NFTNL_EXPR_NAME), "immediate") == 0 &&
	    nftnl_expr_get_u32(e, NFTNL_EXPR_IMM_DREG) != NFT_REG_VERDICT) {
		std::uint32_t len = 0;
		const void *value = nftnl_expr_get(e, NFTNL_EXPR_IMM_DATA, &len);
		// The length check keeps memcpy within the 32-bit target. Where no immediate fits, the
		// target keeps the value the caller gave it.
		if (value != nullptr && len == sizeof(std::uint32_t))
			std::memcpy(data, value, len);
	}
	return 0;
}

// Runs `use` on the message's rule only if it parses and has a comment; other rules are skipped
// and the dump goes on. Only a failed allocation stops it. `use` must not keep `text` or `r`, as
// both die with the rule right after.
template <typename F> int with_rule(const nlmsghdr *nlh, F &&use)
{
	nftnl_rule *r = nftnl_rule_alloc();
	if (r == nullptr)
		return MNL_CB_ERROR;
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
		if (std::strcmp(text, queue_comment) == 0) {
			rules.queue_rule = handle;
			nftnl_expr_foreach(r, immediate_target, &rules.queue_target);
		} else if (const int prefix = prefix_of_comment(text); prefix >= 0) {
			// `jump` has a slot for each length from 0 to 32, so prefix_of_comment must return
			// nothing above 32.
			rules.jump[prefix] = handle;
		}
	});
}

// Carries the prefix length into the callback, which needs it to match comments. It holds a
// reference, so the result must outlive the dump.
struct prefix_search {
	std::uint8_t prefix;
	prefix_rules &rules;
};

int parse_prefix_rule(const nlmsghdr *nlh, void *data)
{
	auto &search = *static_cast<prefix_search *>(data);
	return with_rule(nlh, [&](nftnl_rule *r, const char *text) {
		const int rank = rank_of_comment(search.prefix, text);
		// A rank keeps its first four handles and ignores more, so `count` never exceeds the
		// array's second dimension.
		if (rank >= 0 && search.rules.count[rank] < 4)
			search.rules.handles[rank][search.rules.count[rank]++] =
				nftnl_rule_get_u64(r, NFTNL_RULE_HANDLE);
	});
}

int dump_rules(nl_socket &sock, side_id s, const char *chain, mnl_cb_t cb, void *data)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETRULE, NLM_F_DUMP);
	nftnl_rule *r = nftnl_rule_alloc();
	nftnl_rule_set_str(r, NFTNL_RULE_TABLE, side_of(s).name);
	nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, chain);
	nftnl_rule_nlmsg_build_payload(nlh, r);
	nftnl_rule_free(r);
	return nl_query(sock, nlh, cb, data);
}

// --- elements.

// Calls `each` on the elements of one message of a set's elements, until it
// returns false.
int for_elements(const nlmsghdr *nlh, bool (*each)(nftnl_set_elem *, void *), void *data)
{
	nftnl_set *set = nftnl_set_alloc();
	if (set == nullptr)
		return MNL_CB_ERROR;
	if (nftnl_set_elems_nlmsg_parse(nlh, set) == 0) {
		nftnl_set_elems_iter *it = nftnl_set_elems_iter_create(set);
		while (nftnl_set_elem *e = nftnl_set_elems_iter_next(it))
			if (!each(e, data))
				break;
		nftnl_set_elems_iter_destroy(it);
	}
	nftnl_set_free(set);
	// Stopping early ends only this message's elements; the callback still reports success, so
	// later messages are read too.
	return MNL_CB_OK;
}

bool take_queue_data(nftnl_set_elem *e, void *data)
{
	std::uint32_t len = 0;
	const void *value = nftnl_set_elem_get(e, NFTNL_SET_ELEM_DATA, &len);
	if (value != nullptr && len == sizeof(std::uint32_t))
		std::memcpy(data, value, len);
	// A lookup by key is after one element, so the first one ends the walk.
	return false;
}

int parse_queue_data(const nlmsghdr *nlh, void *data)
{
	return for_elements(nlh, take_queue_data, data);
}

bool count_element(nftnl_set_elem * /*e*/, void *data)
{
	++*static_cast<int *>(data);
	return true;
}

int count_elements(const nlmsghdr *nlh, void *data)
{
	return for_elements(nlh, count_element, data);
}

// One element, by its key: the kernel answers with it, or ENOENT.
int get_element(nl_socket &sock, side_id s, const char *set_name, const void *key,
		std::uint32_t len, mnl_cb_t cb, void *data)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETSETELEM, 0);
	nftnl_set *set = nftnl_set_alloc();
	nftnl_set_set_str(set, NFTNL_SET_TABLE, side_of(s).name);
	nftnl_set_set_str(set, NFTNL_SET_NAME, set_name);
	nftnl_set_elem *e = nftnl_set_elem_alloc();
	nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key, len);
	// The set owns the element from here on, so freeing the set below frees both.
	nftnl_set_elem_add(set, e);
	nftnl_set_elems_nlmsg_build_payload(nlh, set);
	nftnl_set_free(set);
	return nl_query(sock, nlh, cb, data);
}

int note_shape(const nlmsghdr *nlh, void *data)
{
	nftnl_set *set = nftnl_set_alloc();
	if (set == nullptr)
		return MNL_CB_ERROR;
	if (nftnl_set_nlmsg_parse(nlh, set) == 0) {
		int prefix = 0;
		const int rank = rank_of_queues_map(nftnl_set_get_str(set, NFTNL_SET_NAME), prefix);
		// Sets that are not queues maps give a negative rank and leave the result alone.
		if (rank >= 0) {
			auto &ranks = *static_cast<std::uint8_t(*)[33]>(data);
			// The shift binds tighter than the OR, so this adds one bit: ranks 0 and 2 at prefix
			// length 24 make ranks[24] 0b101, or 5. A byte has room for ranks 0 to 7.
			ranks[prefix] = static_cast<std::uint8_t>(ranks[prefix] | 1U << rank);
		}
	}
	nftnl_set_free(set);
	return MNL_CB_OK;
}

} // namespace

int base_chain_hook(nl_socket &sock, side_id s, hooked_devices &hooked)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETCHAIN, 0);
	nftnl_chain *c = nftnl_chain_alloc();
	nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, side_of(s).name);
	nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, side_of(s).base_chain);
	nftnl_chain_nlmsg_build_payload(nlh, c);
	nftnl_chain_free(c);
	hooked.prefix = false;
	hooked.count = 0;
	return nl_query(sock, nlh, parse_chain, &hooked);
}

int base_chain_rules(nl_socket &sock, side_id s, base_rules &rules)
{
	// A handle left at 0 means that no such rule was seen; gather_facts' helpers test for it that
	// way.
	rules = {};
	return dump_rules(sock, s, side_of(s).base_chain, parse_base_rule, &rules);
}

int prefix_chain_rules(nl_socket &sock, side_id s, std::uint8_t prefix, prefix_rules &rules)
{
	rules = {};
	prefix_search search{prefix, rules};
	// The temporary string from prefix_chain lives until the whole call returns, so its c_str()
	// stays valid throughout.
	return dump_rules(sock, s, prefix_chain(prefix).c_str(), parse_prefix_rule, &search);
}

int set_exists(nl_socket &sock, side_id s, const char *set_name)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETSET, 0);
	nftnl_set *set = nftnl_set_alloc();
	nftnl_set_set_str(set, NFTNL_SET_TABLE, side_of(s).name);
	nftnl_set_set_str(set, NFTNL_SET_NAME, set_name);
	nftnl_set_nlmsg_build_payload(nlh, set);
	nftnl_set_free(set);
	// The reply's content is not needed: the return code alone is the answer.
	return nl_query(sock, nlh, ignore, nullptr);
}

int queue_of(nl_socket &sock, side_id s, const limit_key &key, std::uint32_t &classid)
{
	const map_key k = key_bytes(key);
	// Stays 0 where no entry is found, so a caller can take a nonzero class as proof of an entry.
	classid = 0;
	return get_element(sock, s, queues_map(shape_of(key)).c_str(), k.bytes.data(), k.len,
			   parse_queue_data, &classid);
}

int class_taken(nl_socket &sock, side_id s, std::uint32_t classid)
{
	// The key is the full 32-bit class id, major and minor: minor 0x10 is looked up as 0x1a7e0010.
	// ENOENT means the id is free, 0 that it is taken.
	return get_element(sock, s, "classes", &classid, sizeof classid, ignore, nullptr);
}

int shape_holds_others(side_id s, shape sh, bool &others)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETSETELEM, NLM_F_DUMP);
	nftnl_set *set = nftnl_set_alloc();
	nftnl_set_set_str(set, NFTNL_SET_TABLE, side_of(s).name);
	nftnl_set_set_str(set, NFTNL_SET_NAME, queues_map(sh).c_str());
	nftnl_set_elems_nlmsg_build_payload(nlh, set);
	nftnl_set_free(set);
	int count = 0;
	const int err = nl_dump_first_page(NETLINK_NETFILTER, nlh, count_elements, &count);
	// The limit about to go is still in the map and counts as one: a count of 1 gives false, 2
	// gives true. This is set even on an error, so check the return value before using it.
	others = count > 1;
	return err;
}

int shapes_in_use(nl_socket &sock, side_id s, std::uint8_t (&ranks)[33])
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETSET, NLM_F_DUMP);
	nftnl_set *set = nftnl_set_alloc();
	nftnl_set_set_str(set, NFTNL_SET_TABLE, side_of(s).name);
	// Only the table is named, so the dump covers all of its sets and note_shape picks out the
	// queues maps.
	nftnl_set_nlmsg_build_payload(nlh, set);
	nftnl_set_free(set);
	// note_shape only ORs bits in, so stale bits from an earlier call would otherwise survive.
	std::fill(std::begin(ranks), std::end(ranks), 0);
	return nl_query(sock, nlh, note_shape, &ranks);
}
