// SPDX-License-Identifier: ISC
#include "classes.h"

#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int minor_space = 65536;

// One class id of one device, as it is and as it should be.
struct slot {
	bool now;            // a class there
	bool live;           // named by the classes set: a limit queues in it or below it
	bool want;           // a class wanted there
	bool want_leaf;      // wanted as a leaf class
	bool has_fifo;       // its FIFO is there
	std::uint8_t doomed; // 0: not decided yet, 1: kept, 2: removed
	std::uint32_t now_parent;
	std::uint32_t want_parent;
	class_params now_params;
	class_params want_params;
	leaf_params now_fifo;
	leaf_params want_fifo;
};

struct planner {
	const side_snapshot &now;
	side_changes &out;
	vec<slot> slots[queue_device_count];
	// Each device's minors that are not free for a new class, beside its
	// slots.
	vec<minor_set> used[queue_device_count];
	vec<limit_rec> limits;
	vec<tree_node> nodes;
	vec<int> order;
	vec<std::uint32_t> inner;  // per limit: its inner class, 0 for none
	vec<std::uint32_t> wanted; // every class wanted, parents first
	bool failed = false;

	// Only the devices a side has or is given have their slots: each takes
	// a few MiB.
	// give() makes `used` after the slots, so it stands for both.
	bool has(int d) const { return used[d].size() > 0; }
	bool give(int d)
	{
		if (!has(d) && (!slots[d].resize_zeroed(minor_space) || !used[d].resize_zeroed(1)))
			failed = true;
		return !failed;
	}
	slot &at(std::uint32_t id) { return slots[static_cast<int>(device_of(id))][minor_of(id)]; }
	void take(std::uint32_t id)
	{
		add_minor(used[static_cast<int>(device_of(id))][0], minor_of(id));
	}
};

bool same_params(const class_params &a, const class_params &b)
{
	return a.rate == b.rate && a.ceil == b.ceil && a.buffer == b.buffer &&
	       a.cbuffer == b.cbuffer && a.quantum == b.quantum;
}

bool same_fifo(const leaf_params &a, const leaf_params &b)
{
	return a.head_drop == b.head_drop && a.limit == b.limit;
}

// A leaf's FIFO as the shaper makes them, from the qdisc there; false for
// any other qdisc (HTB's default, or another's).
bool fifo_of(const qdisc_entry &q, leaf_params &out)
{
	const bool head = std::strcmp(q.kind, "pfifo_head_drop") == 0;
	if (!head && std::strcmp(q.kind, "bfifo") != 0)
		return false;
	out = {head, q.limit};
	return true;
}

// The classes and FIFOs the devices hold now.  Only the classes the
// classes set names are taken: another is one a stopped run left, which
// holds no packet and may be given to a new class.
void read_slots(planner &pl)
{
	for (int d = 0; d < queue_device_count; ++d) {
		const auto dev = static_cast<queue_device>(d);
		if ((pl.now.tc.device[d] == 0 && d > static_cast<int>(queue_device::bursts)) ||
		    !pl.give(d))
			continue;
		for (const class_entry &c : pl.now.tc.classes[d]) {
			if ((c.id >> 16) != major_of(dev))
				continue;
			slot &sl = pl.slots[d][minor_of(c.id)];
			sl.now = true;
			sl.now_parent = c.parent == TC_H_ROOT ? classid(dev, 0) : c.parent;
			sl.now_params = c.params;
		}
		for (const qdisc_entry &q : pl.now.tc.qdiscs[d]) {
			if ((q.parent >> 16) != major_of(dev) || q.handle != (q.parent & 0xffffU)
										     << 16)
				continue;
			leaf_params fifo{};
			if (!fifo_of(q, fifo))
				continue;
			slot &sl = pl.slots[d][minor_of(q.parent)];
			sl.has_fifo = true;
			sl.now_fifo = fifo;
		}
	}
	for (const std::uint32_t id : pl.now.classes)
		if (is_queue_class(id) && pl.has(static_cast<int>(device_of(id)))) {
			pl.take(id);
			pl.at(id).live = true;
		}
}

// The frames device of each tree in the frames band: where its top's class
// is, else where another of its classes is, else where the placement rule
// (queue.h) puts it, as a set would.
bool place_trees(planner &pl)
{
	const int count = pl.limits.size();
	vec<int> size;
	vec<std::int8_t> chosen;
	if (!size.resize_zeroed(count) || !chosen.resize_zeroed(count))
		return false;
	std::fill(chosen.begin(), chosen.end(), std::int8_t{-1});
	auto on_frames = [&](int i) {
		const std::uint32_t leaf = pl.limits[i].leaf;
		return leaf != 0 && is_queue_class(leaf) && minor_of(leaf) != 0 &&
		       is_frames(device_of(leaf));
	};
	for (int pass = 0; pass < 2; ++pass)
		for (int i = 0; i < count; ++i) {
			const int top = pl.nodes[i].top;
			if ((pass == 0) == (top == i) && chosen[top] < 0 && on_frames(i))
				chosen[top] =
					static_cast<std::int8_t>(device_of(pl.limits[i].leaf));
		}
	shard_fill fill{};
	const int shards = shard_count();
	for (int i = 0; i < count; ++i) {
		const int top = pl.nodes[i].top;
		++size[top];
		if (chosen[top] >= 0 && is_frames(static_cast<queue_device>(chosen[top])))
			++fill.count[shard_of(static_cast<queue_device>(chosen[top]))];
	}
	for (int i = 0; i < count; ++i) {
		tree_node &n = pl.nodes[i];
		if (!is_frames(n.device))
			continue;
		if (chosen[n.top] < 0) {
			const queue_device d =
				place_tree(fill, static_cast<std::uint32_t>(count), shards);
			chosen[n.top] = static_cast<std::int8_t>(d);
			fill.count[shard_of(d)] += static_cast<std::uint32_t>(size[n.top]);
		}
		n.device = static_cast<queue_device>(chosen[n.top]);
		if (!pl.give(chosen[n.top]))
			return false;
	}
	return true;
}

limit_rec *find_limit(vec<limit_rec> &limits, int sorted, const limit_key &key)
{
	limit_rec *end = limits.begin() + sorted;
	limit_rec *it =
		std::lower_bound(limits.begin(), end, key,
				 [](const limit_rec &l, const limit_key &k) { return l.key < k; });
	return it != end && it->key == key ? it : nullptr;
}

// No prefix in two joint limits: a packet's one entry in its shape's maps
// names one class.  EADDRINUSE where one is.
int joints_apart(const vec<limit_rec> &limits)
{
	vec<limit_key> keys;
	for (const limit_rec &l : limits)
		for (int n = 0; l.key.joint && n <= l.also_count; ++n)
			if (!keys.push(prefix_key(l, n)))
				return ENOMEM;
	std::sort(keys.begin(), keys.end());
	return std::adjacent_find(keys.begin(), keys.end()) != keys.end() ? EADDRINUSE : 0;
}

// The limits with the changes made: removed ones dropped, new ones added
// with no class yet, a joint limit's prefixes as the change gives them.
// 0, EADDRINUSE (joints_apart), or ENOMEM.
int apply_changes(planner &pl, const limit_change *changes, int count)
{
	vec<limit_rec> &limits = pl.limits;
	if (!limits.append(pl.now.limits))
		return ENOMEM;
	std::sort(limits.begin(), limits.end(),
		  [](const limit_rec &a, const limit_rec &b) { return a.key < b.key; });
	const int sorted = limits.size();
	constexpr std::int32_t removed = INT32_MIN;
	// Keys not there yet, their changes numbered in `leaf` for now: of two
	// changes of one such key, the later holds.
	vec<limit_rec> added;
	for (int i = 0; i < count; ++i) {
		const limit_change &c = changes[i];
		const std::int32_t bps = c.remove ? removed : c.bps;
		if (limit_rec *l = find_limit(limits, sorted, c.key)) {
			if (!change_names(c, *l))
				continue;
			l->bps = bps;
			if (!c.remove) {
				l->also = c.also;
				l->also_count = c.also_count;
			}
		} else if (!added.push({c.key, bps, static_cast<std::uint32_t>(i), c.also,
					c.also_count}))
			return ENOMEM;
	}
	std::sort(added.begin(), added.end(), [](const limit_rec &a, const limit_rec &b) {
		return a.key < b.key || (a.key == b.key && a.leaf < b.leaf);
	});
	for (int i = 0; i < added.size(); ++i)
		if ((i + 1 == added.size() || !(added[i + 1].key == added[i].key)) &&
		    added[i].bps != removed &&
		    !limits.push(
			    {added[i].key, added[i].bps, 0, added[i].also, added[i].also_count}))
			return ENOMEM;
	int kept = 0;
	for (int i = 0; i < limits.size(); ++i)
		if (limits[i].bps != removed)
			limits[kept++] = limits[i];
	while (limits.size() > kept)
		limits.pop();
	return joints_apart(limits);
}

// A free class id on `d`, searched from `start`; 0 when there is none.
std::uint32_t take_free(planner &pl, queue_device d, std::uint16_t start)
{
	const std::uint16_t m = take_free_minor(pl.used[static_cast<int>(d)][0], start);
	return m != 0 ? classid(d, m) : 0;
}

// Each limit's leaf class on its tree's device, and an inner class for
// each limit with children.  Classes already in place keep their ids.
int place_classes(planner &pl)
{
	vec<limit_rec> &limits = pl.limits;
	vec<std::uint8_t> placed;
	if (!placed.resize_zeroed(limits.size()))
		return ENOMEM;
	for (int i = 0; i < limits.size(); ++i) {
		const std::uint32_t leaf = limits[i].leaf;
		if (leaf == 0 || !is_queue_class(leaf) || minor_of(leaf) == 0 ||
		    device_of(leaf) != pl.nodes[i].device)
			continue;
		slot &sl = pl.at(leaf);
		if (!sl.want_leaf) {
			sl.want_leaf = true;
			pl.take(leaf);
			placed[i] = 1;
		}
	}
	for (int i = 0; i < limits.size(); ++i) {
		if (placed[i] != 0)
			continue;
		// A limit moving to the other device tries its minor there first.
		const std::uint32_t leaf = limits[i].leaf;
		const std::uint16_t start = leaf != 0 ? minor_of(leaf) : first_minor(limits[i].key);
		const std::uint32_t id = take_free(pl, pl.nodes[i].device, start);
		if (id == 0)
			return ENOSPC;
		limits[i].leaf = id;
		pl.at(id).want_leaf = true;
	}
	if (!pl.inner.resize_zeroed(limits.size()))
		return ENOMEM;
	for (int i = 0; i < limits.size(); ++i) {
		if (!pl.nodes[i].has_children)
			continue;
		// The class the leaf sits below already, when it is no limit's
		// leaf and no other limit claimed it.
		const slot &leaf = pl.at(limits[i].leaf);
		const std::uint32_t above = leaf.now ? leaf.now_parent : 0;
		if (above != 0 && minor_of(above) != 0 && (above >> 16) == (limits[i].leaf >> 16)) {
			slot &sl = pl.at(above);
			if (sl.now && !sl.want_leaf && !sl.want) {
				sl.want = true;
				pl.inner[i] = above;
				continue;
			}
		}
		const std::uint32_t id =
			take_free(pl, pl.nodes[i].device,
				  static_cast<std::uint16_t>(minor_of(limits[i].leaf) + 1));
		if (id == 0)
			return ENOSPC;
		pl.at(id).want = true;
		pl.inner[i] = id;
	}
	return 0;
}

// The class `id` below `parent`.  A class that holds packets now stays
// only where it is: HTB moves no class, so below another parent it is made
// anew, beside the old one, which goes once the table no longer names it.
// The new number is its partner, the minor with its top bit flipped, so
// that a move and the move back bring the number back; else the next free
// one after it.  0 when the device has none left.
std::uint32_t settle(planner &pl, std::uint32_t id, std::uint32_t parent)
{
	slot &sl = pl.at(id);
	if (!sl.live || !sl.now || sl.now_parent == parent)
		return id;
	sl.want = false;
	sl.want_leaf = false;
	return take_free(pl, device_of(id), static_cast<std::uint16_t>(minor_of(id) ^ 0x8000U));
}

void want_class(planner &pl, std::uint32_t id, std::uint32_t parent, const class_params &p)
{
	slot &sl = pl.at(id);
	sl.want = true;
	sl.want_parent = parent;
	sl.want_params = p;
	if (!pl.wanted.push(id))
		pl.failed = true;
}

// The classes each limit wants, parents before children, each settled
// below the parent it is wanted under.  0, or ENOSPC.
int want_classes(planner &pl)
{
	for (const int i : pl.order) {
		const tree_node &n = pl.nodes[i];
		limit_rec &l = pl.limits[i];
		const std::uint32_t parent =
			n.parent >= 0 ? pl.inner[n.parent] : classid(n.device, 0);
		const bool borrows = n.parent >= 0;
		if (n.has_children)
			pl.inner[i] = settle(pl, pl.inner[i], parent);
		l.leaf = settle(pl, l.leaf, n.has_children ? pl.inner[i] : parent);
		if (l.leaf == 0 || (n.has_children && pl.inner[i] == 0))
			return ENOSPC;
		if (n.has_children) {
			want_class(pl, pl.inner[i], parent, class_params_of(l.bps, borrows));
			want_class(pl, l.leaf, pl.inner[i], class_params_of(l.bps, true));
		} else {
			want_class(pl, l.leaf, parent, class_params_of(l.bps, borrows));
		}
		slot &leaf = pl.at(l.leaf);
		leaf.want_leaf = true;
		leaf.want_fifo = leaf_params_of(n.rate, n.device);
	}
	return 0;
}

// A class goes when it is not wanted, or wanted below another parent (HTB
// moves no class), or when the class above it goes.
bool doomed(planner &pl, std::uint32_t id)
{
	slot &sl = pl.at(id);
	if (sl.doomed == 0) {
		const std::uint32_t parent = sl.now_parent;
		const bool gone =
			!sl.want || sl.want_parent != parent ||
			(minor_of(parent) != 0 && pl.at(parent).now && doomed(pl, parent));
		sl.doomed = gone ? 2 : 1;
	}
	return sl.doomed == 2;
}

int depth_now(planner &pl, std::uint32_t id)
{
	int depth = 0;
	for (std::uint32_t at = id; minor_of(at) != 0 && pl.at(at).now && depth < 16;
	     at = pl.at(at).now_parent)
		++depth;
	return depth;
}

void emit(planner &pl, vec<link_change> &to, const link_change &c)
{
	if (!to.push(c))
		pl.failed = true;
}

// The classes in `gone` that the table names (`live`) or not, the deepest
// first.
void emit_removals(planner &pl, const vec<std::uint32_t> &gone, const vec<int> &depth, bool live,
		   vec<link_change> &to)
{
	for (int level = 16; level > 0 && !pl.failed; --level)
		for (int i = 0; i < gone.size(); ++i)
			if (depth[i] == level && pl.at(gone[i]).live == live)
				emit(pl, to, {link_change_op::remove_class, gone[i], 0, {}, {}});
}

void plan_links(planner &pl)
{
	vec<std::uint32_t> gone;
	for (int d = 0; d < queue_device_count; ++d)
		for (int m = 1; m < minor_space && pl.has(d); ++m)
			if (pl.slots[d][m].now &&
			    doomed(pl, classid(static_cast<queue_device>(d),
					       static_cast<std::uint16_t>(m))))
				if (!gone.push(classid(static_cast<queue_device>(d),
						       static_cast<std::uint16_t>(m))))
					pl.failed = true;
	vec<int> depth;
	if (!depth.resize_zeroed(gone.size()))
		pl.failed = true;
	for (int i = 0; i < gone.size() && !pl.failed; ++i)
		depth[i] = depth_now(pl, gone[i]);
	// Before the table changes, the classes no packet reaches go, which
	// frees their numbers, and those it will name are made.  The classes
	// it names now change only after it, with it: a run refused on the way
	// leaves them as they were.
	emit_removals(pl, gone, depth, false, pl.out.before_table);
	// Classes made or changed, parents first, each leaf's FIFO right after
	// its class, a device at a time.  Each new class makes the kernel walk
	// every class of its device, and walking the devices' classes in turn,
	// one class each, misses the cache (a restore of 20,000 rw limits took
	// 31 s so, and 21 s a device at a time).  A new class comes with a
	// default FIFO that has no handle of its own; until the leaf's own
	// replaces it, every such FIFO of the device sits in one bucket of the
	// kernel's qdisc hash, which the lookup of a new FIFO's handle may walk.
	for (int d = 0; d < queue_device_count; ++d) {
		for (const std::uint32_t id : pl.wanted) {
			if (static_cast<int>(device_of(id)) != d)
				continue;
			const slot &sl = pl.at(id);
			const bool made = !sl.now || sl.doomed == 2;
			vec<link_change> &to =
				sl.live && sl.now ? pl.out.after_table : pl.out.before_table;
			if (made || !same_params(sl.now_params, sl.want_params))
				emit(pl, to,
				     {link_change_op::put_class,
				      id,
				      sl.want_parent,
				      sl.want_params,
				      {}});
			if (!sl.want_leaf ||
			    (!made && sl.has_fifo && same_fifo(sl.now_fifo, sl.want_fifo)))
				continue;
			// A FIFO of another kind goes first: the kernel changes one
			// only into its own kind.
			if (!made && sl.has_fifo && sl.now_fifo.head_drop != sl.want_fifo.head_drop)
				emit(pl, to, {link_change_op::remove_leaf, id, 0, {}, {}});
			emit(pl, to, {link_change_op::put_leaf, id, 0, {}, sl.want_fifo});
		}
	}
	emit_removals(pl, gone, depth, true, pl.out.after_table);
}

template <typename T> bool less_bytes(const T &a, const T &b)
{
	return std::memcmp(&a, &b, sizeof a) < 0;
}

// The elements of `want` missing from `have`, and those of `have` not in
// `want`; both are sorted on the way.
template <typename T> bool diff_sets(vec<T> &want, vec<T> &have, vec<T> &add, vec<T> &del)
{
	std::sort(want.begin(), want.end(), less_bytes<T>);
	std::sort(have.begin(), have.end(), less_bytes<T>);
	const T *w = want.begin();
	const T *h = have.begin();
	while (w != want.end() || h != have.end()) {
		const int c = w == want.end()   ? 1
			      : h == have.end() ? -1
						: std::memcmp(w, h, sizeof *w);
		if (c == 0) {
			++w;
			++h;
		} else if (c < 0) {
			if (w == want.begin() || std::memcmp(w, w - 1, sizeof *w) != 0)
				if (!add.push(*w))
					return false;
			++w;
		} else {
			if (!del.push(*h++))
				return false;
		}
	}
	return true;
}

// Takes the classes in `mine` (sorted) out of `ids`.
void drop_owned(vec<std::uint32_t> &ids, const vec<std::uint32_t> &mine)
{
	int kept = 0;
	for (int i = 0; i < ids.size(); ++i)
		if (!std::binary_search(mine.begin(), mine.end(), ids[i]))
			ids[kept++] = ids[i];
	while (ids.size() > kept)
		ids.pop();
}

// The spans' elements: for each span, one numbered from 1 per limit it
// counts.
bool spans_of_limits(const vec<limit_rec> &limits, vec<span_count> &out)
{
	vec<span_key> all;
	for (const limit_rec &l : limits)
		for (int n = 0; n <= l.also_count; ++n) {
			limit_spans around{};
			if (!all.append(around.begin(),
					around.begin() + spans_of(prefix_key(l, n), around)))
				return false;
		}
	std::sort(all.begin(), all.end(), less_bytes<span_key>);
	for (int i = 0; i < all.size(); ++i) {
		const bool same = i > 0 && std::memcmp(&all[i], &all[i - 1], sizeof all[i]) == 0;
		const std::uint32_t n = same ? out[out.size() - 1].count + 1 : 1;
		if (!out.push({all[i], n}))
			return false;
	}
	return true;
}

bool plan_sets(planner &pl)
{
	vec<std::uint32_t> classes;
	vec<held_key> held;
	vec<span_count> spans;
	vec<std::uint32_t> have_classes;
	vec<held_key> have_held;
	vec<span_count> have_spans;
	if (!classes.append(pl.wanted) || !spans_of_limits(pl.limits, spans))
		return false;
	// Each prefix of a limit above that holds the limit: only its rule
	// meets the limit's packets.
	for (int i = 0; i < pl.limits.size(); ++i)
		for (int a = pl.nodes[i].parent; a >= 0; a = pl.nodes[a].parent)
			for (int n = 0; n <= pl.limits[a].also_count; ++n) {
				const limit_key &k = prefix_key(pl.limits[a], n);
				if ((n == 0 && !k.joint) || holds(k, pl.limits[i].key))
					if (!held.push(held_of(k, pl.limits[i].leaf)))
						return false;
			}
	if (!have_classes.append(pl.now.classes) || !have_held.append(pl.now.held) ||
	    !have_spans.append(pl.now.spans))
		return false;
	return diff_sets(classes, have_classes, pl.out.classes_add, pl.out.classes_del) &&
	       diff_sets(held, have_held, pl.out.held_add, pl.out.held_del) &&
	       diff_sets(spans, have_spans, pl.out.spans_add, pl.out.spans_del);
}

// A joint limit's prefixes after its first into the side's prefixes, for
// an entry or a requeue; returns where they start.
int put_prefixes(side_changes &out, const limit_key *keys, int count)
{
	const int at = out.prefixes.size();
	out.prefixes.append(keys, keys + count);
	return at;
}

// The prefixes of `a` that `b` lacks, into the side's prefixes; how many.
std::uint16_t put_missing(side_changes &out, const limit_rec &a, const limit_rec &b)
{
	std::uint16_t n = 0;
	for (int i = 0; i < a.also_count; ++i)
		if (!std::binary_search(b.also, b.also + b.also_count, a.also[i])) {
			out.prefixes.push(a.also[i]);
			++n;
		}
	return n;
}

// The prefixes `a` and `b` both have, into the side's prefixes; how many.
std::uint16_t put_common(side_changes &out, const limit_rec &a, const limit_rec &b)
{
	std::uint16_t n = 0;
	for (int i = 0; i < a.also_count; ++i)
		if (std::binary_search(b.also, b.also + b.also_count, a.also[i])) {
			out.prefixes.push(a.also[i]);
			++n;
		}
	return n;
}

// The changes' own entries, in key order: a new limit's with the class it
// gets, a removed one's gone, a new rate's policer anew, a joint limit's
// new prefixes' entries added and those of the prefixes it lost removed.
// Of two changes of one key, the later holds.
bool plan_own_entries(planner &pl, vec<limit_rec> &was, const limit_change *changes, int count)
{
	vec<int> order;
	if (!order.resize_zeroed(count))
		return false;
	for (int i = 0; i < count; ++i)
		order[i] = i;
	// Ties in the order given; std::stable_sort would need the C++
	// runtime's allocator.
	std::sort(order.begin(), order.end(), [&](int x, int y) {
		const limit_key &kx = changes[x].key;
		const limit_key &ky = changes[y].key;
		return kx < ky || (kx == ky && x < y);
	});
	for (int n = 0; n < count; ++n) {
		const limit_change &c = changes[order[n]];
		if (n + 1 < count && changes[order[n + 1]].key == c.key)
			continue;
		const limit_rec *w = find_limit(was, was.size(), c.key);
		const limit_rec *l = find_limit(pl.limits, pl.limits.size(), c.key);
		side_changes &out = pl.out;
		entry_change e{entry_op::add, c.key, c.bps, l != nullptr ? l->leaf : 0};
		if (c.remove) {
			if (w == nullptr || l != nullptr)
				continue;
			e = {entry_op::remove, c.key, 0, w->leaf};
			e.prefixes_at = put_prefixes(out, w->also, w->also_count);
			e.prefixes = w->also_count;
		} else if (w != nullptr) {
			if (l != nullptr && !same_also(*w, *l)) {
				entry_change j{entry_op::rejoin, c.key, c.bps, l->leaf};
				j.prefixes_at = out.prefixes.size();
				j.prefixes = put_missing(out, *l, *w);
				j.gone = put_missing(out, *w, *l);
				if (!out.entries.push(j))
					return false;
			}
			if (w->bps == c.bps)
				continue;
			e.op = entry_op::repolice;
			e.prefixes_at = put_prefixes(out, c.also, c.also_count);
			e.prefixes = c.also_count;
		} else {
			e.prefixes_at = put_prefixes(out, c.also, c.also_count);
			e.prefixes = c.also_count;
		}
		if (!out.entries.push(e))
			return false;
	}
	return !pl.out.prefixes.failed();
}

const carry_count *find_carry(const vec<carry_count> &carries, std::uint32_t leaf)
{
	const carry_count *it = std::lower_bound(
		carries.begin(), carries.end(), leaf,
		[](const carry_count &c, std::uint32_t id) { return c.leaf < id; });
	return it != carries.end() && it->leaf == leaf ? it : nullptr;
}

// The carries of the limits whose class moves, or which go: a moved
// limit's old class goes once the table names the new one, so what it
// counted, with the carry it had, goes into a carry named by the new one;
// a removed limit's carry goes with it.
bool plan_carries(planner &pl, vec<limit_rec> &was, const limit_change *changes, int count)
{
	if (pl.out.requeues.size() == 0 && pl.now.carries.size() == 0)
		return true;
	vec<class_entry> classes;
	for (const vec<class_entry> &on : pl.now.tc.classes)
		if (pl.out.requeues.size() > 0)
			classes.append(on);
	std::sort(classes.begin(), classes.end(),
		  [](const class_entry &a, const class_entry &b) { return a.id < b.id; });
	for (const requeue &r : pl.out.requeues) {
		const limit_rec *w = find_limit(was, was.size(), r.key);
		if (w == nullptr)
			continue;
		const carry_count *had = find_carry(pl.now.carries, w->leaf);
		carry_count now = had != nullptr ? *had : carry_count{};
		now.leaf = r.id;
		const class_entry *old = std::lower_bound(
			classes.begin(), classes.end(), w->leaf,
			[](const class_entry &c, std::uint32_t id) { return c.id < id; });
		if (old != classes.end() && old->id == w->leaf) {
			now.bytes += old->stats.bytes;
			now.packets += old->stats.packets;
			now.drops += old->stats.drops;
		}
		// A class that counted nothing leaves nothing to carry: a limit
		// that never passed a packet gets no carry.
		const bool empty = now.bytes == 0 && now.packets == 0 && now.drops == 0;
		if ((had != nullptr || !empty) &&
		    !pl.out.carries.push({had != nullptr ? w->leaf : 0, now}))
			return false;
	}
	for (int i = 0; i < count; ++i) {
		const limit_rec *w =
			changes[i].remove ? find_limit(was, was.size(), changes[i].key) : nullptr;
		if (w != nullptr && find_carry(pl.now.carries, w->leaf) != nullptr &&
		    !pl.out.carries.push({w->leaf, {}}))
			return false;
	}
	return !classes.failed();
}

bool plan_entries(planner &pl, const limit_change *changes, int count)
{
	// The limits already in the table whose leaf moved.
	vec<limit_rec> &limits = pl.limits;
	auto by_key = [](const limit_rec &a, const limit_rec &b) { return a.key < b.key; };
	std::sort(limits.begin(), limits.end(), by_key);
	vec<limit_rec> was;
	if (!was.append(pl.now.limits))
		return false;
	std::sort(was.begin(), was.end(), by_key);
	for (const limit_rec &w : was) {
		const limit_rec *l = find_limit(limits, limits.size(), w.key);
		if (l == nullptr || l->leaf == w.leaf)
			continue;
		// The prefixes it keeps: those it gains come with its new class,
		// and those it loses go.
		requeue r{l->key, l->leaf, pl.out.prefixes.size(), 0};
		r.prefixes = put_common(pl.out, w, *l);
		if (!pl.out.requeues.push(r))
			return false;
	}
	if (!plan_own_entries(pl, was, changes, count) || !plan_carries(pl, was, changes, count))
		return false;
	// A new limit's entries bring its class's element, and a removed
	// one's take it.
	vec<std::uint32_t> mine;
	for (int i = 0; i < count; ++i) {
		const limit_rec *l = find_limit(limits, limits.size(), changes[i].key);
		const limit_rec *w = find_limit(was, was.size(), changes[i].key);
		const std::uint32_t leaf = l != nullptr && !changes[i].remove ? l->leaf : 0;
		if (!pl.out.leaves.push(leaf))
			return false;
		if ((changes[i].remove && w != nullptr && !mine.push(w->leaf)) ||
		    (!changes[i].remove && w == nullptr && leaf != 0 && !mine.push(leaf)))
			return false;
	}
	std::sort(mine.begin(), mine.end());
	drop_owned(pl.out.classes_add, mine);
	drop_owned(pl.out.classes_del, mine);
	return !mine.failed();
}

// A limit alone on its tree: its class at the top of its device and its
// FIFO, as the two changes that make it or bring it to `bps`.
void flat_queue(std::uint32_t id, std::int32_t bps, link_change (&out)[2])
{
	const queue_device d = device_of(id);
	out[0] = {link_change_op::put_class, id, classid(d, 0), class_params_of(bps, false), {}};
	out[1] = {link_change_op::put_leaf, id, 0, {}, leaf_params_of(bps, d)};
}

// A new limit's class alone on its device: the first free minor along
// the key's sequence, from what the reader's look found taken there.  0
// when none is free.
std::uint32_t single_leaf(const limit_change &c, const key_facts &k)
{
	minor_set used{};
	add_probed_minors(used, c.key, k.probed_taken);
	const std::uint16_t m = take_free_minor(used, first_minor(c.key));
	return m != 0 ? classid(single_device(c.bps, k), m) : 0;
}

} // namespace

int plan_side(const side_snapshot &now, const limit_change *changes, int count, side_changes &out)
{
	planner pl{now, out, {}, {}, {}, {}, {}, {}, {}};
	out.rebuilds = true;
	out.remake_spans = now.spans_stale;
	read_slots(pl);
	if (pl.failed)
		return ENOMEM;
	if (const int err = apply_changes(pl, changes, count))
		return err;
	if (const int err = build_tree(pl.limits, pl.nodes, pl.order))
		return err;
	if (!place_trees(pl))
		return ENOMEM;
	if (const int err = place_classes(pl))
		return err;
	if (const int err = want_classes(pl))
		return err;
	if (pl.failed)
		return ENOMEM;
	for (const std::uint32_t id : pl.wanted)
		out.uses[static_cast<int>(device_of(id))] = true;
	plan_links(pl);
	if (pl.failed || !plan_sets(pl) || !plan_entries(pl, changes, count))
		return ENOMEM;
	return 0;
}

bool change_names(const limit_change &c, const limit_rec &l)
{
	return !c.remove || !c.key.joint ||
	       (c.also_count == l.also_count && std::equal(c.also, c.also + c.also_count, l.also));
}

bool needs_whole(const side_state &f, const key_facts &k, const limit_change &c)
{
	// A joint limit's class is shared by its prefixes: planned with the side.
	if (f.rebuilding != 0 || k.spans_stale || c.key.joint)
		return true;
	const bool set = !c.remove;
	if (k.leaf != 0)
		return k.shared ||
		       (set && is_frames(device_for(c.bps)) != is_frames(device_of(k.leaf)));
	return set && (k.held || k.may_hold);
}

queue_device single_device(std::int32_t bps, const key_facts &k)
{
	const queue_device band = device_for(bps);
	const std::uint32_t count = k.span_counts[0];
	const int shards = shard_count();
	return is_frames(band) ? place_tree(fill_in_turn(count, shards), count + 1, shards) : band;
}

int plan_key_classes(const side_state &f, const key_facts &k, const limit_change &c,
		     side_changes &out)
{
	out.rebuilds = false;
	limit_spans spans{};
	const int n = spans_of(c.key, spans);
	if (c.remove) {
		if (k.leaf == 0)
			return 0;
		// The entries first, then the class they named: a packet never
		// finds its entry naming a class that is gone, which HTB would
		// send on unqueued and count as such.  The last class of a
		// device goes with the device, after them.
		const int d = static_cast<int>(device_of(k.leaf));
		out.empties[d] = k.last_on_device;
		if (f.device[d] != 0 && !k.last_on_device)
			out.after_table.push({link_change_op::remove_class, k.leaf, 0, {}, {}});
		out.entries.push({entry_op::remove, c.key, 0, k.leaf});
		if (k.carried)
			out.carries.push({k.leaf, {}});
		for (int i = 0; i < n; ++i) {
			const auto at = static_cast<std::size_t>(i);
			if (k.span_counts[at] != 0)
				out.spans_del.push({spans[at], k.span_counts[at]});
		}
		out.leaves.push(0);
		return out.after_table.failed() || out.entries.failed() || out.carries.failed() ||
				       out.spans_del.failed() || out.leaves.failed()
			       ? ENOMEM
			       : 0;
	}
	const std::uint32_t id = k.leaf != 0 ? k.leaf : single_leaf(c, k);
	if (id == 0)
		return ENOSPC;
	link_change queue[2];
	flat_queue(id, c.bps, queue);
	if (k.leaf != 0) {
		// A new rate: the class first, then the policer.  A FIFO of
		// another kind goes before the new one is made.
		leaf_params was{};
		const bool other_kind = k.has_fifo && fifo_of(k.fifo, was) &&
					was.head_drop != queue[1].leaf.head_drop;
		out.before_table.push(queue[0]);
		if (other_kind)
			out.before_table.push({link_change_op::remove_leaf, id, 0, {}, {}});
		out.before_table.push(queue[1]);
		out.entries.push({entry_op::repolice, c.key, c.bps, id});
	} else {
		// A new limit: its class and FIFO first, then the entries that
		// name them, so that its first packet is queued.  A class that
		// a run stopped between the two left in that number holds no
		// packet, and its FIFO may be of the other kind, which the
		// kernel would not change into this one: it goes first (the
		// kernel answers ENOENT for the default FIFO of a new class).
		out.before_table.push(queue[0]);
		out.before_table.push({link_change_op::remove_leaf, id, 0, {}, {}});
		out.before_table.push(queue[1]);
		out.made_first = true;
		out.entries.push({entry_op::add, c.key, c.bps, id});
		for (int i = 0; i < n; ++i) {
			const auto at = static_cast<std::size_t>(i);
			out.spans_add.push({spans[at], k.span_counts[at] + 1});
		}
		out.uses[static_cast<int>(device_of(id))] = true;
	}
	out.leaves.push(id);
	return out.before_table.failed() || out.after_table.failed() || out.entries.failed() ||
			       out.spans_add.failed() || out.leaves.failed()
		       ? ENOMEM
		       : 0;
}
