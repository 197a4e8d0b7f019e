// SPDX-License-Identifier: ISC
// The side's table, and the hook chains that send a packet into its main
// chain: built, and their hooks read back.
#include "nft_parts.h"
#include "query.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// After every other chain on the hook: a packet sent into an IFB device is
// not seen by the hooks again, so the chains of other owners see it first.
constexpr std::int32_t hook_priority = INT_MAX;

// The side's table, made or deleted; false where it could not be
// allocated, which fails the batch.
bool put_table(nl_batch &batch, side_id s, std::uint16_t type, std::uint16_t flags)
{
	table_ptr t{nftnl_table_alloc()};
	if (!t) {
		batch.fail();
		return false;
	}
	nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, side_of(s).name);
	nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_NETDEV);
	nftnl_table_nlmsg_build_payload(add_msg(batch, type, flags), t.get());
	batch.done();
	return true;
}

// The hook of a hook chain, written by hand: libnftnl knows device names
// only, not the prefix that covers every device.  `count` device names
// from `devices`, or with null the empty prefix, which covers every device.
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

} // namespace

void add_table(nl_batch &batch, side_id s, device_list devices)
{
	if (!put_table(batch, s, NFT_MSG_NEWTABLE, NLM_F_CREATE))
		return;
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

void delete_table(nl_batch &batch, side_id s)
{
	put_table(batch, s, NFT_MSG_DELTABLE, 0);
}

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
	nlmsghdr *nlh = ask_header(req, NFT_MSG_GETCHAIN, NLM_F_DUMP);
	mnl_attr_put_strz(nlh, NFTA_CHAIN_TABLE, side_of(s).name);
	hook_walk walk{s, present, hooks, gone, 0, false};
	if (const int err = nl_query(sock, nlh, parse_chain, &walk))
		return err;
	// A chain too big for a page is left out of a dump without a word,
	// and the dump ends there: each number up to one past the last
	// chain seen is asked for alone, so that such a chain fails the read
	// (the kernel's answer, EPERM) instead of being taken for absent.
	// A dump without chains is all a side without a table gives: whether
	// the table is there is asked of its one reader, in place of the get
	// of the first chain.
	if (hooks.chains == 0) {
		bool table = false;
		if (const int err = table_exists(sock, s, table); err != 0 || !table)
			return err != 0 ? err : ENOENT;
	}
	for (int n = 0; n <= hooks.chains && n < max_hook_chains; ++n) {
		if (hooks.made[n])
			continue;
		nl_request one{};
		nlmsghdr *get = ask_header(one, NFT_MSG_GETCHAIN, 0);
		mnl_attr_put_strz(get, NFTA_CHAIN_TABLE, side_of(s).name);
		mnl_attr_put_strz(get, NFTA_CHAIN_NAME, hook_chain(s, n).c_str());
		const int err = nl_query(sock, get, ignore_answer, nullptr);
		if (err != ENOENT)
			return err != 0 ? err : EIO;
	}
	return hooks.chains > 0 ? 0 : ENOENT;
}

int table_exists(nl_socket &sock, side_id s, bool &there)
{
	nl_request req{};
	nlmsghdr *nlh = ask_header(req, NFT_MSG_GETTABLE, 0);
	mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, side_of(s).name);
	const int err = nl_query(sock, nlh, ignore_answer, nullptr);
	there = err == 0;
	return err == ENOENT ? 0 : err;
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
