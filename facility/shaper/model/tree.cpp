// SPDX-License-Identifier: ISC
#include "tree.h"

#include "schema.h"

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace {

bool both(const limit_key &k)
{
	return k.direction == LIMIT_RW;
}

// The order limits are met in within a prefix length, most specific first:
// protocol and port, port, protocol, neither; one direction before rw.
int rank(const limit_key &k)
{
	const int base = k.port != 0 ? (k.proto != 0 ? 0 : 1) : (k.proto != 0 ? 2 : 3);
	return base * 2 + (both(k) ? 1 : 0);
}

// A key's fields folded in one word, the address's every bit among them.
std::uint64_t pack(const limit_key &k)
{
	const std::uint64_t h = std::uint64_t{k.addr} << 32 | std::uint64_t{k.port} << 16 |
				std::uint64_t{k.proto} << 8 | std::uint64_t{k.mask} << 1 |
				(both(k) ? 1U : 0U);
	return std::accumulate(k.rest.begin(), k.rest.end(), h,
			       [](std::uint64_t a, std::uint32_t w) {
				       return (a ^ w) * 0x100000001b3ULL;
			       }) ^
	       k.family;
}

// The limits by each prefix's key, open addressed: a joint limit's every
// prefix finds it.
class key_index {
public:
	bool build(const vec<limit_rec> &limits)
	{
		const std::uint64_t keys = std::accumulate(
			limits.begin(), limits.end(), std::uint64_t{0},
			[](std::uint64_t n, const limit_rec &l) { return n + 1U + l.also_count; });
		std::uint64_t size = 16;
		while (size < 2 * keys)
			size *= 2;
		mask_ = size - 1;
		if (!slots_.resize_zeroed(static_cast<int>(size)))
			return false;
		for (int i = 0; i < limits.size(); ++i)
			for (int n = 0; n <= limits[i].also_count; ++n) {
				std::uint64_t at = hash(pack(prefix_key(limits[i], n)));
				while (slots_[static_cast<int>(at)].used)
					at = (at + 1) & mask_;
				slots_[static_cast<int>(at)] = {i, n, true};
			}
		return true;
	}
	// The first limit found with a prefix of `key` (its direction one or
	// rw as `key` says, joint or not) after `from` (-1 for the first),
	// where `from` is the slot a search stopped at; -1 at the end.
	int find(const vec<limit_rec> &limits, const limit_key &key, std::uint64_t &from) const
	{
		std::uint64_t at = from == ~std::uint64_t{0} ? hash(pack(key)) : (from + 1) & mask_;
		for (;; at = (at + 1) & mask_) {
			const slot &s = slots_[static_cast<int>(at)];
			if (!s.used)
				return -1;
			const limit_key &k = prefix_key(limits[s.index], s.prefix);
			if (k.addr == key.addr && k.rest == key.rest && k.family == key.family &&
			    k.mask == key.mask && k.proto == key.proto && k.port == key.port &&
			    both(k) == both(key)) {
				from = at;
				return s.index;
			}
		}
	}

private:
	struct slot {
		int index;
		int prefix; // 0 for the key, n for also[n - 1]
		bool used;
	};
	std::uint64_t hash(std::uint64_t key) const
	{
		key ^= key >> 33;
		key *= 0xff51afd7ed558ccdULL;
		key ^= key >> 33;
		return key & mask_;
	}
	vec<slot> slots_;
	std::uint64_t mask_ = 0;
};

// The most specific limit that holds limit `i` and may still have a
// child, or -1.  Prefix lengths from the limit's own down, and at each the
// shapes from the most specific.
int find_parent(const vec<limit_rec> &limits, const vec<tree_node> &nodes, const key_index &index,
		const bool (&in_use)[prefix_count], int i)
{
	if (limits[i].key.joint)
		return -1;
	const limit_key &n = limits[i].key;
	struct shape_try {
		bool proto;
		bool port;
	};
	const shape_try shapes[]{{true, true}, {false, true}, {true, false}, {false, false}};
	for (int q = n.mask; q >= 0; --q) {
		if (!in_use[prefix_of(n.family, static_cast<std::uint8_t>(q))])
			continue;
		const limit_key cut = masked(n, static_cast<unsigned>(q));
		for (const shape_try &t : shapes) {
			if ((t.proto && n.proto == 0) || (t.port && n.port == 0))
				continue;
			const std::uint8_t proto = t.proto ? n.proto : 0;
			const std::uint16_t port = t.port ? n.port : 0;
			for (const bool rw : {false, true}) {
				limit_key k = cut;
				k.proto = proto;
				k.port = port;
				k.direction = rw ? LIMIT_RW : LIMIT_READ;
				if (!holds(k, n))
					continue;
				// A joint limit and another of one prefix may share
				// the key: either holds, and the one of one prefix
				// is taken, whatever the order the index meets them
				// in, so that a reload keeps the tree.
				std::uint64_t from = ~std::uint64_t{0};
				int joint = -1;
				for (int c = index.find(limits, k, from); c >= 0;
				     c = index.find(limits, k, from)) {
					if (c == i || nodes[c].depth >= max_depth)
						continue;
					if (!limits[c].key.joint)
						return c;
					joint = c;
				}
				if (joint >= 0)
					return joint;
			}
		}
	}
	return -1;
}

} // namespace

bool same_also(const limit_rec &a, const limit_rec &b)
{
	return a.also_count == b.also_count && std::equal(a.also, a.also + a.also_count, b.also);
}

bool holds(const limit_key &outer, const limit_key &inner)
{
	if (!in_block(outer, inner))
		return false;
	if ((outer.proto != 0 && outer.proto != inner.proto) ||
	    (outer.port != 0 && outer.port != inner.port))
		return false;
	// The same block, protocol and port: only an rw limit holds its
	// one-direction twin.
	if (outer.mask == inner.mask && outer.proto == inner.proto && outer.port == inner.port)
		return both(outer) && !both(inner);
	return true;
}

int build_tree(const vec<limit_rec> &limits, vec<tree_node> &nodes, vec<int> &order)
{
	const int count = limits.size();
	key_index index;
	if (!index.build(limits) || !nodes.resize_zeroed(count) || !order.resize_zeroed(count))
		return ENOMEM;
	bool in_use[prefix_count]{};
	for (int i = 0; i < count; ++i) {
		order[i] = i;
		for (int n = 0; n <= limits[i].also_count; ++n)
			in_use[shape_of(prefix_key(limits[i], n)).prefix] = true;
	}
	// Every limit after all that may hold it: shorter prefixes first, and
	// within one length the less specific shapes first.
	std::sort(order.begin(), order.end(), [&](int a, int b) {
		const limit_key &x = limits[a].key;
		const limit_key &y = limits[b].key;
		// Joint limits have no parent, and may be any limit's.
		if (x.joint != y.joint)
			return x.joint;
		if (x.mask != y.mask)
			return x.mask < y.mask;
		if (rank(x) != rank(y))
			return rank(x) > rank(y);
		return a < b;
	});
	for (const int i : order) {
		tree_node &n = nodes[i];
		n.parent = find_parent(limits, nodes, index, in_use, i);
		const std::int32_t own = std::max(limits[i].bps, 0);
		if (n.parent < 0) {
			n = {-1, i, 1, false, own, queue_device::frames};
			continue;
		}
		tree_node &p = nodes[n.parent];
		p.has_children = true;
		n.top = p.top;
		n.depth = static_cast<std::uint8_t>(p.depth + 1);
		n.rate = std::min(own, p.rate);
	}
	// A tree lives on one device: the bursts device only where every class
	// of it is fast enough for it.
	for (int i = 0; i < count; ++i)
		nodes[i].device = queue_device::bursts;
	for (int i = 0; i < count; ++i)
		if (device_for(nodes[i].rate) == queue_device::frames)
			nodes[nodes[i].top].device = queue_device::frames;
	for (int i = 0; i < count; ++i)
		nodes[i].device = nodes[nodes[i].top].device;
	return 0;
}
