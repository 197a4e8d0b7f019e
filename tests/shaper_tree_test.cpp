// SPDX-License-Identifier: ISC
// Which limit holds which, and what a side's classes and sets must become
// when its limits change: worked out from records alone, with no kernel.
#include "reconcile.h"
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

limit_key key(const char *dotted, std::uint8_t mask, std::uint8_t proto, std::uint16_t port,
	      std::int32_t direction = LIMIT_READ)
{
	in_addr a{};
	inet_pton(AF_INET, dotted, &a);
	return {ntohl(a.s_addr) & netmask(mask), mask, proto, port, direction};
}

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
		auto &classes = now.device_classes[d];
		auto &fifos = now.device_qdiscs[d];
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

// A side as the kernel would show it after the changes were made: its
// limits, classes, FIFOs and sets.  Without `whole`, as a run stopped
// right before the table's change leaves it.
void take(side_snapshot &now, const side_changes &c, const std::vector<limit_change> &changes,
	  bool whole = true)
{
	take_links(now, c.before_table);
	if (!whole)
		return;
	for (std::size_t i = 0; i < changes.size(); ++i) {
		limit_rec *found = nullptr;
		for (limit_rec &l : now.limits)
			if (l.key == changes[i].key)
				found = &l;
		if (changes[i].remove) {
			int kept = 0;
			for (int j = 0; j < now.limits.size(); ++j)
				if (!(now.limits[j].key == changes[i].key))
					now.limits[kept++] = now.limits[j];
			while (now.limits.size() > kept)
				now.limits.pop();
		} else if (found != nullptr) {
			found->bps = changes[i].bps;
		} else {
			now.limits.push(
				{changes[i].key, changes[i].bps, c.leaves[static_cast<int>(i)]});
		}
	}
	for (const requeue &r : c.requeues)
		for (limit_rec &l : now.limits)
			if (l.key == r.key)
				l.leaf = r.id;
	take_links(now, c.after_table);
	now.classes.clear();
	for (const class_entry &e : now.device_classes[0])
		now.classes.push(e.id);
	for (const class_entry &e : now.device_classes[1])
		now.classes.push(e.id);
	int kept = 0;
	for (int j = 0; j < now.held.size(); ++j) {
		bool gone = false;
		for (const held_key &h : c.held_del)
			gone = gone || std::memcmp(&h, &now.held[j], sizeof h) == 0;
		if (!gone)
			now.held[kept++] = now.held[j];
	}
	while (now.held.size() > kept)
		now.held.pop();
	for (const held_key &h : c.held_add)
		now.held.push(h);
}

// The class changes before the table's, then "|" and those after it.
std::string links_text(const side_changes &c)
{
	std::string t;
	for (const vec<link_change> *part : {&c.before_table, &c.after_table}) {
		if (part == &c.after_table && part->size() > 0)
			t += t.empty() ? "|" : " |";
		for (const link_change &l : *part) {
			static const char *const ops[]{"remove", "class", "fifo"};
			t += std::string{t.empty() ? "" : " "} + ops[static_cast<int>(l.op)] + " " +
			     hex(l.id);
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
	broken.now.device_classes[0].clear();
	run(broken, {});
	ASSERT_EQ(broken.err, 0);
	EXPECT_EQ(links_text(broken.out), "class " + hex(slow) + "<1a7e:0 fifo " + hex(slow));
}
