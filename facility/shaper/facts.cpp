// SPDX-License-Identifier: ISC
#include "facts.h"

#include "links.h"
#include "query.h"
#include "queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The devices of the namespace, listed once a request.
device_table devices;

// A hook that names devices covers those present when it was made: the
// devices present now that it lacks, null-terminated, bar IFB devices,
// whose traffic the shaper leaves alone.
struct device_gap {
	hooked_devices hooked;
	const char *names[max_devices + 1];
};
device_gap gaps[side_count];

bool hooked(const hooked_devices &h, const char *name)
{
	for (int i = 0; i < h.count; ++i)
		if (std::strcmp(h.storage[i], name) == 0)
			return true;
	return false;
}

// More devices than a hook takes fail as the kernel would fail them.
int find_missing(device_gap &gap)
{
	if (devices.count > devices.kept)
		return EFBIG;
	int n = 0;
	for (int i = 0; i < devices.kept; ++i) {
		const char *name = devices.devices[i].name;
		if (!devices.devices[i].ifb && !hooked(gap.hooked, name))
			gap.names[n++] = name;
	}
	gap.names[n] = nullptr;
	return 0;
}

// The first free class along the key's probe sequence, or 0.
int find_free_minor(nl_socket &nft, side_id s, const limit_key &key, std::uint16_t &free)
{
	std::uint16_t m = first_minor(key);
	for (int probes = 0; probes < usable_minor_count; ++probes, m = next_minor(m)) {
		const int err = class_taken(nft, s, classid(m));
		if (err == ENOENT) {
			free = m;
			return 0;
		}
		if (err != 0)
			return err;
	}
	free = 0;
	return 0;
}

// What a delete needs beyond the key's own entries: whether its shape,
// prefix length and table hold more.
int gather_remains(nl_socket &nft, side_id s, const limit_key &key, side_facts &f)
{
	const shape sh = shape_of(key);
	if (const int err = shape_holds_others(s, sh, f.others))
		return err;
	if (f.others)
		return 0;
	std::uint8_t ranks[33];
	if (const int err = shapes_in_use(nft, s, ranks))
		return err;
	for (int p = 0; p <= 32; ++p)
		f.prefixes += ranks[p] != 0 ? 1 : 0;
	for (int r = 0; r < rank_count; ++r)
		f.shapes[r] = (ranks[sh.prefix] >> r & 1U) != 0;
	prefix_rules rules{};
	if (const int err = prefix_chain_rules(nft, s, sh.prefix, rules))
		return err;
	std::memcpy(f.rules, rules.handles, sizeof f.rules);
	std::memcpy(f.rule_count, rules.count, sizeof f.rule_count);
	return 0;
}

int gather_side(nl_socket &nft, const limit_key &key, bool set, side_id s, side_facts &f)
{
	f = {};
	device_gap &gap = gaps[s];
	int err = base_chain_hook(nft, s, gap.hooked);
	if (err != 0 && err != ENOENT)
		return err;
	f.table = err == 0;
	f.prefix_hook = gap.hooked.prefix;
	if (const device_entry *dev = find_in(devices, side_of(s).name)) {
		f.device = dev->ifindex;
		f.device_not_ifb = !dev->ifb;
	}
	if (!f.table) {
		f.free_minor = first_minor(key);
		// For a kernel whose hooks take device names only.
		if (set && (err = find_missing(gap)) != 0)
			return err;
		f.missing = gap.names;
		return 0;
	}
	base_rules base{};
	if ((err = base_chain_rules(nft, s, base)) != 0)
		return err;
	std::memcpy(f.jump, base.jump, sizeof f.jump);
	f.queue_rule = base.queue_rule;
	f.queue_target = base.queue_target;

	// The key's entry first: when it is there, so are its shape's maps and
	// its prefix length's chain, and a replace asks nothing more.
	const shape sh = shape_of(key);
	std::uint32_t id = 0;
	err = queue_of(nft, s, key, id);
	if (err != 0 && err != ENOENT)
		return err;
	f.minor = static_cast<std::uint16_t>(id & 0xffffU);
	f.shape = f.prefix = f.minor != 0;
	if (f.minor == 0) {
		err = set_exists(nft, s, queues_map(sh).c_str());
		f.shape = err == 0;
		if (err != 0 && err != ENOENT)
			return err;
	}
	if (!f.shape) {
		err = set_exists(nft, s, block_set(sh.prefix).c_str());
		f.prefix = err == 0;
		if (err != 0 && err != ENOENT)
			return err;
	} else {
		f.prefix = true;
	}
	if (!set)
		return f.minor != 0 ? gather_remains(nft, s, key, f) : 0;
	if (f.minor == 0 && (err = find_free_minor(nft, s, key, f.free_minor)) != 0)
		return err;
	if (f.prefix && !f.shape) {
		prefix_rules rules{};
		if ((err = prefix_chain_rules(nft, s, sh.prefix, rules)) != 0)
			return err;
		std::memcpy(f.rules, rules.handles, sizeof f.rules);
		std::memcpy(f.rule_count, rules.count, sizeof f.rule_count);
	}
	if (!f.prefix_hook) {
		if ((err = find_missing(gap)) != 0)
			return err;
		f.missing = gap.names;
	}
	return 0;
}

} // namespace

int gather_facts(nl_socket &nft, nl_socket &rt, const limit_key &key, bool set,
		 side_facts (&facts)[side_count])
{
	if (const int err = list_devices(rt, devices))
		return err;
	for (const side_id s : {side_read, side_write}) {
		facts[s] = {};
		if (!takes_side(key, s))
			continue;
		if (const int err = gather_side(nft, key, set, s, facts[s]))
			return err;
	}
	return 0;
}
