// SPDX-License-Identifier: ISC
// Which limits of a side hold which: a limit holds another when every
// packet the other matches, it matches too (a longer prefix inside a
// shorter one, or the same block narrowed by protocol or port, or an rw
// limit's one-direction twin).  Each limit's parent is the most specific
// limit that holds it, so its class is the parent's child in HTB, and a
// packet queued in it is held by every limit above it without a drop.
// HTB nests at most eight classes deep: a limit is given a parent only
// where that fits, and a deeper holder polices instead.  Pure: no kernel
// in sight.
#ifndef IPRATE_SHAPER_TREE_H
#define IPRATE_SHAPER_TREE_H

#include "queue.h"
#include "request.h"
#include "vec.h"

#include <cstdint>

// A limit as a side holds it: its key, its rate, and the class its own
// traffic queues in (0 for a limit not placed yet).  A joint limit's key
// is its first prefix's, the least, and `also` its others, in order, held
// by whoever made the record.
struct limit_rec {
	limit_key key;
	std::int32_t bps;
	std::uint32_t leaf;
	const limit_key *also = nullptr;
	std::uint16_t also_count = 0;
};

// A limit's prefixes, 0 to also_count: its key, then `also`.
inline const limit_key &prefix_key(const limit_rec &l, int n)
{
	return n == 0 ? l.key : l.also[n - 1];
}

// Whether two joint limits have the same prefixes after their first.
bool same_also(const limit_rec &a, const limit_rec &b);

// Limits above one another, counting the one at the top.
constexpr int max_depth = 8;

struct tree_node {
	int parent;         // index of the parent limit; -1 at the top
	int top;            // index of the limit at the top of its tree
	std::uint8_t depth; // 1 at the top
	bool has_children;
	std::int32_t rate;   // what the class gets: the least rate above it
	queue_device device; // one for the whole tree
};

// Whether `outer` holds every packet `inner` matches, on one side.  Keys
// are taken one prefix at a time: a joint limit's prefix holds what it
// would hold alone.
bool holds(const limit_key &outer, const limit_key &inner);

// Places the limits: `nodes` gets one node per limit, `order` every index
// once, each after its parent.  A joint limit holds what any of its
// prefixes holds, but has no parent: no other limit holds all of its
// traffic but one that holds every prefix, and its class is one class;
// the limits over some of its prefixes police it.  ENOMEM when the tables
// cannot be had.
int build_tree(const vec<limit_rec> &limits, vec<tree_node> &nodes, vec<int> &order);

#endif
