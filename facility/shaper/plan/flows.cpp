// SPDX-License-Identifier: ISC
#include "flows.h"

#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>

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
	std::uint16_t m = minor_of(parent);
	int found = 0;
	for (int tries = 0; tries < usable_minor_count && found < flow_queue_count; ++tries) {
		m = next_minor(m);
		if (!has_minor(used, m))
			out.children[found++] = (parent & 0xffff0000U) | m;
	}
	if (found < flow_queue_count)
		return ENOSPC;
	std::sort(std::begin(out.children), std::end(out.children));
	return 0;
}

int give(const flow_ask &a, const side_state &f, side_changes &c)
{
	const class_entry *parent = find_class(*a.classes, a.parent);
	vec<std::uint32_t> now;
	if (const int err = children_of(*a.classes, a.parent, now))
		return err;
	if (parent == nullptr || now.size() > 0 || has_flow_queues(f, a.parent))
		return 0;
	flow_queues q{a.parent, {}, flow_queue_count, a.by_host};
	if (const int err = free_minors(*a.classes, a.parent, q))
		return err;
	// The filter's child, the highest, first.
	const std::uint32_t catcher = q.children[flow_queue_count - 1];
	bool ok = c.before_table.push({link_change_op::put_catch, a.parent, catcher, {}, {}});
	const class_params child = flow_params_of(a.params);
	for (int i = flow_queue_count - 1; i >= 0; --i) {
		ok = ok && c.before_table.push(
				   {link_change_op::put_class, q.children[i], a.parent, child, {}});
		ok = ok &&
		     c.before_table.push({link_change_op::put_leaf, q.children[i], 0, {}, a.fifo});
	}
	return ok && c.flows_add.push(q) ? 0 : ENOMEM;
}

int take_back(const flow_ask &a, const side_state &f, side_changes &c)
{
	vec<std::uint32_t> now;
	if (const int err = children_of(*a.classes, a.parent, now))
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
	carry_count folded = a.carry;
	folded.leaf = a.parent;
	for (const std::uint32_t id : now)
		if (const class_entry *e = find_class(*a.classes, id))
			folded.drops += e->stats.drops;
	if (folded.drops != a.carry.drops)
		ok = ok && c.carries.push({a.carry.leaf, folded});
	for (const std::uint32_t id : now)
		ok = ok && c.after_table.push({link_change_op::remove_class, id, 0, {}, {}});
	if (find_class(*a.classes, a.parent) != nullptr)
		ok = ok && c.after_table.push({link_change_op::put_leaf, a.parent, 0, {}, a.fifo});
	c.mark_in_batch = true;
	return ok ? 0 : ENOMEM;
}

} // namespace

bool has_flow_queues(const side_state &f, std::uint32_t id)
{
	return f.flowing != nullptr &&
	       std::find(f.flowing->begin(), f.flowing->end(), id) != f.flowing->end();
}

int plan_flows(const flow_ask *asks, int count, const change_snapshot &snap, plan &out)
{
	for (int i = 0; i < count; ++i) {
		const flow_ask &a = asks[i];
		const side_state &f = snap.sides[a.side].state;
		side_changes &c = out.sides[a.side];
		if (!f.table || a.classes == nullptr)
			continue;
		if (const int err = a.give ? give(a, f, c) : take_back(a, f, c))
			return err;
		// A side marked already stays marked: the next change brings
		// it whole.
		c.rebuilds = f.rebuilding == 0 &&
			     (c.before_table.size() > 0 || c.after_table.size() > 0);
	}
	return 0;
}
