// SPDX-License-Identifier: ISC
#include "flows.h"

#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <numeric>

namespace {

// Free usable minors of the parent's device for its children, by rising
// minor, from a point after the parent's own so that two parents given at
// once rarely look at the same ones.
int free_minors(const vec<class_entry> &classes, std::uint32_t parent, flow_queues &out)
{
	minor_set used{};
	for (const class_entry &c : classes)
		if ((c.id >> 16) == (parent >> 16))
			add_minor(used, minor_of(c.id));
	// Each from the one before on, by the one search for a free class id.
	std::uint16_t m = minor_of(parent);
	for (std::uint32_t &child : out.children) {
		m = take_free_minor(used, next_minor(m));
		if (m == 0)
			return ENOSPC;
		child = (parent & 0xffff0000U) | m;
	}
	std::sort(std::begin(out.children), std::end(out.children));
	return 0;
}

// The classes of the device `id` is on, as the side's flow facts hold them.
const vec<class_entry> &classes_of(const side_tc &tc, std::uint32_t id)
{
	return tc.classes[static_cast<int>(device_of(id))];
}

// The FIFO a leaf's traffic queues in, and each of its flow queues': sized
// as the planner sizes every leaf's, by leaf_params_of for the least
// ceiling of the class and those above it, which are the limits that hold
// it.
leaf_params fifo_for(const vec<class_entry> &classes, const class_entry &leaf)
{
	std::uint32_t rate = leaf.params.ceil;
	const class_entry *at = &leaf;
	// A limit a prefix length at most, each an inner and a leaf class: a
	// longer chain is one the kernel cannot hold.
	for (int depth = 0; at != nullptr && depth < 2 * prefix_count; ++depth) {
		rate = std::min(rate, at->params.ceil);
		at = at->parent == TC_H_ROOT ? nullptr : find_class(classes, at->parent);
	}
	const auto bps = static_cast<std::int32_t>(std::min<std::uint32_t>(rate, INT32_MAX));
	return leaf_params_of(bps, device_of(leaf.id));
}

// The carry the side's flow facts hold for `leaf`; leaf 0 for none.
carry_count carry_of(const flow_facts &ff, std::uint32_t leaf)
{
	if (ff.carries == nullptr)
		return {};
	const carry_count *k =
		std::find_if(ff.carries->begin(), ff.carries->end(),
			     [leaf](const carry_count &c) { return c.leaf == leaf; });
	return k != ff.carries->end() ? *k : carry_count{};
}

int give(const flow_ask &a, const side_state &f, const flow_facts &ff, side_changes &c)
{
	const vec<class_entry> &classes = classes_of(*ff.tc, a.parent);
	const class_entry *parent = find_class(classes, a.parent);
	vec<std::uint32_t> now;
	if (const int err = children_of(classes, a.parent, now))
		return err;
	if (parent == nullptr || now.size() > 0 || has_flow_queues(f, a.parent))
		return 0;
	flow_queues q{a.parent, {}, flow_queue_count, a.by_host};
	if (const int err = free_minors(classes, a.parent, q))
		return err;
	const leaf_params fifo = fifo_for(classes, *parent);
	// The filter's child, the highest, first.
	const std::uint32_t catcher = q.children[flow_queue_count - 1];
	bool ok = c.before_table.push({link_change_op::put_catch, a.parent, catcher, {}, {}});
	const class_params child = flow_params_of(parent->params);
	for (int i = flow_queue_count - 1; i >= 0; --i) {
		ok = ok && c.before_table.push(
				   {link_change_op::put_class, q.children[i], a.parent, child, {}});
		ok = ok &&
		     c.before_table.push({link_change_op::put_leaf, q.children[i], 0, {}, fifo});
	}
	return ok && c.flows_add.push(q) ? 0 : ENOMEM;
}

int take_back(const flow_ask &a, const side_state &f, const flow_facts &ff, side_changes &c)
{
	const vec<class_entry> &classes = classes_of(*ff.tc, a.parent);
	vec<std::uint32_t> now;
	if (const int err = children_of(classes, a.parent, now))
		return err;
	const bool named = has_flow_queues(f, a.parent);
	if (now.size() == 0 && !named)
		return 0;
	bool ok = true;
	if (named) {
		// The classes set names the children the kernel holds; a class
		// that lost some to another hand frees only those it has.
		flow_queues q{a.parent, {}, std::min(now.size(), flow_queue_count), false};
		std::copy(now.begin(), now.begin() + q.count, q.children);
		ok = c.flows_del.push(q);
	}
	// What the children dropped goes with them: the parent's carry keeps
	// it.  What they sent HTB counted in the parent's own too.
	const carry_count had = carry_of(ff, a.parent);
	carry_count folded = had;
	folded.leaf = a.parent;
	for (const std::uint32_t id : now)
		if (const class_entry *e = find_class(classes, id))
			folded.drops += e->stats.drops;
	if (folded.drops != had.drops)
		ok = ok && c.carries.push({had.leaf, folded});
	for (const std::uint32_t id : now)
		ok = ok && c.after_table.push({link_change_op::remove_class, id, 0, {}, {}});
	// One the kernel lacks is taken out of the table alone.
	if (const class_entry *parent = find_class(classes, a.parent))
		ok = ok && c.after_table.push({link_change_op::put_leaf,
					       a.parent,
					       0,
					       {},
					       fifo_for(classes, *parent)});
	c.mark_in_batch = true;
	return ok ? 0 : ENOMEM;
}

} // namespace

int plan_flows(const flow_ask *asks, int count, const change_snapshot &snap, plan &out)
{
	for (int i = 0; i < count; ++i) {
		const flow_ask &a = asks[i];
		const side_facts &sf = snap.sides[a.side];
		side_changes &c = out.sides[a.side];
		if (!sf.state.table)
			continue;
		if (sf.flows.tc == nullptr)
			return EINVAL;
		if (const int err = a.give ? give(a, sf.state, sf.flows, c)
					   : take_back(a, sf.state, sf.flows, c))
			return err;
		// A side marked already stays marked: the next change brings
		// it whole.
		c.rebuilds = sf.state.rebuilding == 0 &&
			     (c.before_table.size() > 0 || c.after_table.size() > 0);
	}
	return 0;
}

int choose_flows(side_id s, const side_facts &sf, const vec<watched_class> &seen,
		 vec<flow_ask> &asks, vec<watched_class> &next, flow_pass &done)
{
	next.clear();
	const side_state &f = sf.state;
	if (!f.table || f.rebuilding != 0 || f.flowing == nullptr || sf.flows.tc == nullptr)
		return 0;
	const side_tc &tc = *sf.flows.tc;
	// Idle: sent nothing since the pass before, and holds nothing.
	const int before = asks.size();
	vec<std::uint32_t> kids;
	for (const std::uint32_t id : *f.flowing) {
		const vec<class_entry> &classes = classes_of(tc, id);
		const class_entry *parent = find_class(classes, id);
		if (parent == nullptr)
			continue;
		if (const int err = children_of(classes, id, kids))
			return err;
		const std::uint32_t held =
			std::accumulate(kids.begin(), kids.end(), std::uint32_t{0},
					[&classes](std::uint32_t sum, std::uint32_t k) {
						const class_entry *e = find_class(classes, k);
						return sum + (e != nullptr ? e->stats.qlen : 0);
					});
		watched_class w{id, parent->stats.bytes, 0};
		for (const watched_class &o : seen)
			if (o.id == id && o.bytes == w.bytes && held == 0)
				w.idle = o.idle + 1;
		if (w.idle >= idle_passes)
			asks.push({s, id, false, false});
		else
			next.push(w);
	}
	const int taken = asks.size() - before;
	// Busy: the busiest leaves, as many as the budget and a pass allow.
	vec<busy_leaf> busy;
	if (const int err = busy_leaves(f, tc, busy))
		return err;
	const int room = std::min(flow_budget - (f.flowing->size() - taken), gives_per_pass);
	for (int i = 0; i < busy.size() && i < room; ++i) {
		const std::uint32_t id = tc.classes[busy[i].device][busy[i].index].id;
		const bool by_host =
			sf.flows.blocks != nullptr &&
			std::binary_search(sf.flows.blocks->begin(), sf.flows.blocks->end(), id);
		asks.push({s, id, true, by_host});
	}
	if (asks.failed() || next.failed())
		return ENOMEM;
	done.taken += taken;
	done.given += asks.size() - before - taken;
	return 0;
}
