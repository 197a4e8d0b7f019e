// SPDX-License-Identifier: ISC
#include "facts.h"

#include "links.h"
#include "query.h"
#include "queue.h"
#include "tree.h"

#include <arpa/inet.h>
#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// How many minors along the key's sequence are taken on `d` before the
// first free one: usable_minor_count where none is free.  What the look
// saw, for the planner to choose the class from.
int probe_minors(nl_socket &nft, side_id s, const limit_key &key, queue_device d, int &taken)
{
	std::uint16_t m = first_minor(key);
	for (taken = 0; taken < usable_minor_count; ++taken, m = next_minor(m)) {
		const int err = class_taken(nft, s, classid(d, m));
		if (err == ENOENT)
			return 0;
		if (err != 0)
			return err;
	}
	return 0;
}

// Whether a limit on the side holds the new key: for each prefix length in
// use up to the key's own, a block set that has the key's block, then the
// queue entry of each shape that would hold it, joint limits' among them.
int held_by_another(nl_socket &nft, side_id s, const limit_key &key, const side_state &f,
		    bool &held)
{
	held = false;
	for (int q = key.mask; q >= 0 && !held; --q) {
		const std::uint8_t prefix = prefix_of(key.family, static_cast<std::uint8_t>(q));
		if (f.jump[prefix] == 0)
			continue;
		const limit_key cut = masked(key, static_cast<unsigned>(q));
		std::uint8_t block[16];
		const std::uint32_t len = addr_bytes(cut, block);
		int err = element_exists(nft, s, block_set(prefix).c_str(), block, len);
		if (err == ENOENT)
			continue;
		if (err != 0)
			return err;
		for (int rank = 0; rank < rank_count && !held; ++rank) {
			const shape sh = shape_of_rank(prefix, rank);
			const limit_key outer = key_in_shape(key, sh, s);
			if ((sh.proto && key.proto == 0) || (sh.port && key.port == 0) ||
			    !holds(outer, key))
				continue;
			std::uint32_t id = 0;
			err = queue_of(nft, s, outer, id);
			if (err != 0 && err != ENOENT)
				return err;
			held = err == 0;
		}
	}
	return 0;
}

// How many limits each span of the key counts.
int gather_spans(nl_socket &nft, side_id s, const limit_key &key, key_facts &k)
{
	if (const int err = spans_stale(nft, s, k.spans_stale); err != 0 || k.spans_stale)
		return err;
	limit_spans spans{};
	const int n = spans_of(key, spans);
	for (int i = 0; i < n; ++i) {
		const auto at = static_cast<std::size_t>(i);
		if (const int err = span_count_of(nft, s, spans[at], k.span_counts[at]))
			return err;
	}
	return 0;
}

// Whether a new limit may hold another on the side.  A host's limit of one protocol and port can
// hold only its twin of one direction, and only as an rw limit: one lookup says, so that a host's
// limits on several ports are set alone.  Any other limit may hold one only where a limit is
// counted in the span it falls in (a /32 in its own block, others in the longest span around them),
// which may say yes where no limit is held; the side is then rebuilt to no change.
int may_hold_another(nl_socket &nft, side_id s, const limit_key &key, const key_facts &k, bool &may)
{
	may = false;
	if (key.mask != family_bits(key.family) || key.proto == 0 || key.port == 0) {
		may = k.span_counts[static_cast<std::size_t>(
			      span_index_for(key.family, key.mask))] != 0;
		return 0;
	}
	if (key.direction != LIMIT_RW)
		return 0;
	limit_key twin = key;
	twin.direction = side_of(s).direction;
	std::uint32_t id = 0;
	const int err = queue_of(nft, s, twin, id);
	may = err == 0;
	return err == ENOENT ? 0 : err;
}

// Whether a limit's class sits alone at the top of its device: no limit
// holds it, and it holds none.
int stands_alone(nl_socket &rt, const side_state &f, std::uint32_t leaf, bool &alone)
{
	const std::uint32_t dev = f.device[static_cast<int>(device_of(leaf))];
	alone = true;
	if (dev == 0)
		return 0;
	std::uint32_t parent = 0;
	const int err = class_parent(rt, dev, leaf, parent);
	if (err == ENOENT)
		return 0;
	alone = parent == TC_H_ROOT || parent == classid(device_of(leaf), 0);
	return err;
}

// Whether a delete's class is the last of a device that a side makes
// only as its limits call for: a frames shard past the first.
int gather_last_on_device(nl_socket &rt, const side_state &f, key_facts &k)
{
	const queue_device d = device_of(k.leaf);
	const std::uint32_t dev = f.device[static_cast<int>(d)];
	if (!spread_only(d) || dev == 0 || k.whole)
		return 0;
	bool others = true;
	const int err = holds_other_class(rt, dev, major_of(d), k.leaf, others);
	k.last_on_device = !others;
	return err;
}

// What a delete needs beyond the key's own entries: whether its shape,
// prefix length and table hold more, and its device.
int gather_remains(nl_socket &nft, nl_socket &rt, side_id s, const limit_key &key,
		   const side_state &f, key_facts &k)
{
	if (const int err = gather_last_on_device(rt, f, k))
		return err;
	const shape sh = shape_of(key);
	if (const int err = shape_holds_others(nft, s, sh, k.others))
		return err;
	if (k.others)
		return 0;
	rank_set ranks[prefix_count];
	if (const int err = shapes_in_use(nft, s, ranks))
		return err;
	for (const rank_set r : ranks)
		k.prefixes_in_use += r != 0 ? 1 : 0;
	for (int r = 0; r < rank_count; ++r)
		k.shape_in_prefix[r] = (ranks[sh.prefix] >> r & 1U) != 0;
	prefix_rules rules{};
	if (const int err = prefix_chain_rules(nft, s, sh.prefix, rules))
		return err;
	std::memcpy(k.rules, rules.handles, sizeof k.rules);
	std::memcpy(k.rule_count, rules.count, sizeof k.rule_count);
	return 0;
}

void gather_devices(side_id s, const device_table &present, side_state &f)
{
	for (int d = 0; d < queue_device_count; ++d) {
		if (const device_entry *dev =
			    find_in(present, device_name(s, static_cast<queue_device>(d)))) {
			f.device[d] = dev->ifb ? dev->ifindex : 0;
			f.name_taken[d] = !dev->ifb;
			f.wanted[d] = dev->ifb;
			if (d == 0)
				f.mtu = dev->mtu;
		}
	}
	f.want_mtu = frame_mtu(present);
}

// The key's place in the table: its entry first, and when it is there, so
// are its shape's maps and its prefix length's chain.
int gather_entry(nl_socket &nft, side_id s, const limit_key &key, key_facts &k)
{
	const shape sh = shape_of(key);
	int err = queue_of(nft, s, key, k.leaf);
	if (err != 0 && err != ENOENT)
		return err;
	k.shape_made = k.prefix_made = k.leaf != 0;
	if (k.leaf != 0)
		return 0;
	err = set_exists(nft, s, queues_map(sh).c_str());
	k.shape_made = err == 0;
	if (err != 0 && err != ENOENT)
		return err;
	if (k.shape_made) {
		k.prefix_made = true;
		return 0;
	}
	err = set_exists(nft, s, block_set(sh.prefix).c_str());
	k.prefix_made = err == 0;
	return err == ENOENT ? 0 : err;
}

// What decides whether the side is brought whole (needs_whole, in the
// planner), read only as far as the decision needs; and for a set of a
// limit that stays alone, the FIFO its class has.
int gather_tree(nl_socket &nft, nl_socket &rt, side_id s, const limit_change &c, side_facts &sf)
{
	const side_state &f = sf.state;
	key_facts &k = sf.key;
	const bool set = !c.remove;
	// The side's state alone may decide it; then nothing more is read.
	if ((k.whole = needs_whole(f, k, c)))
		return 0;
	if (k.leaf != 0) {
		bool alone = true;
		if (const int err = stands_alone(rt, f, k.leaf, alone))
			return err;
		k.shared = !alone;
	} else if (set) {
		if (const int err = held_by_another(nft, s, c.key, f, k.held))
			return err;
		if (const int err = may_hold_another(nft, s, c.key, k, k.may_hold))
			return err;
	}
	k.whole = needs_whole(f, k, c);
	if (!set || k.leaf == 0 || k.whole)
		return 0;
	const std::uint32_t dev = f.device[static_cast<int>(device_of(k.leaf))];
	return dev != 0 ? leaf_qdisc(rt, dev, k.leaf, k.fifo, k.has_fifo) : 0;
}

// What a side holds whatever the key: its devices and their frame size,
// its hook chains and the main chain's rules; with `hooking`, the devices
// the hooks lack.
int gather_side_state(nl_socket &nft, side_id s, bool hooking, devices_found &found, side_state &f)
{
	f = {};
	const char *(&gap)[max_devices + 1] = found.missing[s];
	gather_devices(s, found.present, f);
	int err = side_hooks_of(nft, s, found.present, f.hooks, hooking ? &found.gone[s] : nullptr);
	if (err != 0 && err != ENOENT)
		return err;
	// The hooks' read asks the table's one reader when it finds no chain,
	// so that a side with its table costs no request more.
	f.table = err == 0;
	f.prefix_hook = f.hooks.prefix;
	// The devices the hooks lack, for a kernel whose hooks take device
	// names only; read now, while the device table marks the side's.
	gap[0] = nullptr;
	if (hooking && !f.prefix_hook && (err = missing_devices(found.present, f.hooks, gap)) != 0)
		return err;
	f.missing = gap;
	f.gone = hooking ? &found.gone[s] : nullptr;
	if (!f.table)
		return 0;
	base_rules base{};
	if ((err = main_chain_rules(nft, s, base)) != 0)
		return err;
	std::memcpy(f.jump, base.jump, sizeof f.jump);
	f.queue_rule = base.sending;
	std::memcpy(f.old_queue_rule, base.old_queue_rule, sizeof f.old_queue_rule);
	f.old_queue_rules = base.old_queue_rules;
	f.rebuilding = base.rebuilding;
	f.old_ipv4_rule = base.old_ipv4_rule;
	// A table an earlier build made has no devices map.
	if (f.queue_rule == 0)
		return 0;
	if ((err = mapped_devices(nft, s, f.mapped)) != 0)
		return err;
	if ((err = flowing_classes(nft, s, found.flowing[s])) != 0)
		return err;
	f.flowing = &found.flowing[s];
	// A shard the devices map lacks is one a stopped run left: it is kept
	// only where a change puts a class on it.
	for (int d = 0; d < queue_device_count; ++d)
		f.wanted[d] = f.mapped[d] != 0 ||
			      (f.wanted[d] && !spread_only(static_cast<queue_device>(d)));
	return 0;
}

int gather_key_facts(nl_socket &nft, nl_socket &rt, const limit_change &c, side_id s,
		     devices_found &found, side_facts &sf)
{
	const limit_key &key = c.key;
	const bool set = !c.remove;
	const std::int32_t bps = c.bps;
	side_state &f = sf.state;
	key_facts &k = sf.key;
	int err = gather_side_state(nft, s, set, found, f);
	if (err != 0)
		return err;
	if (!f.table)
		return 0;
	if ((err = gather_entry(nft, s, key, k)) != 0)
		return err;
	if ((set ? k.leaf == 0 : k.leaf != 0) && (err = gather_spans(nft, s, key, k)) != 0)
		return err;
	if ((err = gather_tree(nft, rt, s, c, sf)) != 0)
		return err;
	if (!set && k.leaf != 0) {
		// Whether the limit's carry is there to go with it.
		vec<carry_count> carry;
		if ((err = get_carries(nft, s, &k.leaf, 1, carry)) != 0)
			return err;
		k.carried = carry.size() > 0;
	}
	if (!set)
		return k.leaf != 0 ? gather_remains(nft, rt, s, key, f, k) : 0;
	if (k.leaf == 0 && !k.whole &&
	    (err = probe_minors(nft, s, key, single_device(bps, k), k.probed_taken)) != 0)
		return err;
	if (k.prefix_made && !k.shape_made) {
		prefix_rules rules{};
		if ((err = prefix_chain_rules(nft, s, shape_of(key).prefix, rules)) != 0)
			return err;
		std::memcpy(k.rules, rules.handles, sizeof k.rules);
		std::memcpy(k.rule_count, rules.count, sizeof k.rule_count);
	}
	return 0;
}

} // namespace

int gather_states(nl_socket &nft, nl_socket &rt, const bool (&hooking)[side_count],
		  devices_found &found, change_snapshot &snap)
{
	if (const int err = list_devices(rt, found.present))
		return err;
	for (const side_id s : {side_read, side_write})
		if (const int err =
			    gather_side_state(nft, s, hooking[s], found, snap.sides[s].state))
			return err;
	return 0;
}

int gather_layout(nl_socket &nft, side_id s, const limit_change *changes, int count, side_facts &sf,
		  vec<layout_rules> &rules_store)
{
	rules_store.clear();
	const side_state &f = sf.state;
	const side_snapshot &now = *sf.whole;
	side_layout &out = sf.layout;
	out = {};
	out.known = true;
	if (f.table)
		std::memcpy(out.ranks, now.ranks, sizeof out.ranks);
	int uses[prefix_count][rank_count]{};
	auto use = [&uses](const limit_rec &l, int by) {
		for (int n = 0; n <= l.also_count; ++n) {
			const shape sh = shape_of(prefix_key(l, n));
			uses[sh.prefix][rank_of(sh)] += by;
		}
	};
	for (const limit_rec &l : now.limits)
		use(l, 1);
	// The side's limits are in key order.
	auto by_key = [](const limit_rec &l, const limit_key &k) { return l.key < k; };
	for (int i = 0; i < count; ++i) {
		const limit_change &c = changes[i];
		const limit_rec *it =
			std::lower_bound(now.limits.begin(), now.limits.end(), c.key, by_key);
		const bool there = it != now.limits.end() && it->key == c.key;
		const limit_rec asked{c.key, 0, 0, c.also, c.also_count};
		// A joint limit's removal that names other prefixes removes
		// nothing (classes.h).
		if (there && !change_names(c, *it))
			continue;
		if (there && c.key.joint && !c.remove) {
			// A joint limit's prefixes as the change gives them.
			use(*it, -1);
			use(asked, 1);
		} else if (there != !c.remove) {
			use(c.remove ? *it : asked, c.remove ? -1 : 1);
		}
	}
	for (int p = 0; p < prefix_count; ++p) {
		for (int r = 0; r < rank_count; ++r)
			if (uses[p][r] > 0)
				out.want[p] = static_cast<rank_set>(out.want[p] | 1U << r);
		const bool comes = (out.want[p] & ~out.ranks[p]) != 0 && f.jump[p] != 0;
		const bool goes = (out.ranks[p] & ~out.want[p]) != 0;
		if (!comes && !goes)
			continue;
		prefix_rules rules{};
		if (const int err = prefix_chain_rules(nft, s, static_cast<std::uint8_t>(p), rules))
			return err;
		layout_rules got{};
		got.prefix = static_cast<std::uint8_t>(p);
		std::memcpy(got.handles, rules.handles, sizeof got.handles);
		std::memcpy(got.count, rules.count, sizeof got.count);
		if (!rules_store.push(got))
			return ENOMEM;
	}
	out.rules = rules_store.begin();
	out.rules_count = rules_store.size();
	return 0;
}

int missing_devices(const device_table &present, const side_hooks &hooks,
		    const char *(&names)[max_devices + 1])
{
	if (present.count > present.kept)
		return EFBIG;
	int n = 0;
	for (int i = 0; i < present.kept; ++i)
		if (!present.devices[i].ifb && !present.devices[i].hooked)
			names[n++] = present.devices[i].name;
	names[n] = nullptr;
	int room = 0;
	for (int c = 0; c < max_hook_chains; ++c)
		room += hook_room(hooks, c);
	return n > room ? EFBIG : 0;
}

int gather_owned(nl_socket &nft, nl_socket &rt, devices_found &found, change_snapshot &snap)
{
	if (const int err = list_devices(rt, found.present))
		return err;
	for (const side_id s : {side_read, side_write}) {
		side_state &f = snap.sides[s].state;
		f = {};
		gather_devices(s, found.present, f);
		if (const int err = table_exists(nft, s, f.table))
			return err;
	}
	return 0;
}

int gather_facts(nl_socket &nft, nl_socket &rt, const limit_change &c, devices_found &found,
		 change_snapshot &snap)
{
	if (const int err = list_devices(rt, found.present))
		return err;
	for (const side_id s : {side_read, side_write}) {
		snap.sides[s] = {};
		if (!takes_side(c.key.direction, s))
			continue;
		if (const int err = gather_key_facts(nft, rt, c, s, found, snap.sides[s]))
			return err;
	}
	return 0;
}
