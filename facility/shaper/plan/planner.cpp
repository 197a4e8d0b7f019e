// SPDX-License-Identifier: ISC
#include "planner.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace {

struct builder {
	plan &p;
	bool overflow = false; // a link step past max_link_steps
	bool failed = false;   // the batch's steps could not be had
	// The shape the steps that follow are for.
	std::uint8_t prefix = 0;
	std::uint8_t rank = 0;

	void link(link_step *steps, int &count, const link_step &st)
	{
		if (count == max_link_steps) {
			overflow = true;
			return;
		}
		steps[count++] = st;
	}
	void before(link_op op, side_id s, queue_device d)
	{
		link(p.before, p.before_count, {op, s, d});
	}
	void after(link_op op, side_id s, queue_device d)
	{
		link(p.after, p.after_count, {op, s, d});
	}
	void nft(nft_op op, side_id s, std::uint64_t handle = 0, std::uint32_t id = 0)
	{
		if (!p.batch.push({op, s, handle, id, prefix, rank}))
			failed = true;
	}
};

// Where a new prefix length's jump goes: before the jump of the next
// shorter prefix length in use, else before the first queue rule, so that
// longer prefixes are met first and the queue rules stay last.  0 appends
// it.
std::uint64_t jump_position(const side_state &f, std::uint8_t prefix, std::uint64_t queue_rule)
{
	for (int p = prefix - 1; p >= 0; --p)
		if (f.jump[p] != 0)
			return f.jump[p];
	return queue_rule;
}

// Where a new shape's rules go in their prefix chain: before the rules of
// the next less specific shape in use.  0 appends them.
std::uint64_t shape_position(const key_facts &k, int rank)
{
	for (int r = rank + 1; r < rank_count; ++r)
		if (k.rule_count[r] > 0)
			return k.rules[r][0];
	return 0;
}

// Whether the plan sees to a device of the side: one the side has or is
// to have, or one its classes are to be on.
bool wants(const side_state &f, const side_changes &c, int d)
{
	if (!spread_only(static_cast<queue_device>(d)))
		return true;
	if (c.empties[d])
		return false;
	// A side brought whole keeps the shards its classes are on, no more.
	return c.uses[d] || (!c.rebuilds && f.wanted[d]);
}

// A shard the devices map lacks is what a stopped run left, perhaps half
// made, and holds no class: it goes, and is made anew where it is wanted.
bool left_over(const side_state &f, int d)
{
	return f.device[d] != 0 && f.queue_rule != 0 && f.mapped[d] == 0 &&
	       spread_only(static_cast<queue_device>(d));
}

// A side's devices and table, first in a plan that makes the side.
// Devices without a table are what a stopped run left: nothing sends into
// them, so they are made anew.
void begin_new_side(side_id s, const side_state &f, const side_changes &c, builder &b)
{
	for (int d = 0; d < queue_device_count; ++d) {
		const auto dev = static_cast<queue_device>(d);
		if (f.device[d] != 0)
			b.before(link_op::remove_device, s, dev);
		if (wants(f, c, d))
			b.before(link_op::make_device, s, dev);
	}
	b.nft(nft_op::add_table, s);
}

// The rule that sends into a new side's devices, last in its chain, and
// each device's entry in the devices map.
void end_new_side(side_id s, const side_state &f, const side_changes &c, builder &b)
{
	b.nft(nft_op::add_queue_rule, s);
	for (int d = 0; d < queue_device_count; ++d)
		if (wants(f, c, d))
			b.nft(nft_op::map_device, s, 0, static_cast<std::uint32_t>(d));
}

void plan_new_side(side_id s, const side_state &f, const side_changes &c, builder &b)
{
	begin_new_side(s, f, c, b);
	b.nft(nft_op::add_prefix, s);
	b.nft(nft_op::add_shape, s);
	end_new_side(s, f, c, b);
}

// The devices made whole: a device that went is made again, and an
// earlier build's rules that sent into them go.  Limits whose classes went
// with a device pass unqueued until the side is rebuilt or they are set
// again.  Returns the handle of the queue rule when it stays, for new
// jumps to go before.
std::uint64_t repair_devices(side_id s, const side_state &f, const side_changes &c, builder &b)
{
	for (int d = 0; d < queue_device_count; ++d) {
		const auto dev = static_cast<queue_device>(d);
		const bool leftover = left_over(f, d) && wants(f, c, d);
		if (leftover)
			b.before(link_op::remove_device, s, dev);
		if ((f.device[d] == 0 || leftover) && wants(f, c, d))
			b.before(link_op::make_device, s, dev);
	}
	for (int i = 0; i < f.old_queue_rules; ++i)
		b.nft(nft_op::delete_rule, s, f.old_queue_rule[i]);
	// Frames larger than the segmenter passes would be dropped.
	for (int d = 0; d < queue_device_count; ++d)
		if (is_frames(static_cast<queue_device>(d)) && f.device[d] != 0 &&
		    f.mtu != f.want_mtu)
			b.before(link_op::set_frame_size, s, static_cast<queue_device>(d));
	return f.queue_rule;
}

// A table an earlier build made passes all but IPv4 before its jumps,
// which read an IPv4 address whatever the packet: brought to this build's
// rules by any change that mends the side, before it can hold an IPv6
// limit, each rule replaced in place.  The jumps the change takes away
// (`l`, where known) go as they are.  After the change's new jumps, which
// may go before one of these.
void renew_family_rules(side_id s, const side_state &f, const side_layout *l, builder &b)
{
	if (f.old_ipv4_rule == 0)
		return;
	const std::uint8_t was = b.prefix;
	b.nft(nft_op::renew_ip_rules, s, f.old_ipv4_rule);
	for (int p = 0; p < prefix_count; ++p) {
		if (f.jump[p] == 0 || (l != nullptr && l->known && l->want[p] == 0))
			continue;
		b.prefix = static_cast<std::uint8_t>(p);
		b.nft(nft_op::renew_jump, s, f.jump[p]);
	}
	b.prefix = was;
}

// Where the hooks name devices: the names of devices gone dropped, so
// that the chains hold the devices present and no more, then the devices
// that appeared since the hooks were made added, in the room that leaves.
void add_missing_devices(side_id s, const side_state &f, builder &b)
{
	if (f.prefix_hook)
		return;
	if (f.gone != nullptr && f.gone->size() > 0)
		b.nft(nft_op::drop_devices, s);
	if (f.missing != nullptr && *f.missing != nullptr)
		b.nft(nft_op::add_devices, s);
}

// The queue rule where the table lacks it, and each device's entry in the
// devices map where it names no device or another ifindex than the
// device's, which a device made again has.
void plan_queue_rules(side_id s, const side_state &f, const side_changes &c, builder &b)
{
	if (f.queue_rule == 0)
		b.nft(nft_op::add_queue_rule, s);
	for (int d = 0; d < queue_device_count; ++d) {
		if (!wants(f, c, d))
			continue;
		const bool stale = f.device[d] == 0 || f.mapped[d] != f.device[d];
		if (stale && f.mapped[d] != 0)
			b.nft(nft_op::unmap_device, s, 0, static_cast<std::uint32_t>(d));
		if (stale)
			b.nft(nft_op::map_device, s, 0, static_cast<std::uint32_t>(d));
	}
}

// Whether a device of another kind holds an IFB device's name.
bool name_taken(const side_state &f)
{
	return std::any_of(std::begin(f.name_taken), std::end(f.name_taken),
			   [](bool taken) { return taken; });
}

// The structure a set needs beside the limit's own entries: the side made,
// or mended, and the key's prefix length and shape where they lack.
void plan_set(const limit_key &key, side_id s, const side_state &f, const key_facts &k,
	      const side_changes &c, builder &b)
{
	if (!f.table) {
		plan_new_side(s, f, c, b);
		return;
	}
	const std::uint64_t queue_rule = repair_devices(s, f, c, b);
	add_missing_devices(s, f, b);
	const shape sh = shape_of(key);
	if (!k.prefix_made)
		b.nft(nft_op::add_prefix, s, jump_position(f, sh.prefix, queue_rule));
	if (!k.shape_made)
		b.nft(nft_op::add_shape, s, k.prefix_made ? shape_position(k, rank_of(sh)) : 0);
	renew_family_rules(s, f, nullptr, b);
	plan_queue_rules(s, f, c, b);
}

// A shard a change leaves with no class goes: its entry in the devices
// map with the table's change, which sends no packet there any more, then
// the device, with the classes it held.
void retire_device(side_id s, const side_state &f, int d, builder &b)
{
	if (f.mapped[d] != 0)
		b.nft(nft_op::unmap_device, s, 0, static_cast<std::uint32_t>(d));
	if (f.device[d] != 0 && !f.name_taken[d])
		b.after(link_op::remove_device, s, static_cast<queue_device>(d));
}

// The shards a change leaves with no class: those a side brought whole no
// longer uses, the one a delete takes the last class of, and those a
// stopped run left that no class is put on.
void retire_unused(side_id s, const side_state &f, const side_changes &c, builder &b)
{
	for (int d = 0; d < queue_device_count; ++d)
		if (!wants(f, c, d) && (left_over(f, d) || c.empties[d] ||
					(c.rebuilds && (f.device[d] != 0 || f.mapped[d] != 0))))
			retire_device(s, f, d, b);
}

void plan_device_removals(side_id s, const side_state &f, builder &b)
{
	for (int d = 0; d < queue_device_count; ++d)
		if (f.device[d] != 0 && !f.name_taken[d])
			b.after(link_op::remove_device, s, static_cast<queue_device>(d));
}

// What a delete takes away beside the limit's own entries, after them:
// with the side's last limit the table, then the devices with every class
// on them; with a shape's last its maps and rules, with a prefix length's
// its jump, chain and set.  ENOENT when the side holds no limit for the
// key.
int plan_delete(const limit_key &key, side_id s, const side_state &f, const key_facts &k,
		builder &b)
{
	if (!f.table) {
		plan_device_removals(s, f, b);
		return ENOENT;
	}
	if (k.leaf == 0)
		return ENOENT;
	const shape sh = shape_of(key);
	const int rank = rank_of(sh);
	int shapes_left = 0;
	for (int r = 0; r < rank_count; ++r)
		shapes_left += k.shape_in_prefix[r] && r != rank ? 1 : 0;
	if (!k.others && shapes_left == 0 && k.prefixes_in_use <= 1) {
		b.nft(nft_op::delete_table, s);
		plan_device_removals(s, f, b);
		return 0;
	}
	if (k.others)
		return 0;
	for (int i = 0; i < k.rule_count[rank]; ++i)
		b.nft(nft_op::delete_prefix_rule, s, k.rules[rank][i]);
	b.nft(nft_op::delete_shape, s);
	if (shapes_left == 0) {
		b.nft(nft_op::delete_rule, s, f.jump[sh.prefix]);
		b.nft(nft_op::delete_prefix, s);
	}
	return 0;
}

} // namespace

namespace {

bool has_rank(rank_set ranks, int r)
{
	return (ranks >> r & 1U) != 0;
}

// Where a new shape's rules go in a prefix chain that is there: before
// the rules of the next less specific shape that keeps them.  0 appends.
std::uint64_t layout_position(const side_layout &l, int prefix, int rank)
{
	const layout_rules *rules = rules_of(l, prefix);
	for (int r = rank + 1; rules != nullptr && r < rank_count; ++r)
		if (rules->count[r] > 0)
			return rules->handles[r][0];
	return 0;
}

// New prefix lengths and shapes, longest prefix first and the more
// specific shape first, each before what it is to precede.
void add_structure(side_id s, const side_state &f, const side_layout &l, std::uint64_t queue_rule,
		   builder &b)
{
	for (int p = prefix_count - 1; p >= 0; --p) {
		b.prefix = static_cast<std::uint8_t>(p);
		const bool made = f.jump[p] == 0 && l.want[p] != 0;
		if (made)
			b.nft(nft_op::add_prefix, s,
			      f.table ? jump_position(f, b.prefix, queue_rule) : 0);
		for (int r = 0; r < rank_count; ++r) {
			if (!has_rank(l.want[p], r) || (!made && has_rank(l.ranks[p], r)))
				continue;
			b.rank = static_cast<std::uint8_t>(r);
			b.nft(nft_op::add_shape, s, made ? 0 : layout_position(l, p, r));
		}
	}
}

// Shapes no limit uses once the change is made, and prefix lengths left
// with none: their rules first, then their maps and chains.
void remove_structure(side_id s, const side_state &f, const side_layout &l, builder &b)
{
	for (int p = 0; p < prefix_count; ++p) {
		b.prefix = static_cast<std::uint8_t>(p);
		for (int r = 0; r < rank_count; ++r) {
			if (!has_rank(l.ranks[p], r) || has_rank(l.want[p], r))
				continue;
			b.rank = static_cast<std::uint8_t>(r);
			const layout_rules *rules = rules_of(l, p);
			for (int i = 0; rules != nullptr && i < rules->count[r]; ++i)
				b.nft(nft_op::delete_prefix_rule, s, rules->handles[r][i]);
			b.nft(nft_op::delete_shape, s);
		}
		if (l.want[p] == 0 && f.jump[p] != 0) {
			b.nft(nft_op::delete_rule, s, f.jump[p]);
			b.nft(nft_op::delete_prefix, s);
		}
	}
}

bool keeps_limits(const side_layout &l)
{
	return std::any_of(std::begin(l.want), std::end(l.want), [](rank_set r) { return r != 0; });
}

// A change of many limits, or of none, on the sides of `sides`: each side
// with a table gets its upkeep; where its layout is known, the structure
// comes too: the shapes it wants made and those it no longer does taken
// away, with the prefix lengths' chains; a new side's table and devices
// made, and the table and devices of a side that keeps no limit taken
// away.
int plan_many(const change_ask &ask, const change_snapshot &snap, builder &b)
{
	int late[side_count]{};
	for (const side_id s : {side_read, side_write}) {
		const side_state &f = snap.sides[s].state;
		const side_layout &l = snap.sides[s].layout;
		const side_changes &c = b.p.sides[s];
		if (!ask.sides[s].asked || (!f.table && (!l.known || !keeps_limits(l))))
			continue;
		if (name_taken(f))
			return EEXIST;
		if (l.known && !keeps_limits(l)) {
			late[s] = 1;
			continue;
		}
		if (!f.table) {
			begin_new_side(s, f, c, b);
			add_structure(s, f, l, 0, b);
			end_new_side(s, f, c, b);
			continue;
		}
		const std::uint64_t queue_rule = repair_devices(s, f, c, b);
		add_missing_devices(s, f, b);
		if (l.known)
			add_structure(s, f, l, queue_rule, b);
		renew_family_rules(s, f, &l, b);
		plan_queue_rules(s, f, c, b);
		retire_unused(s, f, c, b);
		late[s] = l.known ? 2 : 0;
	}
	b.p.late_from = b.p.batch.size();
	for (const side_id s : {side_read, side_write}) {
		if (late[s] == 1) {
			// A side that keeps no limit: its table goes, then its
			// devices with every class.
			b.nft(nft_op::delete_table, s);
			plan_device_removals(s, snap.sides[s].state, b);
		} else if (late[s] == 2) {
			remove_structure(s, snap.sides[s].state, snap.sides[s].layout, b);
		}
	}
	return 0;
}

int plan_flush(const change_snapshot &snap, builder &b)
{
	for (const side_id s : {side_read, side_write}) {
		if (snap.sides[s].state.table)
			b.nft(nft_op::delete_table, s);
		plan_device_removals(s, snap.sides[s].state, b);
	}
	b.p.late_from = b.p.batch.size();
	return 0;
}

// A set or delete of one key.  A delete is ENOENT only when no side held
// the limit.
int plan_one(const change_ask &ask, const change_snapshot &snap, builder &b)
{
	const limit_change &c = ask.one;
	const shape sh = shape_of(c.key);
	b.prefix = sh.prefix;
	b.rank = static_cast<std::uint8_t>(rank_of(sh));
	int sides = 0;
	int missing = 0;
	for (const side_id s : {side_read, side_write}) {
		if (!takes_side(c.key.direction, s))
			continue;
		++sides;
		const side_state &f = snap.sides[s].state;
		if (c.remove)
			missing += plan_delete(c.key, s, f, snap.sides[s].key, b) == ENOENT;
		else
			plan_set(c.key, s, f, snap.sides[s].key, b.p.sides[s], b);
		if (f.table && !deletes_table(b.p, s))
			retire_unused(s, f, b.p.sides[s], b);
	}
	// A set's structure all comes before its entries, a delete's after.
	b.p.late_from = c.remove ? 0 : b.p.batch.size();
	b.p.result = missing == sides ? ENOENT : 0;
	return 0;
}

// Each side's classes, entries and elements: brought whole for a side
// read whole, else the key's alone.
int plan_classes(const change_ask &ask, const change_snapshot &snap, plan &out)
{
	for (const side_id s : {side_read, side_write}) {
		side_changes &c = out.sides[s];
		if (ask.kind == change_kind::one) {
			if (!takes_side(ask.one.key.direction, s))
				continue;
			if (!ask.one.remove && name_taken(snap.sides[s].state))
				return EEXIST;
			const int err = snap.sides[s].whole != nullptr
						? plan_side(*snap.sides[s].whole, &ask.one, 1, c)
						: plan_key_classes(snap.sides[s].state,
								   snap.sides[s].key, ask.one, c);
			if (err != 0)
				return err;
		} else if (snap.sides[s].whole != nullptr) {
			if (const int err = plan_side(*snap.sides[s].whole, ask.sides[s].changes,
						      ask.sides[s].count, c))
				return err;
		}
	}
	return 0;
}

// Where a side's classes and mark go (side_order).  Every side's classes
// before the table run first: the table names no class that is not there
// yet, so no packet it sends to a limit finds none and passes unqueued.  A
// side without a table yet makes them on its new devices, which nothing
// sends into until the table comes.  A side not brought whole has no mark
// to put; a new limit's class it made is taken away again if the table is
// refused.  A side marked already, by a run that stopped, keeps that mark
// until its classes are done; a new one needs none.  One with a table gets
// the mark alone where it has classes to make first; a change whose
// classes after the table still take packets (flow queues taken back)
// puts it in the batch, so that a run stopped after the batch leaves the
// side to be brought whole.
side_order order_of(const side_state &f, const side_changes &c)
{
	side_order o{};
	if (!c.rebuilds) {
		o.undo_on_refusal = c.made_first;
		return o;
	}
	const bool unmarked = f.rebuilding == 0;
	o.mark_alone = f.table && unmarked && c.before_table.size() > 0;
	// A new side's classes are whole before its table: a run stopped
	// after the table has anything left to do only if classes follow.
	o.mark_in_batch = unmarked && ((!f.table && c.after_table.size() > 0) || c.mark_in_batch);
	o.undo_on_refusal = f.table;
	o.unmark = !unmarked || o.mark_alone || o.mark_in_batch;
	o.mark = f.rebuilding;
	return o;
}

} // namespace

// The monitor's pass: each side's choice of flow queues to give and take
// back, planned.
int plan_flow_pass(const change_ask &ask, const change_snapshot &snap, plan &out)
{
	vec<flow_ask> asks;
	const vec<watched_class> none;
	for (const side_id s : {side_read, side_write}) {
		const vec<watched_class> &seen = ask.memory != nullptr ? ask.memory->seen[s] : none;
		if (const int err = choose_flows(s, snap.sides[s], seen, asks,
						 out.remembered.seen[s], out.flows_done))
			return err;
	}
	return plan_flows(asks.begin(), asks.size(), snap, out);
}

// The classes with flow queues that a change of one or many touches: the
// key's class on each side, or every one of a side brought whole, whose
// classes must be leaves as the planner takes them.
int flows_in_the_way(const change_ask &ask, const change_snapshot &snap, vec<flow_ask> &out)
{
	if (ask.kind == change_kind::flows || ask.kind == change_kind::flush || ask.check)
		return 0;
	for (const side_id s : {side_read, side_write}) {
		const side_facts &sf = snap.sides[s];
		const vec<std::uint32_t> *flowing = sf.state.flowing;
		if (!sf.state.table || flowing == nullptr)
			continue;
		if (sf.whole != nullptr)
			for (const std::uint32_t id : *flowing)
				out.push({s, id, false, false});
		else if (ask.kind == change_kind::one && takes_side(ask.one.key.direction, s) &&
			 has_flow_queues(sf.state, sf.key.leaf))
			out.push({s, sf.key.leaf, false, false});
	}
	return out.failed() ? ENOMEM : 0;
}

// Whether a change of the kind plans its limits' classes: a flush takes
// them away with their devices, and the flow queues' step plans its own.
bool plans_classes(change_kind k)
{
	switch (k) {
	case change_kind::one:
	case change_kind::many:
	case change_kind::upkeep: return true;
	case change_kind::flush:
	case change_kind::flows: return false;
	}
	return false;
}

// The change asked for, once nothing is in its way.
int plan_asked(const change_ask &ask, const change_snapshot &snap, plan &out)
{
	if (plans_classes(ask.kind))
		if (const int err = plan_classes(ask, snap, out))
			return err;
	builder b{out};
	int err = 0;
	switch (ask.kind) {
	case change_kind::one: err = plan_one(ask, snap, b); break;
	case change_kind::many:
	case change_kind::upkeep: err = plan_many(ask, snap, b); break;
	case change_kind::flush: err = plan_flush(snap, b); break;
	case change_kind::flows: err = plan_flow_pass(ask, snap, out); break;
	}
	if (err != 0)
		return err;
	if (b.failed)
		return ENOMEM;
	if (b.overflow)
		return E2BIG;
	// A side whose table goes loses its classes with its devices.
	for (const side_id s : {side_read, side_write})
		if (deletes_table(out, s))
			out.sides[s] = {};
	return 0;
}

int plan_change(const change_ask &ask, const change_snapshot &snap, plan &out)
{
	// The link steps are counted, not cleared.
	out.before_count = out.late_from = out.after_count = out.result = 0;
	out.batch.clear();
	out.sides[side_read] = {};
	out.sides[side_write] = {};
	out.prefix_hooks = ask.prefix_hooks;
	out.flows_done = {};
	for (vec<watched_class> &seen : out.remembered.seen)
		seen.clear();
	// Flow queues in the way of the change go back first, a plan of their
	// own; the change is planned once the kernel holds what that leaves.
	vec<flow_ask> back;
	if (const int err = flows_in_the_way(ask, snap, back))
		return err;
	out.again = back.size() > 0;
	if (const int err = out.again ? plan_flows(back.begin(), back.size(), snap, out)
				      : plan_asked(ask, snap, out))
		return err;
	order_plan(snap, out);
	return 0;
}

void order_plan(const change_snapshot &snap, plan &out)
{
	for (const side_id s : {side_read, side_write})
		out.order[s] = order_of(snap.sides[s].state, out.sides[s]);
}

int replace_changes(const vec<limit_rec> &now, const vec<limit_change> *asked,
		    vec<limit_change> &out)
{
	const auto by_key = [](const limit_change &a, const limit_change &b) {
		return a.key < b.key;
	};
	out.clear();
	if (asked != nullptr && !out.append(*asked))
		return ENOMEM;
	const int count = out.size();
	std::sort(out.begin(), out.end(), by_key);
	for (const limit_rec &l : now) {
		const limit_change removal{l.key, 0, true, l.also, l.also_count};
		if (!std::binary_search(out.begin(), out.begin() + count, removal, by_key))
			out.push(removal);
	}
	if (out.failed())
		return ENOMEM;
	std::rotate(out.begin(), out.begin() + count, out.end());
	return 0;
}

bool deletes_table(const plan &p, side_id s)
{
	return std::any_of(p.batch.begin(), p.batch.end(), [s](const nft_step &st) {
		return st.op == nft_op::delete_table && st.side == s;
	});
}

bool makes_table(const plan &p)
{
	return std::any_of(p.batch.begin(), p.batch.end(),
			   [](const nft_step &st) { return st.op == nft_op::add_table; });
}
