// SPDX-License-Identifier: ISC
#include "manage.h"

#include "change.h"
#include "executor.h"
#include "facts.h"
#include "layout.h"
#include "links.h"
#include "query.h"
#include "side_read.h"

#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace {

using side_devices = std::uint32_t[queue_device_count];

// The side's IFB devices among those `present`; 0 for one not there.
void side_devices_now(const device_table &present, side_id s, side_devices &dev)
{
	for (int d = 0; d < queue_device_count; ++d) {
		const device_entry *e =
			find_in(present, device_name(s, static_cast<queue_device>(d)));
		dev[d] = e != nullptr && e->ifb ? e->ifindex : 0;
	}
}

bool by_key(const listed_limit &a, const listed_limit &b)
{
	return a.key < b.key;
}

template <typename T, typename Id> const T *find_by(const vec<T> &v, Id T::*field, Id id)
{
	const T *it = std::lower_bound(v.begin(), v.end(), id,
				       [field](const T &e, Id want) { return e.*field < want; });
	return it != v.end() && (*it).*field == id ? it : nullptr;
}

// --- counters

struct side_counts {
	vec<class_entry> classes;   // by id
	vec<qdisc_entry> fifos;     // by parent
	vec<class_entry> by_parent; // those below another class, by parent
	vec<carry_count> carries;   // by class
};

void sort_counts(const side_snapshot &snap, side_counts &c)
{
	for (int d = 0; d < queue_device_count; ++d) {
		c.classes.append(snap.tc.classes[d]);
		c.fifos.append(snap.tc.qdiscs[d]);
	}
	std::sort(c.classes.begin(), c.classes.end(),
		  [](const class_entry &a, const class_entry &b) { return a.id < b.id; });
	std::sort(c.fifos.begin(), c.fifos.end(),
		  [](const qdisc_entry &a, const qdisc_entry &b) { return a.parent < b.parent; });
	for (const class_entry &e : c.classes)
		if (e.parent != TC_H_ROOT)
			c.by_parent.push(e);
	std::sort(c.by_parent.begin(), c.by_parent.end(),
		  [](const class_entry &a, const class_entry &b) { return a.parent < b.parent; });
	c.carries.append(snap.carries);
}

// What a leaf's flow queues, the classes below it, drop and hold.  What
// they send, HTB counts in the leaf's own class too.
void add_flow_queues(const side_counts &c, std::uint32_t leaf, limit_stats &st)
{
	const class_entry *first = std::lower_bound(
		c.by_parent.begin(), c.by_parent.end(), leaf,
		[](const class_entry &e, std::uint32_t id) { return e.parent < id; });
	for (const class_entry *e = first; e != c.by_parent.end() && e->parent == leaf; ++e) {
		++st.flow_queues;
		if (e->stats.qlen > 0)
			++st.busy_flows;
		st.dropped_packets += e->stats.drops;
		if (const qdisc_entry *q = find_by(c.fifos, &qdisc_entry::parent, e->id))
			st.queued_bytes += q->stats.backlog;
	}
}

// A limit's own queue: what its leaf class sent and dropped, with the
// carry of what classes gone counted, and what its FIFO holds.  The drops
// are the class's, which HTB counts as its FIFO refuses a packet: they
// outlive the FIFO, which a class given flow queues loses.
limit_stats leaf_stats(const side_counts &c, std::uint32_t leaf)
{
	limit_stats st{};
	if (const class_entry *cl = find_by(c.classes, &class_entry::id, leaf)) {
		st.passed_bytes = cl->stats.bytes;
		st.passed_packets = cl->stats.packets;
		st.dropped_packets = cl->stats.drops;
	}
	if (const carry_count *k = find_by(c.carries, &carry_count::leaf, leaf)) {
		st.passed_bytes += k->bytes;
		st.passed_packets += k->packets;
		st.dropped_packets += k->drops;
	}
	if (const qdisc_entry *q = find_by(c.fifos, &qdisc_entry::parent, leaf))
		st.queued_bytes = q->stats.backlog;
	add_flow_queues(c, leaf, st);
	return st;
}

void add_stats(limit_stats &to, const limit_stats &from)
{
	to.passed_bytes += from.passed_bytes;
	to.passed_packets += from.passed_packets;
	to.dropped_packets += from.dropped_packets;
	to.policed_bytes += from.policed_bytes;
	to.queued_bytes += from.queued_bytes;
	to.flow_queues += from.flow_queues;
	to.busy_flows += from.busy_flows;
	// One wait, not two: a packet takes one direction.
	to.delay_us = std::max(to.delay_us, from.delay_us);
}

// The wait behind `queued` bytes at `bps`; none at a rate of 0, whose
// queue holds nothing.
std::uint64_t delay_of(std::uint64_t queued, std::int32_t bps)
{
	return bps > 0 ? queued * 1000000 / static_cast<std::uint64_t>(bps) : 0;
}

// What each limit's policer dropped.
void add_policed(const vec<policed_count> &policed, vec<listed_limit> &limits)
{
	for (const policed_count &p : policed) {
		const listed_limit want{p.key, 0, {}, {}};
		listed_limit *it = std::lower_bound(limits.begin(), limits.end(), want, by_key);
		if (it != limits.end() && it->key == p.key) {
			for (limit_stats *st : {&it->stats, &it->own}) {
				st->dropped_packets += p.packets;
				st->policed_bytes += p.bytes;
			}
		}
	}
}

// A limit holds the traffic of the limits below it in its tree, so what
// they counted is its too.
int count_side(const side_snapshot &snap, vec<listed_limit> &out)
{
	side_counts c;
	sort_counts(snap, c);
	vec<tree_node> nodes;
	vec<int> order;
	if (const int err = build_tree(snap.limits, nodes, order))
		return err;
	vec<listed_limit> side;
	for (const limit_rec &l : snap.limits)
		side.push({l.key, l.bps, {}, {}, l.also, l.also_count});
	if (c.classes.failed() || c.fifos.failed() || c.by_parent.failed() || c.carries.failed() ||
	    side.failed())
		return ENOMEM;
	for (int i = 0; i < snap.limits.size(); ++i) {
		const limit_stats own = leaf_stats(c, snap.limits[i].leaf);
		side[i].own = own;
		for (int a = i; a >= 0; a = nodes[a].parent)
			add_stats(side[a].stats, own);
	}
	// What a limit holds leaves at its rate, the backlog of the limits
	// below it counted in: they borrow from it.
	for (listed_limit &l : side) {
		l.own.delay_us = delay_of(l.own.queued_bytes, l.bps);
		l.stats.delay_us = delay_of(l.stats.queued_bytes, l.bps);
	}
	std::sort(side.begin(), side.end(), by_key);
	add_policed(snap.policed, side);
	return out.append(side) ? 0 : ENOMEM;
}

// Keys in order, an rw limit's two sides made one.
void merge_sides(vec<listed_limit> &out)
{
	std::sort(out.begin(), out.end(), by_key);
	int kept = 0;
	for (int i = 0; i < out.size(); ++i) {
		if (kept > 0 && out[kept - 1].key == out[i].key) {
			add_stats(out[kept - 1].stats, out[i].stats);
			add_stats(out[kept - 1].own, out[i].own);
		} else
			out[kept++] = out[i];
	}
	while (out.size() > kept)
		out.pop();
}

} // namespace

namespace {

// What a side's HTB roots sent on unqueued.
std::uint64_t unqueued_of(const side_tc &tc)
{
	std::uint64_t n = 0;
	for (const vec<qdisc_entry> &qdiscs : tc.qdiscs)
		n = std::accumulate(
			qdiscs.begin(), qdiscs.end(), n,
			[](std::uint64_t sum, const qdisc_entry &q) { return sum + q.direct; });
	return n;
}

int read_limits_once(nl_socket &nft, nl_socket &rt, bool stats, vec<listed_limit> &out,
		     vec<limit_key> &also, std::uint64_t *unqueued)
{
	out.clear();
	also.clear();
	// The namespace's devices, too many for the stack of a preloaded run.
	vec<device_table> present;
	if (!present.resize_zeroed(1))
		return ENOMEM;
	if (const int err = list_devices(rt, present[0]))
		return err;
	side_snapshot snap[side_count];
	bool table[side_count]{};
	for (const side_id s : {side_read, side_write}) {
		if (const int err = table_exists(nft, s, table[s]))
			return err;
		const side_devices none{};
		if (table[s])
			if (const int err = read_side(nft, rt, s, none, snap[s], false))
				return err;
	}
	side_tc *tc[side_count]{};
	int count = 0;
	for (const side_id s : {side_read, side_write}) {
		if (!stats || !table[s])
			continue;
		side_devices_now(present[0], s, snap[s].tc.device);
		tc[count++] = &snap[s].tc;
	}
	if (const int err = read_tc(rt, tc, count))
		return err;
	if (unqueued != nullptr)
		for (const side_id s : {side_read, side_write})
			unqueued[s] = stats && table[s] ? unqueued_of(snap[s].tc) : 0;
	for (const side_id s : {side_read, side_write}) {
		if (!table[s])
			continue;
		if (const int err = count_side(snap[s], out))
			return err;
	}
	merge_sides(out);
	// The joint limits' prefixes, out of the snapshots, which go.
	vec<int> at;
	const bool copied = std::all_of(out.begin(), out.end(), [&](const listed_limit &l) {
		return at.push(also.size()) && also.append(l.also, l.also + l.also_count);
	});
	if (!copied)
		return ENOMEM;
	for (int i = 0; i < out.size(); ++i)
		if (out[i].also_count > 0)
			out[i].also = also.begin() + at[i];
	return 0;
}

} // namespace

int read_limits(nl_socket &nft, nl_socket &rt, bool stats, vec<listed_limit> &out,
		vec<limit_key> &also, std::uint64_t *unqueued)
{
	// A dump that another's commit interrupted is read again, whole.
	int err = EINTR;
	for (int attempt = 0; attempt < max_commit_attempts && err == EINTR; ++attempt)
		err = read_limits_once(nft, rt, stats, out, also, unqueued);
	return err;
}

int flush_limits(nl_socket &nft, nl_socket &rt)
{
	change_request req{};
	req.kind = change_kind::flush;
	return run_change(nft, rt, req);
}

int refresh_hooks(nl_socket &nft, nl_socket &rt)
{
	change_request req{};
	req.kind = change_kind::upkeep;
	return run_change(nft, rt, req);
}

// --- restore

namespace {

// Of two entries with one key, the later; the rest in key order.
int latest_of_each(limit_entry *entries, int count)
{
	vec<int> order;
	vec<limit_entry> kept;
	for (int i = 0; i < count; ++i)
		if (!order.push(i))
			return -1;
	std::sort(order.begin(), order.end(), [entries](int a, int b) {
		const limit_key &x = entries[a].key;
		const limit_key &y = entries[b].key;
		return x == y ? a < b : x < y;
	});
	for (int i = 0; i < count; ++i) {
		const limit_entry &e = entries[order[i]];
		if ((i + 1 == count || !(entries[order[i + 1]].key == e.key)) && !kept.push(e))
			return -1;
	}
	for (int i = 0; i < kept.size(); ++i)
		entries[i] = kept[i];
	return kept.size();
}

bool key_less(const limit_entry &a, const limit_entry &b)
{
	return a.key < b.key;
}

// The limits the sides held, one entry a key, in key order, the joint
// limits' other prefixes into `also`: an rw limit is on both.
bool entries_of(const installed_limits &was, vec<limit_entry> &out, vec<limit_key> &also)
{
	out.clear();
	also.clear();
	auto take = [&](const limit_rec &l) {
		out.push({l.key, l.bps, also.size(), l.also_count});
		also.append(l.also, l.also + l.also_count);
	};
	for (const limit_rec &l : was.limits[side_read])
		take(l);
	for (const limit_rec &l : was.limits[side_write])
		if (!takes_side(l.key.direction, side_read))
			take(l);
	std::sort(out.begin(), out.end(), key_less);
	return !out.failed() && !also.failed();
}

// A reload: the limits to install (one a key), and how.
struct reload_ask {
	const limit_entry *entries;
	int count;
	const limit_key *also; // the joint limits' other prefixes
	bool replace;          // the installed limits `entries` lack go too
	installed_limits *was; // unless null, gets what was installed before
	bool check;            // planned only
	bool remove;           // the entries go, without `replace`
};

// Brings the installed limits to the entries: new limits and new rates
// are set, and with `replace` the installed limits the entries lack go,
// all in one transaction with the shapes, prefix lengths and tables they
// make or leave empty.  A limit both hold keeps its class and counters,
// and is never without its policer or queue on the way.
int reload(nl_socket &nft, nl_socket &rt, const reload_ask &ask)
{
	vec<limit_change> changes[side_count];
	for (int i = 0; i < ask.count; ++i) {
		const limit_entry &e = ask.entries[i];
		for (const side_id s : {side_read, side_write})
			if (takes_side(e.key.direction, s))
				changes[s].push({e.key, e.bps, ask.remove,
						 e.also_count > 0 ? ask.also + e.also_at : nullptr,
						 e.also_count});
	}
	if (changes[side_read].failed() || changes[side_write].failed())
		return ENOMEM;
	change_request req{};
	req.kind = change_kind::many;
	req.changes[side_read] = &changes[side_read];
	req.changes[side_write] = &changes[side_write];
	req.replace = ask.replace;
	req.was = ask.was;
	req.check = ask.check;
	return run_change(nft, rt, req);
}

} // namespace

int change_joint(nl_socket &nft, nl_socket &rt, const limit_entry &e, const limit_key *also,
		 bool set)
{
	return reload(nft, rt, {&e, 1, also, false, nullptr, false, !set});
}

int restore_limits(nl_socket &nft, nl_socket &rt, limit_entry *entries, int &count,
		   const limit_key *also, bool flush)
{
	count = latest_of_each(entries, count);
	if (count < 0)
		return ENOMEM;
	installed_limits before{};
	const int err = reload(nft, rt, {entries, count, also, flush, &before, false, false});
	if (err == 0 || !before.read)
		return err;
	// Refused on the way: what was installed before is brought back the
	// same way, in place, so that the limits it kept never lapse.
	vec<limit_entry> old;
	vec<limit_key> old_also;
	if (entries_of(before, old, old_also))
		(void)reload(
			nft, rt,
			{old.begin(), old.size(), old_also.begin(), true, nullptr, false, false});
	return err;
}

int check_restore(nl_socket &nft, nl_socket &rt, limit_entry *entries, int &count,
		  const limit_key *also, bool flush)
{
	count = latest_of_each(entries, count);
	if (count < 0)
		return ENOMEM;
	return reload(nft, rt, {entries, count, also, flush, nullptr, true, false});
}
