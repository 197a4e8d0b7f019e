// SPDX-License-Identifier: ISC
#include "query.h"

#include "layout.h"
#include "snapshot.h"

#include <endian.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/udata.h>
#include <linux/if.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Requests are written attribute by attribute: a question allocates
// nothing.
nlmsghdr *header(nl_request &req, std::uint16_t type, std::uint16_t flags)
{
	return nftnl_nlmsg_build_hdr(req.data, type, NFPROTO_NETDEV,
				     static_cast<std::uint16_t>(NLM_F_ACK | flags), 0);
}

int ignore(const nlmsghdr * /*nlh*/, void * /*data*/)
{
	return MNL_CB_OK;
}

// A callback that cannot go on: the exchange fails with `err`.
int fail_with(int err)
{
	errno = err;
	return MNL_CB_ERROR;
}

bool valid_string(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0;
}

// --- the hook chains' hooks, parsed by hand: libnftnl does not know the
// prefix attribute, and fails the whole chain on it.

struct hook_walk {
	side_id side;
	device_table &present;
	side_hooks &hooks;
	vec<gone_device> *gone;
	int chain;   // the chain being read
	bool failed; // `gone` could not grow
};

void add_hooked(hook_walk &walk, const nlattr *attr)
{
	if (!valid_string(attr))
		return;
	const char *name = mnl_attr_get_str(attr);
	++walk.hooks.names[walk.chain];
	bool present = false;
	for (int i = 0; i < walk.present.kept; ++i)
		if (std::strcmp(walk.present.devices[i].name, name) == 0)
			present = walk.present.devices[i].hooked = true;
	// Devices past those kept may be the name's: none is taken for gone.
	if (present || walk.present.count > walk.present.kept || std::strlen(name) >= IFNAMSIZ)
		return;
	++walk.hooks.gone[walk.chain];
	if (walk.gone == nullptr)
		return;
	gone_device g{walk.chain, {}};
	std::memcpy(g.name, name, std::strlen(name));
	walk.failed |= !walk.gone->push(g);
}

int parse_device(const nlattr *attr, void *data)
{
	auto &walk = *static_cast<hook_walk *>(data);
	const auto type = mnl_attr_get_type(attr);
	if (type == nfta_device_prefix)
		walk.hooks.prefix = true;
	else if (type == NFTA_DEVICE_NAME)
		add_hooked(walk, attr);
	return MNL_CB_OK;
}

int parse_hook_attr(const nlattr *attr, void *data)
{
	auto &walk = *static_cast<hook_walk *>(data);
	if (mnl_attr_get_type(attr) == NFTA_HOOK_DEVS) {
		if (mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0)
			mnl_attr_parse_nested(attr, parse_device, data);
	} else if (mnl_attr_get_type(attr) == NFTA_HOOK_DEV) {
		add_hooked(walk, attr);
	}
	return MNL_CB_OK;
}

// The attributes of a chain that tell whose it is and what it hooks.
struct chain_view {
	const char *table;
	const char *name;
	const nlattr *hook;
};

int parse_chain_attr(const nlattr *attr, void *data)
{
	auto &c = *static_cast<chain_view *>(data);
	switch (mnl_attr_get_type(attr)) {
	case NFTA_CHAIN_TABLE:
		if (valid_string(attr))
			c.table = mnl_attr_get_str(attr);
		break;
	case NFTA_CHAIN_NAME:
		if (valid_string(attr))
			c.name = mnl_attr_get_str(attr);
		break;
	case NFTA_CHAIN_HOOK:
		if (mnl_attr_validate(attr, MNL_TYPE_NESTED) == 0)
			c.hook = attr;
		break;
	default: break;
	}
	return MNL_CB_OK;
}

// One chain of a dump of every chain: a hook chain of the side's table is
// taken, any other passed over.
int parse_chain(const nlmsghdr *nlh, void *data)
{
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg))
		return MNL_CB_ERROR;
	auto &walk = *static_cast<hook_walk *>(data);
	chain_view c{};
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_chain_attr, &c);
	if (c.table == nullptr || c.name == nullptr ||
	    std::strcmp(c.table, side_of(walk.side).name) != 0)
		return MNL_CB_OK;
	const int n = hook_chain_number(walk.side, c.name);
	if (n < 0)
		return MNL_CB_OK;
	walk.chain = n;
	walk.hooks.made[n] = true;
	walk.hooks.chains = std::max(walk.hooks.chains, n + 1);
	if (c.hook != nullptr)
		mnl_attr_parse_nested(c.hook, parse_hook_attr, data);
	return walk.failed ? fail_with(ENOMEM) : MNL_CB_OK;
}

// --- rules, told apart by their comments.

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
	nlmsghdr *nlh = header(req, NFT_MSG_GETRULE, NLM_F_DUMP);
	mnl_attr_put_strz(nlh, NFTA_RULE_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_RULE_CHAIN, chain);
	return nl_query(sock, nlh, cb, data);
}

// --- elements, parsed by hand: a dump may hold tens of thousands.

struct element_view {
	const void *key;
	std::uint32_t key_len;
	const void *data;
	std::uint32_t data_len;
};

int parse_data_value(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == NFTA_DATA_VALUE) {
		auto &v = *static_cast<std::pair<const void *, std::uint32_t> *>(data);
		v = {mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr)};
	}
	return MNL_CB_OK;
}

int parse_elem_attr(const nlattr *attr, void *data)
{
	auto &el = *static_cast<element_view *>(data);
	std::pair<const void *, std::uint32_t> value{nullptr, 0};
	switch (mnl_attr_get_type(attr)) {
	case NFTA_SET_ELEM_KEY:
		mnl_attr_parse_nested(attr, parse_data_value, &value);
		el.key = value.first;
		el.key_len = value.second;
		break;
	case NFTA_SET_ELEM_DATA:
		mnl_attr_parse_nested(attr, parse_data_value, &value);
		el.data = value.first;
		el.data_len = value.second;
		break;
	default: break;
	}
	return MNL_CB_OK;
}

struct element_walk {
	element_fn each;
	void *arg;
};

int parse_elem_list(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) != NFTA_LIST_ELEM)
		return MNL_CB_OK;
	element_view el{};
	mnl_attr_parse_nested(attr, parse_elem_attr, &el);
	if (el.key != nullptr) {
		const auto &walk = *static_cast<element_walk *>(data);
		walk.each(el.key, el.key_len, el.data, el.data_len, walk.arg);
	}
	return MNL_CB_OK;
}

int parse_elements_attr(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_LIST_ELEMENTS)
		mnl_attr_parse_nested(attr, parse_elem_list, data);
	return MNL_CB_OK;
}

int parse_elements(const nlmsghdr *nlh, void *data)
{
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_elements_attr, data);
	return MNL_CB_OK;
}

// A map element's 32-bit datum: a class, or a count.
void take_queue_data(const void * /*key*/, std::uint32_t /*key_len*/, const void *data,
		     std::uint32_t data_len, void *arg)
{
	if (data != nullptr && data_len == sizeof(std::uint32_t))
		std::memcpy(arg, data, data_len);
}

void count_element(const void * /*key*/, std::uint32_t /*key_len*/, const void * /*data*/,
		   std::uint32_t /*data_len*/, void *arg)
{
	++*static_cast<int *>(arg);
}

nlmsghdr *elements_request(nl_request &req, std::uint16_t flags, side_id s, const char *set)
{
	nlmsghdr *nlh = header(req, NFT_MSG_GETSETELEM, flags);
	mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set);
	return nlh;
}

// One element, by its key: the kernel answers with it, or ENOENT.
int get_element(nl_socket &sock, side_id s, const char *set, const void *key, std::uint32_t len,
		element_walk walk)
{
	nl_request req{};
	nlmsghdr *nlh = elements_request(req, 0, s, set);
	nlattr *list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
	nlattr *elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
	nlattr *k = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
	mnl_attr_put(nlh, NFTA_DATA_VALUE, len, key);
	mnl_attr_nest_end(nlh, k);
	mnl_attr_nest_end(nlh, elem);
	mnl_attr_nest_end(nlh, list);
	return nl_query(sock, nlh, parse_elements, &walk);
}

int note_shape(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) != NFTA_SET_NAME || !valid_string(attr))
		return MNL_CB_OK;
	int prefix = 0;
	const int rank = rank_of_queues_map(mnl_attr_get_str(attr), prefix);
	if (rank >= 0) {
		auto &ranks = *static_cast<std::uint8_t(*)[prefix_count]>(data);
		ranks[prefix] = static_cast<std::uint8_t>(ranks[prefix] | 1U << rank);
	}
	return MNL_CB_OK;
}

int parse_set(const nlmsghdr *nlh, void *data)
{
	mnl_attr_parse(nlh, sizeof(nfgenmsg), note_shape, data);
	return MNL_CB_OK;
}

int note_key_len(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == NFTA_SET_KEY_LEN &&
	    mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
		*static_cast<std::uint32_t *>(data) = be32toh(mnl_attr_get_u32(attr));
	return MNL_CB_OK;
}

int parse_set_key_len(const nlmsghdr *nlh, void *data)
{
	mnl_attr_parse(nlh, sizeof(nfgenmsg), note_key_len, data);
	return MNL_CB_OK;
}

// --- objects, parsed by hand.

struct object_view {
	const char *name;
	std::uint32_t type;
	std::uint64_t values[2]; // rate and burst, or packets and bytes
};

std::uint64_t be_u64(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_U64) == 0 ? be64toh(mnl_attr_get_u64(attr)) : 0;
}

std::uint64_t be_u32(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_U32) == 0 ? be32toh(mnl_attr_get_u32(attr)) : 0;
}

int parse_object_data(const nlattr *attr, void *data)
{
	auto &o = *static_cast<object_view *>(data);
	const auto type = mnl_attr_get_type(attr);
	if (o.type == NFT_OBJECT_LIMIT) {
		if (type == NFTA_LIMIT_RATE)
			o.values[0] = be_u64(attr);
		else if (type == NFTA_LIMIT_BURST)
			o.values[1] = be_u32(attr);
	} else if (o.type == NFT_OBJECT_COUNTER) {
		if (type == NFTA_COUNTER_PACKETS)
			o.values[0] = be_u64(attr);
		else if (type == NFTA_COUNTER_BYTES)
			o.values[1] = be_u64(attr);
	}
	return MNL_CB_OK;
}

int parse_object_attr(const nlattr *attr, void *data)
{
	auto &o = *static_cast<object_view *>(data);
	switch (mnl_attr_get_type(attr)) {
	case NFTA_OBJ_NAME:
		if (valid_string(attr))
			o.name = mnl_attr_get_str(attr);
		break;
	case NFTA_OBJ_TYPE: o.type = static_cast<std::uint32_t>(be_u32(attr)); break;
	default: break;
	}
	return MNL_CB_OK;
}

// An object's values, read once its type is known: its data is read by
// its type.
void parse_object_values(const nlmsghdr *nlh, object_view &o)
{
	mnl_attr_parse(
		nlh, sizeof(nfgenmsg),
		[](const nlattr *attr, void *view) {
			if (mnl_attr_get_type(attr) == NFTA_OBJ_DATA)
				mnl_attr_parse_nested(attr, parse_object_data, view);
			return MNL_CB_OK;
		},
		&o);
}

struct object_walk {
	policer_fn policer;
	counter_fn counter;
	void *arg;
};

int parse_object(const nlmsghdr *nlh, void *data)
{
	auto &walk = *static_cast<object_walk *>(data);
	object_view o{};
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_object_attr, &o);
	limit_key key{};
	if (o.name == nullptr || !key_of_object_name(o.name, key))
		return MNL_CB_OK;
	// The type is known only once the object's attributes are read.
	parse_object_values(nlh, o);
	if (o.type == NFT_OBJECT_LIMIT && walk.policer != nullptr)
		walk.policer(key,
			     bps_of_bucket(o.values[0], static_cast<std::uint32_t>(o.values[1])),
			     walk.arg);
	else if (o.type == NFT_OBJECT_COUNTER && walk.counter != nullptr)
		walk.counter(key, o.values[0], o.values[1], walk.arg);
	return MNL_CB_OK;
}

} // namespace

int side_hooks_of(nl_socket &sock, side_id s, device_table &present, side_hooks &hooks,
		  vec<gone_device> *gone)
{
	hooks = {};
	for (int i = 0; i < present.kept; ++i)
		present.devices[i].hooked = false;
	if (gone != nullptr)
		gone->clear();
	// A get of one chain is answered in one page, which a chain of an
	// earlier build's 255 names may not fit; a dump's pages hold it.
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETCHAIN, NLM_F_DUMP);
	mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, side_of(s).name);
	hook_walk walk{s, present, hooks, gone, 0, false};
	if (const int err = nl_query(sock, nlh, parse_chain, &walk))
		return err;
	// A chain too big for a page is left out of a dump without a word,
	// and the dump ends there: each number up to one past the last
	// chain seen is asked for alone, so that such a chain fails the read
	// (the kernel's answer, EPERM) instead of being taken for absent.
	for (int n = 0; n <= hooks.chains && n < max_hook_chains; ++n) {
		if (hooks.made[n])
			continue;
		nl_request one{};
		nlmsghdr *get = header(one, NFT_MSG_GETCHAIN, 0);
		mnl_attr_put_strz(get, NFTA_CHAIN_TABLE, side_of(s).name);
		mnl_attr_put_strz(get, NFTA_CHAIN_NAME, hook_chain(s, n).c_str());
		const int err = nl_query(sock, get, ignore, nullptr);
		if (err != ENOENT)
			return err != 0 ? err : EIO;
	}
	return hooks.chains > 0 ? 0 : ENOENT;
}

int table_exists(nl_socket &sock, side_id s)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETTABLE, 0);
	mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, side_of(s).name);
	return nl_query(sock, nlh, ignore, nullptr);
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
		rules.queue_rule = rules.flows_rule;
		return 0;
	}
	for (const std::uint64_t h : {rules.queue_rule, rules.flows_rule})
		if (h != 0 && rules.old_queue_rules < max_old_queue_rules)
			rules.old_queue_rule[rules.old_queue_rules++] = h;
	rules.queue_rule = 0;
	return 0;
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

namespace {

void take_device(const void *key, std::uint32_t key_len, const void *data, std::uint32_t data_len,
		 void *arg)
{
	std::uint32_t major = 0;
	std::uint32_t ifindex = 0;
	if (key_len != sizeof major || data_len != sizeof ifindex)
		return;
	std::memcpy(&major, key, sizeof major);
	std::memcpy(&ifindex, data, sizeof ifindex);
	const int d = slot_of_major(major >> 16);
	if (d >= 0 && minor_of(major) == 0)
		static_cast<std::uint32_t *>(arg)[d] = ifindex;
}

} // namespace

int mapped_devices(nl_socket &sock, side_id s, std::uint32_t (&ifindex)[queue_device_count])
{
	std::fill(std::begin(ifindex), std::end(ifindex), 0U);
	return dump_elements(sock, s, devices_map, take_device, ifindex);
}

int prefix_chain_rules(nl_socket &sock, side_id s, std::uint8_t prefix, prefix_rules &rules)
{
	rules = {};
	prefix_search search{prefix, rules};
	return dump_rules(sock, s, prefix_chain(prefix).c_str(), parse_prefix_rule, &search);
}

int set_exists(nl_socket &sock, side_id s, const char *set_name)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETSET, 0);
	mnl_attr_put_strz(nlh, NFTA_SET_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_SET_NAME, set_name);
	return nl_query(sock, nlh, ignore, nullptr);
}

int spans_stale(nl_socket &sock, side_id s, bool &stale)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETSET, 0);
	mnl_attr_put_strz(nlh, NFTA_SET_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_SET_NAME, spans_set);
	std::uint32_t key_len = 0;
	const int err = nl_query(sock, nlh, parse_set_key_len, &key_len);
	stale = err == 0 && key_len != sizeof(span_count);
	return err;
}

int queue_of(nl_socket &sock, side_id s, const limit_key &key, std::uint32_t &classid)
{
	const map_key k = key_bytes(key);
	classid = 0;
	return get_element(sock, s, queues_map(shape_of(key)).c_str(), k.bytes.data(), k.len,
			   {take_queue_data, &classid});
}

// Whether a span has its element `n`.
int has_span_element(nl_socket &sock, side_id s, const span_key &span, std::uint32_t n, bool &has)
{
	const span_count el{span, n};
	const int err = element_exists(sock, s, spans_set, &el, sizeof el);
	has = err == 0;
	return err == ENOENT ? 0 : err;
}

int span_count_of(nl_socket &sock, side_id s, const span_key &span, std::uint32_t &count)
{
	// The elements are 1 to the count: double past the last, then halve
	// the gap between the last found and the first missing.
	std::uint32_t found = 0;
	std::uint32_t missing = 1;
	bool has = false;
	int err = 0;
	while ((err = has_span_element(sock, s, span, missing, has)) == 0 && has &&
	       missing < 1U << 31) {
		found = missing;
		missing *= 2;
	}
	while (err == 0 && missing - found > 1) {
		const std::uint32_t mid = found + (missing - found) / 2;
		if ((err = has_span_element(sock, s, span, mid, has)) == 0)
			(has ? found : missing) = mid;
	}
	count = found;
	return err;
}

int class_taken(nl_socket &sock, side_id s, std::uint32_t classid)
{
	return element_exists(sock, s, classes_set, &classid, sizeof classid);
}

int element_exists(nl_socket &sock, side_id s, const char *set, const void *key, std::uint32_t len)
{
	int found = 0;
	return get_element(sock, s, set, key, len, {count_element, &found});
}

int shape_holds_others(side_id s, shape sh, bool &others)
{
	nl_request req{};
	nlmsghdr *nlh = elements_request(req, NLM_F_DUMP, s, queues_map(sh).c_str());
	int count = 0;
	element_walk walk{count_element, &count};
	const int err = nl_dump_first_page(NETLINK_NETFILTER, nlh, parse_elements, &walk);
	others = count > 1;
	return err;
}

int shapes_in_use(nl_socket &sock, side_id s, std::uint8_t (&ranks)[prefix_count])
{
	nl_request req{};
	nlmsghdr *nlh = header(req, NFT_MSG_GETSET, NLM_F_DUMP);
	mnl_attr_put_strz(nlh, NFTA_SET_TABLE, side_of(s).name);
	std::fill(std::begin(ranks), std::end(ranks), 0);
	return nl_query(sock, nlh, parse_set, &ranks);
}

int dump_elements(nl_socket &sock, side_id s, const char *set, element_fn each, void *arg)
{
	nl_request req{};
	nlmsghdr *nlh = elements_request(req, NLM_F_DUMP, s, set);
	element_walk walk{each, arg};
	return nl_query(sock, nlh, parse_elements, &walk);
}

int get_objects(nl_socket &sock, side_id s, const vec<limit_rec> &limits, policer_fn policer,
		counter_fn counter, void *arg)
{
	object_walk walk{policer, counter, arg};
	request_batch batch{sock, parse_object, &walk};
	for (int i = 0; i < limits.size() && batch.error() == 0; ++i) {
		const name n = object_name(limits[i].key);
		for (const int type : {NFT_OBJECT_LIMIT, NFT_OBJECT_COUNTER}) {
			if ((type == NFT_OBJECT_LIMIT ? policer == nullptr : counter == nullptr))
				continue;
			nlmsghdr *nlh = nftnl_nlmsg_build_hdr(batch.next(), NFT_MSG_GETOBJ,
							      NFPROTO_NETDEV, 0, 0);
			mnl_attr_put_strz(nlh, NFTA_OBJ_TABLE, side_of(s).name);
			mnl_attr_put_strz(nlh, NFTA_OBJ_NAME, n.c_str());
			mnl_attr_put_u32(nlh, NFTA_OBJ_TYPE,
					 htobe32(static_cast<std::uint32_t>(type)));
			batch.done(ENOENT);
		}
	}
	return batch.flush();
}

namespace {

// The class and the part a carry's name gives; false for another name.
bool carry_of_name(const char *text, std::uint32_t &leaf, bool &dropped)
{
	for (const bool d : {false, true}) {
		const name prefix = carry_name(0, d);
		const std::size_t len = std::strlen(prefix.c_str()) - 8;
		if (std::strncmp(text, prefix.c_str(), len) != 0 || std::strlen(text + len) != 8)
			continue;
		char *end = nullptr;
		const unsigned long id = std::strtoul(text + len, &end, 16);
		// Eight hex digits, which a class id always fills.
		if (end != text + len + 8)
			return false;
		leaf = static_cast<std::uint32_t>(id);
		dropped = d;
		return true;
	}
	return false;
}

// The carries read, and the next one whose drops may come.
struct carries_read {
	vec<carry_count> *out;
	int next;
};

int parse_carry(const nlmsghdr *nlh, void *data)
{
	auto &r = *static_cast<carries_read *>(data);
	object_view o{};
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_object_attr, &o);
	std::uint32_t leaf = 0;
	bool dropped = false;
	if (o.name == nullptr || o.type != NFT_OBJECT_COUNTER ||
	    !carry_of_name(o.name, leaf, dropped))
		return MNL_CB_OK;
	parse_object_values(nlh, o);
	vec<carry_count> &out = *r.out;
	if (!dropped) {
		out.push({leaf, o.values[1], o.values[0], 0});
		return MNL_CB_OK;
	}
	// The drops are asked for in the order the carries were found.
	while (r.next < out.size() && out[r.next].leaf != leaf)
		++r.next;
	if (r.next < out.size())
		out[r.next].drops = o.values[0];
	return MNL_CB_OK;
}

int ask_carries(nl_socket &sock, side_id s, const std::uint32_t *leaves, int count, bool dropped,
		carries_read &r)
{
	request_batch batch{sock, parse_carry, &r};
	for (int i = 0; i < count && batch.error() == 0; ++i) {
		const std::uint32_t leaf = dropped ? (*r.out)[i].leaf : leaves[i];
		nlmsghdr *nlh =
			nftnl_nlmsg_build_hdr(batch.next(), NFT_MSG_GETOBJ, NFPROTO_NETDEV, 0, 0);
		mnl_attr_put_strz(nlh, NFTA_OBJ_TABLE, side_of(s).name);
		mnl_attr_put_strz(nlh, NFTA_OBJ_NAME, carry_name(leaf, dropped).c_str());
		mnl_attr_put_u32(nlh, NFTA_OBJ_TYPE, htobe32(NFT_OBJECT_COUNTER));
		batch.done(ENOENT);
	}
	return batch.flush();
}

} // namespace

int get_carries(nl_socket &sock, side_id s, const std::uint32_t *leaves, int count,
		vec<carry_count> &out)
{
	out.clear();
	// A carry's two counters come and go together: each limit costs one
	// request, and only a limit that has a carry a second.
	carries_read r{&out, 0};
	if (const int err = ask_carries(sock, s, leaves, count, false, r))
		return err;
	if (out.failed())
		return ENOMEM;
	if (const int err = ask_carries(sock, s, nullptr, out.size(), true, r))
		return err;
	std::sort(out.begin(), out.end(),
		  [](const carry_count &a, const carry_count &b) { return a.leaf < b.leaf; });
	return 0;
}
