// SPDX-License-Identifier: ISC
// Which limit holds which, and what a side's classes and sets must become
// when its limits change: worked out from records alone, with no kernel.
#include "classes.h"
#include "keys.h"
#include "tree.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/pkt_sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct placed {
	vec<limit_rec> limits;
	vec<tree_node> nodes;
	vec<int> order;
};

void place(placed &p, const std::vector<std::pair<limit_key, std::int32_t>> &limits)
{
	for (const auto &[k, bps] : limits)
		ASSERT_TRUE(p.limits.push({k, bps, 0}));
	ASSERT_EQ(build_tree(p.limits, p.nodes, p.order), 0);
}

std::string hex(std::uint32_t id)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "%x:%x", id >> 16, id & 0xffff);
	return buf;
}

} // namespace

TEST(ShaperTree, Holds)
{
	struct holds_case {
		limit_key outer;
		limit_key inner;
		bool holds;
	};
	const std::vector<holds_case> cases{
		{key("10.0.0.0", 8, 0, 0), key("10.1.2.0", 24, 0, 0), true},
		{key("10.0.0.0", 8, 0, 0), key("11.1.2.0", 24, 0, 0), false},
		{key("10.1.2.0", 24, 0, 0), key("10.0.0.0", 8, 0, 0), false},
		// The same block narrowed by protocol or port.
		{key("10.1.2.0", 24, 0, 0), key("10.1.2.0", 24, 6, 80), true},
		{key("10.1.2.0", 24, 6, 0), key("10.1.2.0", 24, 6, 80), true},
		{key("10.1.2.0", 24, 0, 80), key("10.1.2.0", 24, 6, 80), true},
		{key("10.1.2.0", 24, 0, 80), key("10.1.2.7", 32, 17, 80), true},
		// Overlaps that do not nest.
		{key("10.1.2.0", 24, 6, 0), key("10.1.2.0", 24, 0, 80), false},
		{key("0.0.0.0", 0, 6, 0), key("10.1.2.0", 24, 0, 0), false},
		{key("10.1.2.0", 24, 0, 443), key("10.1.2.7", 32, 6, 80), false},
		{key("10.1.2.0", 24, 17, 0), key("10.1.2.7", 32, 6, 0), false},
		// Twins: the rw limit holds the one of one direction, not back.
		{key("10.1.2.0", 24, 6, 80, LIMIT_RW), key("10.1.2.0", 24, 6, 80), true},
		{key("10.1.2.0", 24, 6, 80), key("10.1.2.0", 24, 6, 80, LIMIT_RW), false},
		{key("10.1.2.0", 24, 6, 80), key("10.1.2.0", 24, 6, 80), false},
		// Direction is no matter for blocks apart.
		{key("10.1.2.0", 24, 0, 0), key("10.1.2.7", 32, 0, 0, LIMIT_RW), true},
		// IPv6 nests by all its bits, and never across families: the
		// IPv4 block of the same first bits, or of every address, holds
		// no IPv6 limit, nor the other way round.
		{key("2001:db8:7::", 48, 0, 0), key("2001:db8:7:1::", 64, 6, 80), true},
		{key("2001:db8:7::", 48, 0, 0), key("2001:db8:8::1", 128, 0, 0), false},
		{key("2001:db8::", 64, 0, 0), key("2001:db8:0:1::1", 128, 0, 0), false},
		{key("2001:db8::", 96, 0, 0), key("2001:db8::ff", 128, 0, 0), true},
		{key("::", 0, 0, 0), key("2001:db8::ff", 128, 0, 0), true},
		{key("32.1.13.184", 32, 0, 0), key("2001:db8::", 64, 0, 0), false},
		{key("0.0.0.0", 0, 0, 0), key("2001:db8::", 64, 0, 0), false},
		{key("::", 0, 0, 0), key("10.1.2.0", 24, 0, 0), false},
	};
	for (const holds_case &c : cases)
		EXPECT_EQ(holds(c.outer, c.inner), c.holds)
			<< c.outer.addr << "/" << int{c.outer.mask} << " " << int{c.outer.proto}
			<< "/" << c.outer.port << " over " << c.inner.addr << "/"
			<< int{c.inner.mask} << " " << int{c.inner.proto} << "/" << c.inner.port;
}

// Each limit's parent is the most specific limit that holds it; a limit
// that only overlaps another stands apart; the class's rate is the least
// above it; a tree lives on the frames device unless every class of it is
// fast.
TEST(ShaperTree, ParentsRatesAndDevices)
{
	placed p;
	place(p, {
			 {key("10.0.0.0", 8, 0, 0), 100 << 20},     // 0
			 {key("10.1.2.0", 24, 6, 80), 1 << 20},     // 1
			 {key("10.1.2.7", 32, 6, 80), 4 << 20},     // 2
			 {key("10.1.0.0", 16, 0, 0), 200 << 20},    // 3
			 {key("0.0.0.0", 0, 6, 0), 8 << 20},        // 4: overlaps
			 {key("10.1.2.7", 32, 6, 80, LIMIT_RW), 1}, // 5: twin of 2
			 {key("192.0.2.0", 24, 0, 0), 500 << 20},   // 6: alone, fast
		 });
	const int parents[]{-1, 3, 5, 0, -1, 1, -1};
	const int depths[]{1, 3, 5, 2, 1, 4, 1};
	for (int i = 0; i < 7; ++i) {
		EXPECT_EQ(p.nodes[i].parent, parents[i]) << i;
		EXPECT_EQ(p.nodes[i].depth, depths[i]) << i;
	}
	EXPECT_TRUE(p.nodes[0].has_children);
	EXPECT_FALSE(p.nodes[2].has_children);
	EXPECT_EQ(p.nodes[3].rate, 100 << 20);
	EXPECT_EQ(p.nodes[1].rate, 1 << 20);
	EXPECT_EQ(p.nodes[5].rate, 1);
	EXPECT_EQ(p.nodes[2].rate, 1);
	EXPECT_EQ(p.nodes[0].device, queue_device::frames);
	EXPECT_EQ(p.nodes[3].device, queue_device::frames);
	EXPECT_EQ(p.nodes[6].device, queue_device::bursts);
	EXPECT_EQ(p.nodes[4].device, queue_device::frames);
	// Parents come first.
	std::vector<int> seen(7, 0);
	for (const int i : p.order) {
		if (p.nodes[i].parent >= 0) {
			EXPECT_TRUE(seen[static_cast<std::size_t>(p.nodes[i].parent)]) << i;
		}
		seen[static_cast<std::size_t>(i)] = 1;
	}
}

// IPv6 limits nest as IPv4 ones do, and the two families' trees stand
// apart even where their first bits agree.
TEST(ShaperTree, FamiliesNestApart)
{
	placed p;
	place(p, {
			 {key("2001:db8:7::", 48, 0, 0), 100 << 20},    // 0
			 {key("2001:db8:7:1::", 64, 0, 0), 1 << 20},    // 1
			 {key("2001:db8:7:1::5", 128, 6, 80), 1 << 10}, // 2
			 {key("32.1.13.184", 29, 0, 0), 5 << 20},       // 3: 2001:db8's bits
			 {key("32.1.13.184", 32, 0, 0), 1 << 20},       // 4
			 {key("::", 0, 0, 0), 1 << 30},                 // 5
		 });
	const int parents[]{5, 0, 1, -1, 3, -1};
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(p.nodes[i].parent, parents[i]) << i;
	EXPECT_EQ(p.nodes[2].rate, 1 << 10);
	EXPECT_EQ(p.nodes[4].rate, 1 << 20);
}

// The key a set looks up to learn whether a limit of some shape holds its
// own: of that shape, a joint limit's among them, so that a limit set alone
// inside a joint limit's prefix is found to be held.
TEST(ShaperTree, KeysInEveryShape)
{
	for (const limit_key &k :
	     {key("192.0.2.7", 32, 6, 80), key("2001:db8:7:1::5", 128, 17, 53)})
		for (const unsigned length : {0U, 24U, 32U})
			for (int rank = 0; rank < rank_count; ++rank) {
				const shape sh = shape_of_rank(
					prefix_of(k.family, static_cast<std::uint8_t>(length)),
					rank);
				const limit_key in = key_in_shape(k, sh, side_write);
				EXPECT_EQ(rank_of(shape_of(in)), rank) << length << " " << rank;
				EXPECT_EQ(shape_of(in).prefix, sh.prefix);
				EXPECT_EQ(in.direction, sh.both ? LIMIT_RW : LIMIT_WRITE);
				EXPECT_TRUE(in_block(in, k));
			}
}

// A joint limit sits below nothing, though a broader limit holds one of
// its prefixes; a limit inside one of its prefixes sits below it, but below
// a limit of that prefix alone where there is one, in whichever order the
// limits come.
TEST(ShaperTree, JointLimitsNest)
{
	limit_key first = key("192.0.2.0", 24, 0, 0);
	first.joint = true;
	limit_key six = key("2001:db8:5::", 56, 0, 0);
	six.joint = true;
	const limit_key also[]{six};
	const limit_rec joint_rec{first, 10 << 20, 0, also, 1};
	const limit_rec outer{key("192.0.0.0", 16, 0, 0), 100 << 20, 0};
	const limit_rec in_six{key("2001:db8:5:1::", 64, 0, 0), 1 << 20, 0};
	const limit_rec host{key("192.0.2.7", 32, 0, 0), 1 << 20, 0};
	const limit_rec alone{key("192.0.2.0", 24, 0, 0), 2 << 20, 0};
	for (const bool alone_first : {false, true}) {
		placed p;
		if (alone_first) {
			ASSERT_TRUE(p.limits.push(alone));
		}
		for (const limit_rec &l : {outer, joint_rec, in_six, host})
			ASSERT_TRUE(p.limits.push(l));
		if (!alone_first) {
			ASSERT_TRUE(p.limits.push(alone));
		}
		ASSERT_EQ(build_tree(p.limits, p.nodes, p.order), 0);
		const int j = alone_first ? 2 : 1;
		const int a = alone_first ? 0 : 4;
		EXPECT_EQ(p.nodes[j].parent, -1);
		EXPECT_TRUE(p.nodes[j].has_children);
		EXPECT_EQ(p.nodes[j + 1].parent, j) << "the /64 below the joint limit";
		EXPECT_EQ(p.nodes[j + 2].parent, a) << "the host below the /24 alone";
		EXPECT_EQ(p.nodes[a].parent, alone_first ? 1 : 0) << "the /24 alone below the /16";
		EXPECT_EQ(p.nodes[j + 1].rate, 1 << 20);
	}
}

// A limit of every address holds every other limit.
TEST(ShaperTree, TheWholeSpaceHolds)
{
	placed p;
	place(p, {{key("0.0.0.0", 0, 0, 0), 1 << 20}, {key("10.1.2.0", 24, 6, 80), 4096}});
	EXPECT_EQ(p.nodes[1].parent, 0);
	EXPECT_EQ(p.nodes[1].rate, 4096);
}

// Limits of one block nest by shape: a protocol's below the whole
// block's, a port's below the protocol's, whatever order they come in.
TEST(ShaperTree, OneBlockNestsByShape)
{
	placed p;
	place(p, {{key("10.1.2.0", 24, 6, 80), 1000},
		  {key("10.1.2.0", 24, 0, 0), 3000},
		  {key("10.1.2.0", 24, 6, 0), 2000}});
	EXPECT_EQ(p.nodes[0].parent, 2);
	EXPECT_EQ(p.nodes[2].parent, 1);
	EXPECT_EQ(p.nodes[1].parent, -1);
	EXPECT_EQ(p.nodes[0].depth, 3);
	EXPECT_EQ(p.nodes[2].depth, 2);
	EXPECT_EQ(p.nodes[1].depth, 1);
}

// HTB nests eight classes at most: below the eighth a limit hangs from the
// deepest holder that can still have a child, and the others police it.
TEST(ShaperTree, DepthIsCapped)
{
	placed p;
	std::vector<std::pair<limit_key, std::int32_t>> chain;
	for (std::uint8_t mask = 8; mask <= 18; ++mask)
		chain.emplace_back(key("10.1.2.3", mask, 0, 0), 1000);
	place(p, chain);
	for (int i = 0; i < 8; ++i)
		EXPECT_EQ(p.nodes[i].depth, i + 1) << i;
	for (int i = 8; i < 11; ++i) {
		EXPECT_EQ(p.nodes[i].parent, 6) << i;
		EXPECT_EQ(p.nodes[i].depth, 8) << i;
	}
}

namespace {

// The classes and FIFOs of a side as the kernel would show them with
// `links` made.
void take_links(side_snapshot &now, const vec<link_change> &links)
{
	for (const link_change &l : links) {
		const int d = static_cast<int>(device_of(l.id));
		auto &classes = now.tc.classes[d];
		auto &fifos = now.tc.qdiscs[d];
		if (l.op == link_change_op::remove_class) {
			int kept = 0;
			for (int j = 0; j < classes.size(); ++j)
				if (classes[j].id != l.id)
					classes[kept++] = classes[j];
			while (classes.size() > kept)
				classes.pop();
		} else if (l.op == link_change_op::put_class) {
			class_entry e{};
			e.id = l.id;
			e.parent = minor_of(l.parent) == 0 ? TC_H_ROOT : l.parent;
			e.params = l.cls;
			bool changed = false;
			for (class_entry &c2 : classes)
				if (c2.id == l.id) {
					c2 = e;
					changed = true;
				}
			if (!changed)
				classes.push(e);
		} else {
			qdisc_entry q{};
			q.handle = std::uint32_t{minor_of(l.id)} << 16;
			q.parent = l.id;
			std::strcpy(q.kind, l.leaf.head_drop ? "pfifo_head_drop" : "bfifo");
			q.limit = l.leaf.limit;
			fifos.push(q);
		}
	}
}

// Drops from `v` what `gone` says of.
template <typename T, typename F> void drop_if(vec<T> &v, F gone)
{
	int kept = 0;
	for (int j = 0; j < v.size(); ++j)
		if (!gone(v[j]))
			v[kept++] = v[j];
	while (v.size() > kept)
		v.pop();
}

template <typename T> bool among(const vec<T> &v, const T &x)
{
	for (const T &y : v)
		if (std::memcmp(&x, &y, sizeof x) == 0)
			return true;
	return false;
}

// A side as the kernel would show it after the changes were made: its
// limits, classes, FIFOs, sets and devices, every one of them.  Without
// `whole`, as a run stopped right before the table's change leaves it.
void take(side_snapshot &now, const side_changes &c, const std::vector<limit_change> &changes,
	  bool whole = true)
{
	take_links(now, c.before_table);
	if (!whole)
		return;
	// The changes' own entries bring and take their leaves' elements of
	// the classes set; the rest of the set changes as planned.
	for (std::size_t i = 0; i < changes.size(); ++i) {
		const limit_change &ch = changes[i];
		limit_rec *found = nullptr;
		for (limit_rec &l : now.limits)
			if (l.key == ch.key)
				found = &l;
		if (ch.remove && found != nullptr) {
			const std::uint32_t leaf = found->leaf;
			drop_if(now.classes, [&](std::uint32_t id) { return id == leaf; });
			drop_if(now.limits, [&](const limit_rec &l) { return l.key == ch.key; });
		} else if (found != nullptr) {
			found->bps = ch.bps;
			found->also = ch.also;
			found->also_count = ch.also_count;
		} else if (!ch.remove) {
			const std::uint32_t leaf = c.leaves[static_cast<int>(i)];
			now.limits.push({ch.key, ch.bps, leaf, ch.also, ch.also_count});
			if (!among(now.classes, leaf))
				now.classes.push(leaf);
		}
	}
	for (const requeue &r : c.requeues)
		for (limit_rec &l : now.limits)
			if (l.key == r.key)
				l.leaf = r.id;
	take_links(now, c.after_table);
	drop_if(now.classes, [&](std::uint32_t id) { return among(c.classes_del, id); });
	now.classes.append(c.classes_add);
	drop_if(now.held, [&](const held_key &h) { return among(c.held_del, h); });
	now.held.append(c.held_add);
	if (c.remake_spans) {
		now.spans.clear();
		now.spans_stale = false;
	}
	drop_if(now.spans, [&](const span_count &sp) { return among(c.spans_del, sp); });
	now.spans.append(c.spans_add);
	for (int d = 0; d < queue_device_count; ++d) {
		if (c.uses[d] && now.tc.device[d] == 0)
			now.tc.device[d] = 100U + static_cast<std::uint32_t>(d);
		// A shard left with no class goes, with what it held.
		if (!c.uses[d] && spread_only(static_cast<queue_device>(d))) {
			now.tc.device[d] = 0;
			now.tc.classes[d].clear();
			now.tc.qdiscs[d].clear();
		}
	}
}

// A switch without a default, so that an op added later fails the build
// here rather than reading past a table of names.
const char *op_name(link_change_op op)
{
	switch (op) {
	case link_change_op::remove_class: return "remove";
	case link_change_op::put_class: return "class";
	case link_change_op::put_leaf: return "fifo";
	case link_change_op::put_catch: return "catch";
	case link_change_op::remove_leaf: return "remove-fifo";
	}
	return "?";
}

// The class changes before the table's, then "|" and those after it.
std::string links_text(const side_changes &c)
{
	std::string t;
	for (const vec<link_change> *part : {&c.before_table, &c.after_table}) {
		if (part == &c.after_table && part->size() > 0)
			t += t.empty() ? "|" : " |";
		for (const link_change &l : *part) {
			t += std::string{t.empty() ? "" : " "} + op_name(l.op) + " " + hex(l.id);
			if (l.op == link_change_op::put_class)
				t += "<" + hex(l.parent);
		}
	}
	return t;
}

struct side_run {
	side_snapshot now;
	std::vector<limit_change> changes;
	side_changes out;
	int err;
};

void run(side_run &r, const std::vector<limit_change> &changes)
{
	r.changes = changes;
	r.err = plan_side(r.now, r.changes.data(), static_cast<int>(r.changes.size()), r.out);
}

// `now` after each of `runs` was planned and made whole in turn.
void replay(side_snapshot &now, const std::vector<std::vector<limit_change>> &runs)
{
	for (const std::vector<limit_change> &changes : runs) {
		side_changes out{};
		ASSERT_EQ(plan_side(now, changes.data(), static_cast<int>(changes.size()), out), 0);
		take(now, out, changes);
	}
}

} // namespace

// Nesting a limit below another and taking the outer one away again: the
// held limit's class moves (HTB moves no class: it is made anew, under its
// partner number, before the table moves the limit to it, and the old one
// goes after), the outer limit's inner class comes and goes, its held
// element with it, and the classes set follows all but the changes' own
// leaves, which their entries bring and take.  Nested again, every class
// has its first number back.
TEST(ShaperReconcile, NestAndUnnest)
{
	const limit_key outer = key("10.1.0.0", 16, 0, 0);
	const limit_key inner = key("10.1.2.0", 24, 6, 80);
	side_run one{};
	run(one, {{outer, 2048, false}, {inner, 4096, false}});
	ASSERT_EQ(one.err, 0);
	ASSERT_EQ(one.out.leaves.size(), 2);
	const std::uint32_t leaf_outer = one.out.leaves[0];
	const std::uint32_t leaf_inner = one.out.leaves[1];
	ASSERT_EQ(one.out.classes_add.size(), 1);
	const std::uint32_t inner_class = one.out.classes_add[0];
	EXPECT_EQ(device_of(inner_class), queue_device::frames);
	// Each leaf's FIFO follows its class.
	EXPECT_EQ(links_text(one.out), "class " + hex(inner_class) + "<1a7e:0 class " +
					       hex(leaf_outer) + "<" + hex(inner_class) + " fifo " +
					       hex(leaf_outer) + " class " + hex(leaf_inner) + "<" +
					       hex(inner_class) + " fifo " + hex(leaf_inner));
	ASSERT_EQ(one.out.held_add.size(), 1);
	const held_key h = held_of(outer, leaf_inner);
	EXPECT_EQ(std::memcmp(&one.out.held_add[0], &h, sizeof h), 0);
	// The held limit is guaranteed nothing of its own and borrows.
	EXPECT_EQ(one.out.before_table[3].cls.rate, 1U);
	EXPECT_EQ(one.out.before_table[3].cls.ceil, 4096U);
	EXPECT_EQ(one.out.before_table[0].cls.rate, 2048U);
	EXPECT_EQ(one.out.after_table.size(), 0);

	// Made as planned, the side plans no change at all.
	side_run again{};
	take(again.now, one.out, one.changes);
	side_run same{};
	take(same.now, one.out, one.changes);
	run(same, {});
	ASSERT_EQ(same.err, 0);
	EXPECT_EQ(links_text(same.out), "");
	EXPECT_EQ(same.out.classes_add.size() + same.out.classes_del.size() +
			  same.out.held_add.size() + same.out.held_del.size() +
			  same.out.requeues.size(),
		  0U);

	run(again, {{outer, 0, true}});
	ASSERT_EQ(again.err, 0);
	const std::uint32_t moved = leaf_inner ^ 0x8000U;
	ASSERT_TRUE(usable_minor(minor_of(moved)));
	// The moved class is made first; the two leaves below the inner class
	// go after the table's change, then it.
	const std::uint32_t low = std::min(leaf_outer, leaf_inner);
	const std::uint32_t high = std::max(leaf_outer, leaf_inner);
	EXPECT_EQ(links_text(again.out), "class " + hex(moved) + "<1a7e:0 fifo " + hex(moved) +
						 " | remove " + hex(low) + " remove " + hex(high) +
						 " remove " + hex(inner_class));
	ASSERT_EQ(again.out.requeues.size(), 1);
	EXPECT_EQ(again.out.requeues[0].id, moved);
	ASSERT_EQ(again.out.classes_add.size(), 1);
	EXPECT_EQ(again.out.classes_add[0], moved);
	ASSERT_EQ(again.out.classes_del.size(), 2);
	EXPECT_EQ(std::min(again.out.classes_del[0], again.out.classes_del[1]),
		  std::min(inner_class, leaf_inner));
	EXPECT_EQ(std::max(again.out.classes_del[0], again.out.classes_del[1]),
		  std::max(inner_class, leaf_inner));
	EXPECT_EQ(again.out.held_del.size(), 1);
	EXPECT_EQ(again.out.leaves[0], 0U);

	side_run back{};
	replay(back.now, {one.changes, again.changes});
	run(back, {{outer, 2048, false}});
	ASSERT_EQ(back.err, 0);
	EXPECT_EQ(back.out.leaves[0], leaf_outer);
	ASSERT_EQ(back.out.requeues.size(), 1);
	EXPECT_EQ(back.out.requeues[0].id, leaf_inner);
	EXPECT_EQ(links_text(back.out), links_text(one.out) + " | remove " + hex(moved));
}

namespace {

limit_key joint(limit_key k)
{
	k.joint = true;
	return k;
}

} // namespace

// A joint limit is one class for all its prefixes: it sits below no other
// limit, the limits inside any of its prefixes sit below it (held by that
// prefix alone), and a limit of its first prefix alone is another limit.
// A prefix in two joint limits is refused; a new set of prefixes moves the
// entries, not the class; a removal that names other prefixes is another
// limit's, and takes nothing away.
TEST(ShaperReconcile, JointLimits)
{
	const limit_key first = joint(key("192.0.2.5", 32, 0, 0));
	static const limit_key six[] = {joint(key("2001:db8:5::", 56, 0, 0))};
	static const limit_key other_six[] = {joint(key("2001:db8:6::", 56, 0, 0))};
	const limit_key inside = key("2001:db8:5:1::", 64, 0, 0);
	const limit_key alone = key("192.0.2.5", 32, 0, 0);
	const limit_key outer = key("192.0.2.0", 24, 0, 0);
	side_run one{};
	run(one, {{first, 10 << 20, false, six, 1},
		  {inside, 1 << 20, false},
		  {alone, 2 << 20, false},
		  {outer, 50 << 20, false}});
	ASSERT_EQ(one.err, 0);
	const std::uint32_t leaf_joint = one.out.leaves[0];
	const std::uint32_t leaf_inside = one.out.leaves[1];
	// The limit inside the joint one's IPv6 prefix sits below its inner
	// class, held by that prefix; the joint limit itself below nothing,
	// though the /24 holds its IPv4 prefix, which polices it.
	std::uint32_t inner = 0;
	for (const link_change &l : one.out.before_table)
		if (l.op == link_change_op::put_class && l.id == leaf_joint)
			inner = l.parent;
	ASSERT_NE(minor_of(inner), 0) << links_text(one.out);
	bool inside_below = false;
	for (const link_change &l : one.out.before_table)
		inside_below = inside_below || (l.op == link_change_op::put_class &&
						l.id == leaf_inside && l.parent == inner);
	EXPECT_TRUE(inside_below) << links_text(one.out);
	const held_key h = held_of(six[0], leaf_inside);
	ASSERT_EQ(one.out.held_add.size(), 2)
		<< "the /24 over the host alone, the /56 over the /64";
	EXPECT_TRUE(among(one.out.held_add, h));
	EXPECT_TRUE(among(one.out.held_add, held_of(outer, one.out.leaves[2])));
	// One add, its other prefix with it.
	ASSERT_EQ(one.out.entries.size(), 4);
	const entry_change *add = nullptr;
	for (const entry_change &e : one.out.entries)
		if (e.key == first)
			add = &e;
	ASSERT_NE(add, nullptr);
	EXPECT_EQ(add->op, entry_op::add);
	ASSERT_EQ(add->prefixes, 1);
	EXPECT_EQ(one.out.prefixes[add->prefixes_at], six[0]);
	// Each prefix counted in each span around it: /0 to /32 of the hosts,
	// /0 to /24 of the /24, /0, /32 and /48 of the /56, and those and
	// the /64 of the limit inside.
	EXPECT_EQ(one.out.spans_add.size(), 5 + 5 + 4 + 3 + 4);

	// Another joint limit with the /56: refused.
	static const limit_key twice[] = {joint(key("2001:db8:5::", 56, 0, 0))};
	side_run clash{};
	replay(clash.now, {one.changes});
	run(clash, {{joint(key("198.51.100.7", 32, 0, 0)), 1, false, twice, 1}});
	EXPECT_EQ(clash.err, EADDRINUSE);

	// A removal that names other prefixes: another limit, nothing goes.
	side_run miss{};
	replay(miss.now, {one.changes});
	run(miss, {{first, 0, true, other_six, 1}});
	ASSERT_EQ(miss.err, 0);
	EXPECT_EQ(miss.out.entries.size(), 0);
	EXPECT_EQ(links_text(miss.out), "");

	// A prefix more after the same first: the same limit, in the same
	// class, with the new prefix's entries and no other change.
	static const limit_key more[] = {joint(key("203.0.113.0", 24, 0, 0)), six[0]};
	side_run grown{};
	replay(grown.now, {one.changes});
	run(grown, {{first, 10 << 20, false, more, 2}});
	ASSERT_EQ(grown.err, 0);
	EXPECT_EQ(grown.out.leaves[0], leaf_joint);
	ASSERT_EQ(grown.out.entries.size(), 1);
	EXPECT_EQ(grown.out.entries[0].op, entry_op::rejoin);
	ASSERT_EQ(grown.out.entries[0].prefixes, 1);
	EXPECT_EQ(grown.out.entries[0].gone, 0);
	EXPECT_EQ(grown.out.prefixes[grown.out.entries[0].prefixes_at], more[0]);
	EXPECT_EQ(links_text(grown.out), "");
	EXPECT_EQ(grown.out.requeues.size() + grown.out.held_add.size() + grown.out.held_del.size(),
		  0U);

	// Another prefix in place of the /56: its entries go and the new
	// one's come, and the /64 no longer inside the limit moves to the
	// top of its device, the joint limit's class with it, as it has no
	// child left: both requeued, the joint one with no prefix it kept.
	side_run moved{};
	replay(moved.now, {one.changes});
	run(moved, {{first, 10 << 20, false, other_six, 1}});
	ASSERT_EQ(moved.err, 0);
	const entry_change &j = moved.out.entries[0];
	EXPECT_EQ(j.op, entry_op::rejoin);
	ASSERT_EQ(j.prefixes, 1);
	ASSERT_EQ(j.gone, 1);
	EXPECT_EQ(moved.out.prefixes[j.prefixes_at], other_six[0]);
	EXPECT_EQ(moved.out.prefixes[j.prefixes_at + 1], six[0]);
	EXPECT_EQ(j.id, moved.out.leaves[0]);
	ASSERT_EQ(moved.out.requeues.size(), 2);
	for (const requeue &r : moved.out.requeues) {
		EXPECT_TRUE(r.key == inside || r.key == first);
		EXPECT_EQ(r.prefixes, 0);
	}
	EXPECT_TRUE(among(moved.out.held_del, h));
}

// A change stopped after its new classes were made and before the table's
// change: the same change again takes those classes as they are and plans
// what the unbroken one did after them; any other run takes them away, and
// the classes the table names stay as they were.
TEST(ShaperReconcile, StoppedBeforeTheTable)
{
	const limit_key outer = key("10.1.0.0", 16, 0, 0);
	const limit_key inner = key("10.1.2.0", 24, 6, 80);
	struct stop_case {
		const char *name;
		std::vector<std::vector<limit_change>> before;
		std::vector<limit_change> change;
	};
	const std::vector<stop_case> cases{
		{"nest", {{{inner, 4096, false}}}, {{outer, 2048, false}}},
		{"unnest", {{{outer, 2048, false}, {inner, 4096, false}}}, {{outer, 0, true}}},
		{"to the bursts device", {{{inner, 4096, false}}}, {{inner, 1 << 30, false}}},
	};
	for (const stop_case &c : cases) {
		side_run whole{};
		replay(whole.now, c.before);
		run(whole, c.change);
		ASSERT_EQ(whole.err, 0) << c.name;
		const std::string planned = links_text(whole.out);
		ASSERT_NE(planned.find("class"), std::string::npos) << c.name;
		ASSERT_NE(planned.find('|'), std::string::npos) << c.name;
		auto stop = [&](side_run &r) {
			replay(r.now, c.before);
			take(r.now, whole.out, c.change, false);
		};

		side_run retried{};
		stop(retried);
		run(retried, c.change);
		ASSERT_EQ(retried.err, 0) << c.name;
		EXPECT_EQ(links_text(retried.out), planned.substr(planned.find('|'))) << c.name;
		ASSERT_EQ(retried.out.requeues.size(), whole.out.requeues.size()) << c.name;
		for (int i = 0; i < whole.out.requeues.size(); ++i)
			EXPECT_EQ(retried.out.requeues[i].id, whole.out.requeues[i].id) << c.name;
		EXPECT_EQ(retried.out.leaves[0], whole.out.leaves[0]) << c.name;

		side_run repaired{};
		stop(repaired);
		run(repaired, {});
		ASSERT_EQ(repaired.err, 0) << c.name;
		// Every class made goes, and nothing else changes.
		std::vector<std::uint32_t> made;
		std::vector<std::uint32_t> removed;
		for (const link_change &l : whole.out.before_table)
			if (l.op == link_change_op::put_class)
				made.push_back(l.id);
		for (const link_change &l : repaired.out.before_table)
			if (l.op == link_change_op::remove_class)
				removed.push_back(l.id);
		std::sort(made.begin(), made.end());
		std::sort(removed.begin(), removed.end());
		EXPECT_EQ(removed, made) << c.name << ": " << planned;
		EXPECT_EQ(repaired.out.before_table.size(), static_cast<int>(removed.size()))
			<< c.name;
		EXPECT_EQ(repaired.out.after_table.size(), 0) << c.name;
		EXPECT_EQ(repaired.out.requeues.size() + repaired.out.classes_add.size() +
				  repaired.out.classes_del.size(),
			  0)
			<< c.name;
	}
}

// A rate that crosses the line between the devices moves the class, and
// with it the queue entry; a class broken by hand is made again.
TEST(ShaperReconcile, MovesAndRepairs)
{
	const limit_key k = key("192.0.2.0", 24, 0, 0);
	side_run first{};
	run(first, {{k, 1 << 20, false}});
	ASSERT_EQ(first.err, 0);
	const std::uint32_t slow = first.out.leaves[0];
	EXPECT_EQ(device_of(slow), queue_device::frames);

	side_run fast{};
	take(fast.now, first.out, first.changes);
	run(fast, {{k, 1 << 30, false}});
	ASSERT_EQ(fast.err, 0);
	const std::uint32_t moved = fast.out.leaves[0];
	EXPECT_EQ(device_of(moved), queue_device::bursts);
	EXPECT_EQ(minor_of(moved), minor_of(slow));
	ASSERT_EQ(fast.out.requeues.size(), 1);
	EXPECT_EQ(fast.out.requeues[0].id, moved);
	EXPECT_EQ(links_text(fast.out),
		  "class " + hex(moved) + "<1a7f:0 fifo " + hex(moved) + " | remove " + hex(slow));
	ASSERT_EQ(fast.out.classes_add.size(), 1);
	ASSERT_EQ(fast.out.classes_del.size(), 1);
	EXPECT_FALSE(fast.out.before_table[1].leaf.head_drop);

	// A new rate on the same device changes the class in place, with the
	// table's change: a run refused before it leaves the class as it was.
	side_run faster{};
	take(faster.now, first.out, first.changes);
	run(faster, {{k, 2 << 20, false}});
	ASSERT_EQ(faster.err, 0);
	EXPECT_EQ(links_text(faster.out), "| class " + hex(slow) + "<1a7e:0 fifo " + hex(slow));
	EXPECT_EQ(faster.out.requeues.size(), 0);

	side_run broken{};
	take(broken.now, first.out, first.changes);
	broken.now.tc.classes[0].clear();
	run(broken, {});
	ASSERT_EQ(broken.err, 0);
	EXPECT_EQ(links_text(broken.out), "class " + hex(slow) + "<1a7e:0 fifo " + hex(slow));

	// A FIFO like the leaf's own but under another handle, put there by
	// hand, is not the leaf's: the leaf gets its own again.
	side_run foreign{};
	take(foreign.now, first.out, first.changes);
	for (qdisc_entry &q : foreign.now.tc.qdiscs[0])
		if (q.parent == slow)
			q.handle = 0x99U << 16;
	run(foreign, {});
	ASSERT_EQ(foreign.err, 0);
	EXPECT_EQ(links_text(foreign.out), "| fifo " + hex(slow));
}

namespace {

// The side's limits, in key order, a word each: "10.1.2.0/24 6/80 r=4096".
std::string limits_text(const side_snapshot &now)
{
	std::vector<std::string> words;
	for (const limit_rec &l : now.limits) {
		in_addr a{htonl(l.key.addr)};
		char buf[64];
		std::snprintf(buf, sizeof buf, "%s/%d %d/%d %s=%d", inet_ntoa(a), l.key.mask,
			      l.key.proto, l.key.port,
			      l.key.direction == LIMIT_RW     ? "rw"
			      : l.key.direction == LIMIT_READ ? "r"
							      : "w",
			      l.bps);
		words.emplace_back(buf);
	}
	std::sort(words.begin(), words.end());
	std::string t;
	for (const std::string &w : words)
		t += (t.empty() ? "" : " ") + w;
	return t;
}

// Span elements as "10.1.0.0/16#2", sorted.
std::string spans_text(const vec<span_count> &spans)
{
	std::vector<std::string> words;
	for (const span_count &sp : spans) {
		in_addr a{};
		std::uint32_t mask = 0;
		std::memcpy(&a, sp.key.bytes.data(), 4);
		std::memcpy(&mask, sp.key.bytes.data() + 4, 4);
		words.push_back(std::string{inet_ntoa(a)} + "/" +
				std::to_string(__builtin_popcount(mask)) + "#" +
				std::to_string(sp.count));
	}
	std::sort(words.begin(), words.end());
	std::string t;
	for (const std::string &w : words)
		t += (t.empty() ? "" : " ") + w;
	return t;
}

// `to` made a copy of `from`: the records hold no copy of their own.
void copy(side_snapshot &to, const side_snapshot &from)
{
	std::memcpy(to.ranks, from.ranks, sizeof to.ranks);
	std::memcpy(to.tc.device, from.tc.device, sizeof to.tc.device);
	to.spans_stale = from.spans_stale;
	to.limits.clear();
	to.limits.append(from.limits);
	to.policed.clear();
	to.policed.append(from.policed);
	to.classes.clear();
	to.classes.append(from.classes);
	to.held.clear();
	to.held.append(from.held);
	to.spans.clear();
	to.spans.append(from.spans);
	for (int d = 0; d < queue_device_count; ++d) {
		to.tc.classes[d].clear();
		to.tc.classes[d].append(from.tc.classes[d]);
		to.tc.qdiscs[d].clear();
		to.tc.qdiscs[d].append(from.tc.qdiscs[d]);
	}
}

// Made as planned, the side plans nothing more.
void expect_settled(const side_snapshot &now, const char *name)
{
	side_changes out{};
	ASSERT_EQ(plan_side(now, nullptr, 0, out), 0) << name;
	EXPECT_EQ(links_text(out), "") << name;
	EXPECT_EQ(out.classes_add.size() + out.classes_del.size() + out.held_add.size() +
			  out.held_del.size() + out.spans_add.size() + out.spans_del.size() +
			  out.requeues.size(),
		  0)
		<< name;
	EXPECT_FALSE(out.remake_spans) << name;
}

// How many classes of `now`'s limits sit on each frames shard: "2 2 2".
std::string shard_fill_text(const side_snapshot &now, int shards)
{
	std::string t;
	for (int k = 0; k < shards; ++k) {
		int n = 0;
		for (const limit_rec &l : now.limits)
			n += device_of(l.leaf) == shard_device(k);
		t += (k == 0 ? "" : " ") + std::to_string(n);
	}
	return t;
}

// A shard size for one test, and the default again after it.
struct shard_size_for_test {
	explicit shard_size_for_test(const char *size)
	{
		setenv("IPRATE_SHAPER_SHARD_SIZE", size, 1);
	}
	~shard_size_for_test() { unsetenv("IPRATE_SHAPER_SHARD_SIZE"); }
	shard_size_for_test(const shard_size_for_test &) = delete;
	shard_size_for_test &operator=(const shard_size_for_test &) = delete;
};

} // namespace

// Changes of one key in one run, as a restore of a file with a key twice
// makes them: the later holds, and two alike are one.
TEST(ShaperReconcile, ChangesOfOneKey)
{
	const limit_key k = key("192.0.2.0", 24, 6, 80);
	const limit_key other = key("198.51.100.0", 24, 0, 0);
	struct one_key_case {
		const char *name;
		std::vector<limit_change> before;
		std::vector<limit_change> change;
		const char *limits;
		int classes_made;
	};
	const std::vector<one_key_case> cases{
		{"new, set twice",
		 {},
		 {{k, 1000, false}, {k, 2000, false}},
		 "192.0.2.0/24 6/80 r=2000",
		 1},
		{"new, alike twice",
		 {},
		 {{k, 1000, false}, {k, 1000, false}},
		 "192.0.2.0/24 6/80 r=1000",
		 1},
		{"new, set then removed", {}, {{k, 1000, false}, {k, 0, true}}, "", 0},
		{"new, removed then set",
		 {},
		 {{k, 0, true}, {k, 3000, false}},
		 "192.0.2.0/24 6/80 r=3000",
		 1},
		{"kept, set then removed",
		 {{k, 1000, false}},
		 {{k, 3000, false}, {k, 0, true}},
		 "",
		 0},
		{"kept, removed then set",
		 {{k, 1000, false}},
		 {{k, 0, true}, {k, 3000, false}},
		 "192.0.2.0/24 6/80 r=3000",
		 1},
		{"new, set twice among others",
		 {},
		 {{k, 1000, false}, {other, 500, false}, {k, 2000, false}},
		 "192.0.2.0/24 6/80 r=2000 198.51.100.0/24 0/0 r=500",
		 2},
		{"beside another",
		 {{other, 5000, false}},
		 {{k, 1000, false}, {other, 0, true}, {k, 7000, false}},
		 "192.0.2.0/24 6/80 r=7000",
		 1},
	};
	// Many keys each set twice, every first change before every second,
	// the keys in another order each time: each key's later rate holds.
	std::vector<limit_change> twice;
	for (int pass = 0; pass < 2; ++pass)
		for (int n = 0; n < 40; ++n) {
			const int host = pass == 0 ? n + 1 : (n * 7) % 40 + 1;
			const std::string addr = "192.0.2." + std::to_string(host);
			twice.push_back({key(addr.c_str(), 32, 0, 0),
					 pass == 0 ? 1000 : 2000 + host, false});
		}
	// The changes' own entries: one a key, the later change's, in key
	// order.
	const auto one_a_key = [](const side_changes &out) {
		for (int i = 1; i < out.entries.size(); ++i)
			if (!(out.entries[i - 1].key < out.entries[i].key))
				return false;
		return true;
	};
	side_run mixed{};
	run(mixed, twice);
	ASSERT_EQ(mixed.err, 0);
	EXPECT_EQ(mixed.out.entries.size(), 40);
	EXPECT_TRUE(one_a_key(mixed.out));
	take(mixed.now, mixed.out, mixed.changes);
	ASSERT_EQ(mixed.now.limits.size(), 40);
	for (const limit_rec &l : mixed.now.limits)
		EXPECT_EQ(l.bps, 2000 + static_cast<int>(l.key.addr & 0xffU))
			<< limits_text(mixed.now);
	expect_settled(mixed.now, "each set twice");
	for (const one_key_case &c : cases) {
		side_run r{};
		replay(r.now, {c.before});
		run(r, c.change);
		ASSERT_EQ(r.err, 0) << c.name;
		int made = 0;
		for (const vec<link_change> *part : {&r.out.before_table, &r.out.after_table})
			for (const link_change &l : *part)
				made += l.op == link_change_op::put_class;
		EXPECT_EQ(made, c.classes_made) << c.name << ": " << links_text(r.out);
		EXPECT_TRUE(one_a_key(r.out)) << c.name;
		take(r.now, r.out, r.changes);
		EXPECT_EQ(limits_text(r.now), c.limits) << c.name;
		expect_settled(r.now, c.name);
	}
}

// Each span counts its limits in elements numbered from 1: a new limit
// adds the next, a removed one takes the last away, and spans an earlier
// build made are made anew whole.
TEST(ShaperReconcile, Spans)
{
	side_run r{};
	run(r, {{key("10.1.2.0", 24, 0, 0), 1000, false},
		{key("10.1.3.0", 24, 6, 0), 1000, false},
		{key("10.2.0.0", 16, 0, 0), 1000, false}});
	ASSERT_EQ(r.err, 0);
	const std::string all = "0.0.0.0/0#1 0.0.0.0/0#2 0.0.0.0/0#3 10.0.0.0/8#1 10.0.0.0/8#2 "
				"10.0.0.0/8#3 10.1.0.0/16#1 10.1.0.0/16#2 10.1.2.0/24#1 "
				"10.1.3.0/24#1 10.2.0.0/16#1";
	EXPECT_EQ(spans_text(r.out.spans_add), all);
	EXPECT_EQ(r.out.spans_del.size(), 0);
	EXPECT_FALSE(r.out.remake_spans);
	take(r.now, r.out, r.changes);

	side_run less{};
	copy(less.now, r.now);
	run(less, {{key("10.1.2.0", 24, 0, 0), 0, true}});
	ASSERT_EQ(less.err, 0);
	EXPECT_EQ(spans_text(less.out.spans_del),
		  "0.0.0.0/0#3 10.0.0.0/8#3 10.1.0.0/16#2 10.1.2.0/24#1");
	EXPECT_EQ(less.out.spans_add.size(), 0);

	side_run stale{};
	copy(stale.now, r.now);
	stale.now.spans.clear();
	stale.now.spans_stale = true;
	run(stale, {});
	ASSERT_EQ(stale.err, 0);
	EXPECT_TRUE(stale.out.remake_spans);
	EXPECT_EQ(spans_text(stale.out.spans_add), all);
	take(stale.now, stale.out, stale.changes);
	expect_settled(stale.now, "stale spans remade");
}

// Trees go to the emptiest of as many frames shards as the side's limits
// call for, a whole tree on its top's; a set and a restore alike.
TEST(ShaperReconcile, Shards)
{
	const shard_size_for_test size{"2"};
	std::vector<limit_change> six;
	for (int i = 1; i <= 6; ++i)
		six.push_back(
			{key(("192.0.2." + std::to_string(i)).c_str(), 32, 0, 0), 1000, false});
	side_run at_once{};
	run(at_once, six);
	ASSERT_EQ(at_once.err, 0);
	take(at_once.now, at_once.out, at_once.changes);
	EXPECT_EQ(shard_fill_text(at_once.now, 4), "2 2 2 0");
	expect_settled(at_once.now, "six at once");

	// One by one, each to the emptiest shard there may be by then.
	side_snapshot one_by_one{};
	for (const limit_change &c : six)
		replay(one_by_one, {{c}});
	EXPECT_EQ(shard_fill_text(one_by_one, 4), "2 2 2 0");

	// Two gone from the first shard: the next two go there.
	side_run refill{};
	copy(refill.now, at_once.now);
	std::vector<limit_change> changes;
	for (const limit_rec &l : at_once.now.limits)
		if (device_of(l.leaf) == shard_device(0))
			changes.push_back({l.key, 0, true});
	ASSERT_EQ(changes.size(), 2U);
	changes.push_back({key("198.51.100.1", 32, 0, 0), 1000, false});
	changes.push_back({key("198.51.100.2", 32, 0, 0), 1000, false});
	run(refill, changes);
	ASSERT_EQ(refill.err, 0);
	take(refill.now, refill.out, refill.changes);
	EXPECT_EQ(shard_fill_text(refill.now, 4), "2 2 2 0");
	EXPECT_EQ(refill.out.requeues.size(), 0);

	// A broader limit over two on different shards: both go to one.
	side_run nest{};
	copy(nest.now, at_once.now);
	run(nest, {{key("192.0.2.0", 29, 0, 0), 9000, false}});
	ASSERT_EQ(nest.err, 0);
	take(nest.now, nest.out, nest.changes);
	const std::uint32_t top = nest.now.limits[0].leaf;
	for (const limit_rec &l : nest.now.limits)
		EXPECT_EQ(device_of(l.leaf), device_of(top)) << limits_text(nest.now);
	expect_settled(nest.now, "nested");
}

// A tree whose classes sit on two devices (a child's class put elsewhere
// by hand) comes back whole on its top's device: the child moves.
TEST(ShaperReconcile, TreeOnItsTopsDevice)
{
	const shard_size_for_test size{"1"};
	const limit_key outer = key("10.1.0.0", 16, 0, 0);
	const limit_key inner = key("10.1.2.0", 24, 0, 0);
	side_snapshot now{};
	replay(now, {{{outer, 9000, false}, {inner, 1000, false}}});
	limit_rec *child = nullptr;
	for (limit_rec &l : now.limits)
		if (l.key == inner)
			child = &l;
	ASSERT_NE(child, nullptr);
	const queue_device top_device =
		device_of(now.limits[0].key == outer ? now.limits[0].leaf : now.limits[1].leaf);
	const queue_device elsewhere = shard_device(top_device == shard_device(0) ? 1 : 0);
	// The child's class as made by hand on the other shard.
	const std::uint32_t moved = classid(elsewhere, minor_of(child->leaf));
	now.tc.device[static_cast<int>(elsewhere)] = 200;
	now.tc.classes[static_cast<int>(elsewhere)].push(
		{moved, TC_H_ROOT, class_params_of(1000, false), {}});
	for (std::uint32_t &id : now.classes)
		if (id == child->leaf)
			id = moved;
	child->leaf = moved;

	side_run r{};
	copy(r.now, now);
	run(r, {});
	ASSERT_EQ(r.err, 0);
	ASSERT_EQ(r.out.requeues.size(), 1) << links_text(r.out);
	EXPECT_TRUE(r.out.requeues[0].key == inner);
	EXPECT_EQ(device_of(r.out.requeues[0].id), top_device);
	take(r.now, r.out, r.changes);
	expect_settled(r.now, "tree whole again");
}

// A class that must move whose partner number is taken gets another free
// number, never one in use.
TEST(ShaperReconcile, MoveBesideATakenPartner)
{
	// Both limits on one device, where the partner numbers meet.
	const shard_size_for_test size{"2048"};
	const limit_key outer = key("10.1.0.0", 16, 0, 0);
	const limit_key inner = key("10.1.2.0", 24, 6, 80);
	const limit_key beside = key("192.0.2.0", 24, 0, 0);
	side_snapshot now{};
	replay(now, {{{inner, 4096, false}, {beside, 1000, false}}});
	std::uint32_t leaf = 0;
	for (const limit_rec &l : now.limits)
		if (l.key == inner)
			leaf = l.leaf;
	const std::uint32_t partner = leaf ^ 0x8000U;
	// The other limit's class renumbered by hand to the partner number.
	for (limit_rec &l : now.limits)
		if (l.key == beside) {
			for (std::uint32_t &id : now.classes)
				if (id == l.leaf)
					id = partner;
			for (class_entry &e : now.tc.classes[0])
				if (e.id == l.leaf)
					e.id = partner;
			for (qdisc_entry &q : now.tc.qdiscs[0])
				if (q.parent == l.leaf) {
					q.parent = partner;
					q.handle = std::uint32_t{minor_of(partner)} << 16;
				}
			l.leaf = partner;
		}
	expect_settled(now, "renumbered");

	side_run r{};
	copy(r.now, now);
	run(r, {{outer, 2048, false}});
	ASSERT_EQ(r.err, 0);
	ASSERT_EQ(r.out.requeues.size(), 1) << links_text(r.out);
	const std::uint32_t moved = r.out.requeues[0].id;
	EXPECT_NE(moved, partner);
	EXPECT_NE(moved, leaf);
	for (const std::uint32_t id : now.classes)
		EXPECT_NE(moved, id) << hex(id);
	take(r.now, r.out, r.changes);
	expect_settled(r.now, "nested beside the partner");
}

// A device with room for a new limit's classes but none for the class a
// kept limit must move to is refused whole (ENOSPC); one more free number
// and the same change plans.
TEST(ShaperReconcile, FullDevice)
{
	const limit_key outer = key("10.1.0.0", 16, 0, 0);
	const limit_key inner = key("10.1.2.0", 24, 6, 80);
	for (const int free : {2, 3}) {
		side_run r{};
		replay(r.now, {{{inner, 4096, false}}});
		const std::uint32_t leaf = r.now.limits[0].leaf;
		int left = free;
		for (std::uint32_t m = 1; m <= 0xffffU; ++m) {
			const std::uint32_t id =
				classid(queue_device::frames, static_cast<std::uint16_t>(m));
			if (!usable_minor(m) || id == leaf)
				continue;
			if (left > 0 && id != (leaf ^ 0x8000U)) {
				--left;
				continue;
			}
			r.now.classes.push(id);
		}
		run(r, {{outer, 2048, false}});
		EXPECT_EQ(r.err, free == 2 ? ENOSPC : 0) << free << " free";
	}
}

// A shard device that went with its classes (deleted by hand): the next
// run makes its classes again under their own numbers, and the side is
// whole.
TEST(ShaperReconcile, ShardDeviceGone)
{
	const shard_size_for_test size{"1"};
	side_snapshot now{};
	replay(now, {{{key("192.0.2.1", 32, 0, 0), 1000, false},
		      {key("192.0.2.2", 32, 0, 0), 1000, false}}});
	const int gone = static_cast<int>(shard_device(1));
	std::uint32_t leaf = 0;
	for (const limit_rec &l : now.limits)
		if (static_cast<int>(device_of(l.leaf)) == gone)
			leaf = l.leaf;
	ASSERT_NE(leaf, 0U) << "a limit on the second shard";
	now.tc.device[gone] = 0;
	now.tc.classes[gone].clear();
	now.tc.qdiscs[gone].clear();

	side_run r{};
	copy(r.now, now);
	run(r, {});
	ASSERT_EQ(r.err, 0);
	EXPECT_TRUE(r.out.uses[gone]);
	EXPECT_EQ(links_text(r.out), "class " + hex(leaf) + "<" + hex(classid(shard_device(1), 0)) +
					     " fifo " + hex(leaf));
	EXPECT_EQ(r.out.requeues.size(), 0);
	take(r.now, r.out, r.changes);
	expect_settled(r.now, "device made again");
}
