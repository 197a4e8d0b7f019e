// SPDX-License-Identifier: ISC
#include "flow_watch.h"

#include "change.h"
#include "facts.h"
#include "flows.h"
#include "links.h"
#include "query.h"
#include "side_read.h"

#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <numeric>

namespace {

// Each device's classes, by slot, as one pass or take-back read them.
struct side_classes {
	vec<class_entry> device[queue_device_count];
	bool read[queue_device_count];
};

// The classes of the device in slot `d`, dumped once whatever asks again.
int read_classes(nl_socket &rt, const side_state &f, int d, side_classes &c)
{
	if (c.read[d])
		return 0;
	c.read[d] = true;
	return f.device[d] == 0 ? 0 : dump_classes(rt, f.device[d], c.device[d]);
}

// The FIFO a leaf's traffic queues in, sized by leaf_params_of for the
// least ceiling of the class and those above it, as the kernel holds
// them.  That is the planner's rate for a leaf but where a limit is
// 1 B/s: HTB's least ceiling stands for a limit of 0 too, so such a leaf
// gets the empty byte FIFO of a limit of 0 here, where the planner gives
// it a packet FIFO.
leaf_params fifo_for(const vec<class_entry> &classes, const class_entry &leaf)
{
	std::uint32_t rate = leaf.params.ceil;
	const class_entry *at = &leaf;
	for (int depth = 0; at != nullptr && depth < 16; ++depth) {
		rate = std::min(rate, at->params.ceil);
		at = at->parent == TC_H_ROOT ? nullptr : find_class(classes, at->parent);
	}
	// A limit of 0 has the least rate HTB takes as its ceiling.
	const std::int32_t bps =
		rate <= 1 ? 0 : static_cast<std::int32_t>(std::min<std::uint32_t>(rate, INT32_MAX));
	return leaf_params_of(bps, device_of(leaf.id));
}

flow_ask ask_for(side_id s, const vec<class_entry> &classes, const class_entry &c, bool give)
{
	return {s, c.id, give, c.params, fifo_for(classes, c), &classes, false, {}};
}

int run_asks(nl_socket &nft, nl_socket &rt, vec<flow_ask> &asks)
{
	if (asks.failed())
		return ENOMEM;
	if (asks.size() == 0)
		return 0;
	// A taking back folds what the children dropped into the parent's
	// carry: the one there now is read.
	vec<carry_count> carry;
	for (flow_ask &a : asks) {
		if (a.give)
			continue;
		if (const int err = get_carries(nft, a.side, &a.parent, 1, carry))
			return err;
		a.carry = carry.size() > 0 ? carry[0] : carry_count{};
	}
	change_request req{};
	req.kind = change_kind::flows;
	req.flows = asks.begin();
	req.flow_count = asks.size();
	return run_change(nft, rt, req);
}

// The side's classes with flow queues that have sent and held nothing for
// `idle_passes` passes, remembered in `seen` from pass to pass.
void idle_ones(side_id s, const side_state &f, const side_classes &c, vec<watched_class> &seen,
	       vec<flow_ask> &asks)
{
	vec<watched_class> next;
	vec<std::uint32_t> kids;
	for (const std::uint32_t id : *f.flowing) {
		const vec<class_entry> &classes = c.device[static_cast<int>(device_of(id))];
		const class_entry *parent = find_class(classes, id);
		if (parent == nullptr || children_of(classes, id, kids) != 0)
			continue;
		const std::uint32_t held =
			std::accumulate(kids.begin(), kids.end(), std::uint32_t{0},
					[&](std::uint32_t sum, std::uint32_t k) {
						const class_entry *e = find_class(classes, k);
						return sum + (e != nullptr ? e->stats.qlen : 0);
					});
		watched_class w{id, parent->stats.bytes, 0};
		for (const watched_class &o : seen)
			if (o.id == id && o.bytes == w.bytes && held == 0)
				w.idle = o.idle + 1;
		if (w.idle >= idle_passes)
			asks.push(ask_for(s, classes, *parent, false));
		else
			next.push(w);
	}
	seen.clear();
	seen.append(next);
}

// The side's busiest leaves without flow queues, as many as the budget and
// a pass allow; a block's leaf gives each host its queue.  The blocks'
// classes are read only for a pass that gives.
int busy_ones(nl_socket &nft, side_id s, const side_state &f, const side_classes &c, int taken,
	      vec<flow_ask> &asks)
{
	const int room = std::min(flow_budget - (f.flowing->size() - taken), gives_per_pass);
	// Busy leaves, by device slot and place in its classes.
	struct leaf_at {
		int device;
		int index;
		std::uint32_t qlen;
	};
	vec<leaf_at> busy;
	for (int d = 0; d < queue_device_count; ++d) {
		const vec<class_entry> &classes = c.device[d];
		// A leaf: no class has it as its parent.
		minor_set parents{};
		for (const class_entry &e : classes)
			if (e.parent != TC_H_ROOT && (e.parent >> 16) == (e.id >> 16))
				add_minor(parents, minor_of(e.parent));
		for (int i = 0; i < classes.size(); ++i) {
			const class_entry &e = classes[i];
			if (e.stats.qlen >= busy_packets && !has_minor(parents, minor_of(e.id)) &&
			    !has_flow_queues(f, e.parent))
				busy.push({d, i, e.stats.qlen});
		}
	}
	std::sort(busy.begin(), busy.end(),
		  [](const leaf_at &a, const leaf_at &b) { return a.qlen > b.qlen; });
	vec<std::uint32_t> blocks;
	if (busy.size() > 0 && room > 0)
		if (const int err = block_classes(nft, s, blocks))
			return err;
	for (int i = 0; i < busy.size() && i < room; ++i) {
		const vec<class_entry> &classes = c.device[busy[i].device];
		flow_ask a = ask_for(s, classes, classes[busy[i].index], true);
		a.by_host = std::binary_search(blocks.begin(), blocks.end(), a.parent);
		asks.push(a);
	}
	return 0;
}

} // namespace

int tend_flows(nl_socket &nft, nl_socket &rt, flow_watch &w, flow_pass &done)
{
	done = {};
	// Filled by the gathering, as a change's are.
	devices_found found;
	change_snapshot snap{};
	const bool hooking[side_count]{};
	if (const int err = gather_states(nft, rt, hooking, found, snap))
		return err;
	side_classes classes[side_count]{};
	vec<flow_ask> asks;
	for (const side_id s : {side_read, side_write}) {
		const side_state &f = snap.sides[s].state;
		if (!f.table || f.rebuilding != 0 || f.flowing == nullptr) {
			w.seen[s].clear();
			continue;
		}
		for (int d = 0; d < queue_device_count; ++d)
			if (const int err = read_classes(rt, f, d, classes[s]))
				return err;
		const int before = asks.size();
		idle_ones(s, f, classes[s], w.seen[s], asks);
		done.taken += asks.size() - before;
		const int mid = asks.size();
		if (const int err = busy_ones(nft, s, f, classes[s], mid - before, asks))
			return err;
		done.given += asks.size() - mid;
	}
	return run_asks(nft, rt, asks);
}

int take_back_flows(nl_socket &nft, nl_socket &rt, const change_snapshot &snap,
		    const vec<std::uint32_t> (&parents)[side_count])
{
	side_classes classes[side_count]{};
	vec<flow_ask> asks;
	for (const side_id s : {side_read, side_write}) {
		const side_state &f = snap.sides[s].state;
		for (const std::uint32_t id : parents[s]) {
			const int d = static_cast<int>(device_of(id));
			if (const int err = read_classes(rt, f, d, classes[s]))
				return err;
			const vec<class_entry> &on = classes[s].device[d];
			// One the kernel lacks is taken out of the table alone.
			const class_entry *c = find_class(on, id);
			asks.push(c != nullptr ? ask_for(s, on, *c, false)
					       : flow_ask{s, id, false, {}, {}, &on, false, {}});
		}
	}
	return run_asks(nft, rt, asks);
}
