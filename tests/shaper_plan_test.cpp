// SPDX-License-Identifier: ISC
// Plans made from facts alone: which steps a request takes, in which order,
// and where new rules go.
#include "keys.h"
#include "planner.h"

#include <linux/pkt_sched.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const char *const late_devices[]{"eth1", nullptr};

// Limits that fill the first two frames shards, so that the next goes to
// the third; and as many on each shard, so that the next goes to the first.
const std::uint32_t two_shards_full = 2 * static_cast<std::uint32_t>(shard_size());
const std::uint32_t shards_even = frames_shards * static_cast<std::uint32_t>(shard_size());

constexpr std::uint32_t leaf_a = 0x1a7e0120; // a frames class
constexpr std::uint32_t leaf_b = 0x1a7e0044;

// A side that holds other limits: the table, its two devices, the queue
// rules sending into them, and prefix lengths 32 and 16 in use.
side_facts populated()
{
	side_facts f{};
	f.state.table = true;
	f.state.prefix_hook = true;
	f.state.device[0] = 7;
	f.state.device[1] = 8;
	f.state.mtu = f.state.want_mtu = 1500;
	f.state.queue_rule = 50;
	f.state.mapped[0] = 7;
	f.state.mapped[1] = 8;
	f.state.jump[32] = 40;
	f.state.jump[16] = 41;
	// The key's spans count other limits; the /0 span a shard's share on
	// each shard, so that a new limit goes to the first.
	for (std::uint32_t &n : f.key.span_counts)
		n = 2;
	f.key.span_counts[0] = shards_even;
	return f;
}

// Such a side whose table has the key's prefix length and shape already.
side_facts shaped()
{
	side_facts f = populated();
	f.key.prefix_made = true;
	f.key.shape_made = true;
	return f;
}

std::string hex(std::uint32_t id)
{
	char buf[16];
	std::snprintf(buf, sizeof buf, "%x:%x", id >> 16, id & 0xffff);
	return buf;
}

// A plan's text where a new limit's class, written as 1a7e:120 (or on the
// third shard 1a71:120), is the first of `k`'s sequence, where the reader
// found none taken.
std::string placed(std::string want, const limit_key &k)
{
	char minor[8];
	std::snprintf(minor, sizeof minor, "%x", first_minor(k));
	for (const std::string major : {"1a7e:", "1a71:"}) {
		const std::string from = major + "120";
		for (std::size_t at = want.find(from); at != std::string::npos;
		     at = want.find(from, at + 1))
			want.replace(at, from.size(), major + minor);
	}
	return want;
}

std::string device_letter(queue_device d)
{
	return d == queue_device::frames   ? "f"
	       : d == queue_device::bursts ? "b"
					   : "f" + std::to_string(shard_of(d));
}

// The steps of a plan, one word each, in the order they are carried out,
// for comparing whole plans.  Each op's word comes from a switch without a
// default, so that an op added later fails the build here.
const char *link_word(link_op op)
{
	switch (op) {
	case link_op::make_device: return "make-device";
	case link_op::remove_device: return "remove-device";
	case link_op::set_frame_size: return "set-frame-size";
	}
	return "?";
}

std::string link_text(const link_step &st)
{
	return std::string{link_word(st.op)} + (st.side == side_read ? "/r" : "/w") + "." +
	       device_letter(st.device);
}

std::string side_letter(side_id s)
{
	return s == side_read ? "/r" : "/w";
}

std::string class_text(side_id s, const link_change &c)
{
	switch (c.op) {
	case link_change_op::put_class:
		return " class" + side_letter(s) + ":" + hex(c.id) + "@" +
		       std::to_string(c.cls.rate);
	case link_change_op::put_leaf: return " fifo" + side_letter(s) + ":" + hex(c.id);
	case link_change_op::remove_class:
		return " remove-class" + side_letter(s) + ":" + hex(c.id);
	case link_change_op::put_catch:
		return " catch" + side_letter(s) + ":" + hex(c.id) + ">" + hex(c.parent);
	case link_change_op::remove_leaf: return " remove-fifo" + side_letter(s) + ":" + hex(c.id);
	}
	return " ?";
}

std::string classes_text(side_id s, const vec<link_change> &changes)
{
	std::string t;
	for (const link_change &c : changes)
		t += class_text(s, c);
	return t;
}

const char *nft_word(nft_op op)
{
	switch (op) {
	case nft_op::add_table: return "add-table";
	case nft_op::drop_devices: return "drop-devices";
	case nft_op::add_devices: return "add-devices";
	case nft_op::add_queue_rule: return "add-queue-rule";
	case nft_op::map_device: return "map-device";
	case nft_op::unmap_device: return "unmap-device";
	case nft_op::delete_rule: return "delete-rule";
	case nft_op::add_prefix: return "add-prefix";
	case nft_op::add_shape: return "add-shape";
	case nft_op::delete_prefix_rule: return "delete-prefix-rule";
	case nft_op::delete_shape: return "delete-shape";
	case nft_op::delete_prefix: return "delete-prefix";
	case nft_op::delete_table: return "delete-table";
	case nft_op::renew_ip_rules: return "renew-ip-rules";
	case nft_op::renew_jump: return "renew-jump";
	}
	return "?";
}

std::string nft_text(const plan &p, const nft_step &st)
{
	std::string t = std::string{nft_word(st.op)} + side_letter(st.side);
	if (st.op == nft_op::add_table)
		t += p.prefix_hooks ? ":prefix" : ":devices";
	if (st.handle != 0)
		t += "#" + std::to_string(st.handle);
	if (st.op == nft_op::map_device || st.op == nft_op::unmap_device)
		t += "." + device_letter(static_cast<queue_device>(st.id));
	return t;
}

// A side's own entries and the spans counted, as the batch carries them,
// and the mark where the plan puts it there.
std::string entries_text(side_id s, const side_changes &c, const side_order &o)
{
	std::string t;
	for (const entry_change &e : c.entries) {
		if (e.op == entry_op::add)
			t += " add-limit" + side_letter(s) + ":" + hex(e.id);
		else if (e.op == entry_op::remove)
			t += " delete-limit" + side_letter(s) + ":" + hex(e.id);
		else
			t += " delete-policer" + side_letter(s) + " add-policer" + side_letter(s);
	}
	if (c.spans_add.size() > 0)
		t += " count-in" + side_letter(s);
	for (const flow_queues &q : c.flows_add)
		t += " give-flows" + side_letter(s) + ":" + hex(q.parent) +
		     (q.by_host ? "/hosts" : "");
	for (const flow_queues &q : c.flows_del)
		t += " take-flows" + side_letter(s) + ":" + hex(q.parent) + "/" +
		     std::to_string(q.count);
	for (const carry_change &k : c.carries) {
		if (k.was != 0)
			t += " delete-carry" + side_letter(s) + ":" + hex(k.was);
		if (k.now.leaf != 0)
			t += " carry" + side_letter(s) + ":" + hex(k.now.leaf);
	}
	if (o.mark_in_batch)
		t += " mark" + side_letter(s);
	return t;
}

// The whole plan in the order the executor carries it out: the devices
// made, the marks put alone in a transaction of their own (" | mark:"),
// then the classes run before the batch (" | classes:" after a mark), the
// batch, then each side's classes run after it and its mark taken away
// ("unmark", with the handle of a mark that was there already), and the
// devices removed.
std::string text(const plan &p)
{
	std::string t = "before:";
	for (int i = 0; i < p.before_count; ++i)
		t += " " + link_text(p.before[i]);
	std::string marks;
	for (const side_id s : {side_read, side_write})
		if (p.order[s].mark_alone)
			marks += " mark" + side_letter(s);
	if (!marks.empty())
		t += " | mark:" + marks + " | classes:";
	for (const side_id s : {side_read, side_write})
		t += classes_text(s, p.sides[s].before_table);
	t += " | batch:";
	for (const side_id s : {side_read, side_write})
		if (p.sides[s].spans_del.size() > 0)
			t += " count-out" + side_letter(s);
	for (int i = 0; i < p.late_from; ++i)
		t += " " + nft_text(p, p.batch[i]);
	for (const side_id s : {side_read, side_write})
		t += entries_text(s, p.sides[s], p.order[s]);
	for (int i = p.late_from; i < p.batch.size(); ++i)
		t += " " + nft_text(p, p.batch[i]);
	t += " | after:";
	for (const side_id s : {side_read, side_write}) {
		const side_order &o = p.order[s];
		t += classes_text(s, p.sides[s].after_table);
		if (o.unmark)
			t += " unmark" + side_letter(s) +
			     (o.mark != 0 ? "#" + std::to_string(o.mark) : "");
	}
	for (int i = 0; i < p.after_count; ++i)
		t += " " + link_text(p.after[i]);
	return t;
}

struct planned {
	int err;
	plan p;
};

planned make(const limit_key &k, bool set, std::int32_t bps, const side_facts &read,
	     const side_facts &write)
{
	change_ask ask{};
	ask.kind = change_kind::one;
	ask.one = {k, bps, !set};
	change_snapshot snap{};
	snap.sides[side_read] = read;
	snap.sides[side_write] = write;
	planned out{};
	out.err = plan_change(ask, snap, out.p);
	return out;
}

const limit_key host_w = key("198.51.100.1", 32, 0, 0, LIMIT_WRITE);

// The plan of a new write limit at 5000 alone on its device, in class 120
// (which `placed` moves to the key's own): its class and FIFO, a FIFO of
// another kind that a stopped run may have left there taken away first,
// then the table's `steps` and the limit's entries, which name the class.
std::string new_alone(const std::string &steps)
{
	return "before: class/w:1a7e:120@5000 remove-fifo/w:1a7e:120 fifo/w:1a7e:120 | batch: " +
	       steps + "add-limit/w:1a7e:120 count-in/w | after:";
}

} // namespace

// A side's first limit: its two devices before the table that sends into
// them, its class after the entries that name it.  Devices left without a
// table by a stopped run are made anew.
TEST(ShaperPlan, FirstLimitOfASide)
{
	side_facts none{};
	planned r = make(host_w, true, 1000, side_facts{}, none);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p),
		  "before: make-device/w.f make-device/w.b class/w:1a7e:81d@1000 "
		  "remove-fifo/w:1a7e:81d "
		  "fifo/w:1a7e:81d | batch: add-table/w:devices add-prefix/w add-shape/w "
		  "add-queue-rule/w "
		  "map-device/w.f map-device/w.b add-limit/w:1a7e:81d count-in/w | after:");
	EXPECT_EQ(r.p.result, 0);

	none.state.device[1] = 9;
	r = make(host_w, true, 1000, side_facts{}, none);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p).substr(0, 72),
		  "before: make-device/w.f remove-device/w.b make-device/w.b class/w:1a7e:8");
}

// More limits on a side: only what the key lacks, the rule of a new prefix
// length between the longer and the shorter ones, and the limit's class
// before its entries.
TEST(ShaperPlan, NewLimitBesideOthers)
{
	side_facts f = populated();
	f.key.prefix_made = true;
	f.key.shape_made = true;
	planned r = make(host_w, true, 5000, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), placed(new_alone(""), host_w));
	// Counted in: each span's next element, one for each span of the key.
	limit_spans spans{};
	const int n = spans_of(host_w, spans);
	ASSERT_EQ(r.p.sides[side_write].spans_add.size(), n);
	for (const span_count &c : r.p.sides[side_write].spans_add)
		EXPECT_EQ(c.count,
			  &c == r.p.sides[side_write].spans_add.begin() ? shards_even + 1 : 3U);

	// The jump of a new prefix length goes before the next shorter one's
	// in use, /0's too, else before the queue rule.
	struct position_case {
		std::uint8_t prefix;
		std::uint64_t before;
		bool zero_in_use;
	};
	for (const position_case c : {position_case{24, 41, false},
				      {17, 41, false},
				      {8, 50, false},
				      {0, 50, false},
				      {8, 42, true},
				      {20, 41, true}}) {
		f = populated();
		if (c.zero_in_use)
			f.state.jump[0] = 42;
		const limit_key k = key("10.1.2.3", c.prefix, 0, 0, LIMIT_WRITE);
		r = make(k, true, 5000, side_facts{}, f);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(text(r.p), placed(new_alone("add-prefix/w#" + std::to_string(c.before) +
						      " add-shape/w "),
					    k))
			<< static_cast<int>(c.prefix);
	}

	// An IPv6 limit's jump goes before every IPv4 one; on an earlier
	// build's table, the rules that read an address are renewed after it.
	f = populated();
	f.state.old_ipv4_rule = 30;
	const limit_key six = key("2001:db8::5", 128, 0, 0, LIMIT_WRITE);
	r = make(six, true, 5000, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), placed(new_alone("add-prefix/w#40 add-shape/w renew-ip-rules/w#30 "
					      "renew-jump/w#41 renew-jump/w#40 "),
				    six));
}

// A new shape's rules go before those of the next less specific shape in
// use, or last.
TEST(ShaperPlan, NewShapeAmongOthers)
{
	side_facts f = populated();
	f.key.prefix_made = true;
	f.key.rules[2][0] = 60; // port
	f.key.rules[2][1] = 61;
	f.key.rule_count[2] = 2;
	f.key.rules[6][0] = 70; // any
	f.key.rule_count[6] = 1;
	const struct {
		std::uint8_t proto;
		std::uint16_t port;
		std::uint64_t before;
	} cases[]{{6, 80, 60}, {6, 0, 70}, {0, 0, 0}};
	for (const auto &c : cases) {
		const limit_key k = key("198.51.100.1", 32, c.proto, c.port, LIMIT_WRITE);
		planned r = make(k, true, 5000, side_facts{}, f);
		ASSERT_EQ(r.err, 0);
		const std::string shape =
			c.before != 0 ? "add-shape/w#" + std::to_string(c.before) : "add-shape/w";
		EXPECT_EQ(text(r.p), placed(new_alone(shape + " "), k));
	}
	// The next shape may be the very next rank: the rw twin's.
	f.key.rules[1][0] = 55;
	f.key.rule_count[1] = 1;
	const limit_key twin = key("198.51.100.1", 32, 6, 80, LIMIT_WRITE);
	const planned r = make(twin, true, 5000, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), placed(new_alone("add-shape/w#55 "), twin));
}

// A set on a key that exists changes its class first, then its policer, in
// one transaction, and keeps the class, even if the table is refused: what
// a refusal takes away is a new limit's class alone.
TEST(ShaperPlan, ReplaceChangesTheClassFirst)
{
	side_facts f = populated();
	f.key.prefix_made = true;
	f.key.shape_made = true;
	f.key.leaf = leaf_b;
	planned r = make(host_w, true, 2048, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p),
		  "before: class/w:1a7e:44@2048 fifo/w:1a7e:44 | batch: delete-policer/w "
		  "add-policer/w | after:");
	EXPECT_FALSE(r.p.order[side_write].undo_on_refusal);
	f.key.leaf = 0;
	r = make(host_w, true, 2048, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_TRUE(r.p.order[side_write].undo_on_refusal);
}

// A new rate that changes the kind of the limit's FIFO (a rate of 0 has a
// byte FIFO of 0, which drops all; any other rate a packet FIFO on the
// frames device) removes the FIFO before the new one is made, as the
// kernel refuses to change a qdisc into another kind; one of the same kind
// is changed in place, which keeps what it holds.  Read whole or by its
// key alone, the plan is the same.
TEST(ShaperPlan, NewRateOfAnotherFifoKind)
{
	struct row {
		std::int32_t was;
		std::int32_t now;
		bool removed;
	};
	const row rows[]{{0, 2048, true}, {2048, 0, true}, {2048, 4096, false}, {0, 0, false}};
	const std::uint32_t leaf = classid(queue_device::frames, first_minor(host_w));
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.was) + " -> " + std::to_string(r.now));
		const leaf_params fifo = leaf_params_of(r.was, queue_device::frames);
		qdisc_entry q{};
		q.handle = (leaf & 0xffffU) << 16;
		q.parent = leaf;
		std::snprintf(q.kind, sizeof q.kind, "%s",
			      fifo.head_drop ? "pfifo_head_drop" : "bfifo");
		q.limit = fifo.limit;
		const std::string fifo_steps =
			(r.removed ? " remove-fifo/w:" + hex(leaf) : std::string{}) +
			" fifo/w:" + hex(leaf);

		side_facts f = populated();
		f.key.prefix_made = true;
		f.key.shape_made = true;
		f.key.leaf = leaf;
		f.key.has_fifo = true;
		f.key.fifo = q;
		planned one = make(host_w, true, r.now, side_facts{}, f);
		ASSERT_EQ(one.err, 0);
		EXPECT_EQ(text(one.p), "before: class/w:" + hex(leaf) + "@" +
					       std::to_string(class_params_of(r.now, false).rate) +
					       fifo_steps +
					       " | batch: delete-policer/w add-policer/w | after:");

		side_snapshot now{};
		now.tc.device[0] = 7;
		now.tc.device[1] = 8;
		now.limits.push({host_w, r.was, leaf});
		now.classes.push(leaf);
		now.tc.classes[0].push({leaf, TC_H_ROOT, class_params_of(r.was, false), {}});
		now.tc.qdiscs[0].push(q);
		change_snapshot snap{};
		snap.sides[side_write] = f;
		snap.sides[side_write].whole = &now;
		change_ask ask{};
		ask.kind = change_kind::one;
		ask.one = {host_w, r.now, false};
		plan whole{};
		ASSERT_EQ(plan_change(ask, snap, whole), 0);
		// Read whole, a FIFO already as wanted is left alone, and the
		// spans are counted anew: only the FIFO's steps are compared.
		const std::string t = text(whole);
		EXPECT_EQ(t.find(" remove-fifo/w:") != std::string::npos, r.removed) << t;
		if (r.removed) {
			EXPECT_NE(t.find(fifo_steps), std::string::npos) << t;
		}
	}
}

// A device gone, or another than the devices map names: the device is
// made, and its entry anew.  A table of an earlier build, whose queue
// rules named the devices, gets the rule and map in their place, last.  A
// new limit on a shard not made yet makes it.  Devices that appeared join
// a hook that names devices, and a larger MTU among them changes the frame
// size the segmenter passes whole.
TEST(ShaperPlan, RepairsAndNewDevices)
{
	// Each case's facts differ from a side that holds other limits, whose
	// table has the key's prefix length and shape already.
	struct repair_case {
		const char *name;
		limit_key key;
		void (*differ)(side_facts &);
		const char *want;
	};
	const repair_case cases[]{
		{"a device gone", host_w, [](side_facts &f) { f.state.device[0] = 0; },
		 "before: make-device/w.f class/w:1a7e:120@5000 remove-fifo/w:1a7e:120 "
		 "fifo/w:1a7e:120 "
		 "| batch: unmap-device/w.f map-device/w.f add-limit/w:1a7e:120 count-in/w | "
		 "after:"},
		{"the map names another device", host_w,
		 [](side_facts &f) { f.state.mapped[1] = 3; },
		 "before: class/w:1a7e:120@5000 remove-fifo/w:1a7e:120 fifo/w:1a7e:120 | batch: "
		 "unmap-device/w.b map-device/w.b add-limit/w:1a7e:120 count-in/w | after:"},
		// With the old queue rules going, a new jump goes last, before
		// the new rule.
		{"an earlier build's queue rules", key("10.0.0.0", 8, 0, 0, LIMIT_WRITE),
		 [](side_facts &f) {
			 f.key.prefix_made = f.key.shape_made = false;
			 f.state.queue_rule = 0;
			 f.state.old_queue_rule[0] = 50;
			 f.state.old_queue_rule[1] = 51;
			 f.state.old_queue_rules = 2;
			 f.state.mapped[0] = f.state.mapped[1] = 0;
		 },
		 "before: class/w:1a7e:120@5000 remove-fifo/w:1a7e:120 fifo/w:1a7e:120 | batch: "
		 "delete-rule/w#50 delete-rule/w#51 add-prefix/w add-shape/w add-queue-rule/w "
		 "map-device/w.f map-device/w.b add-limit/w:1a7e:120 count-in/w | after:"},
		{"a new shard", host_w,
		 [](side_facts &f) { f.key.span_counts[0] = two_shards_full; },
		 "before: make-device/w.f2 class/w:1a71:120@5000 remove-fifo/w:1a71:120 "
		 "fifo/w:1a71:120 "
		 "| batch: map-device/w.f2 add-limit/w:1a71:120 count-in/w | after:"},
		// A shard there but not in the map: a stopped run's, made anew
		// where the new limit goes, else taken away.
		{"a shard not in the map, for the new limit", host_w,
		 [](side_facts &f) {
			 f.key.span_counts[0] = two_shards_full;
			 f.state.device[static_cast<int>(shard_device(2))] = 12;
		 },
		 "before: remove-device/w.f2 make-device/w.f2 class/w:1a71:120@5000 "
		 "remove-fifo/w:1a71:120 fifo/w:1a71:120 | batch: map-device/w.f2 "
		 "add-limit/w:1a71:120 "
		 "count-in/w | after:"},
		{"a shard not in the map, the limit elsewhere", host_w,
		 [](side_facts &f) { f.state.device[static_cast<int>(shard_device(2))] = 12; },
		 "before: class/w:1a7e:120@5000 remove-fifo/w:1a7e:120 fifo/w:1a7e:120 | batch: "
		 "add-limit/w:1a7e:120 count-in/w | after: remove-device/w.f2"},
		{"devices appeared, a larger MTU among them", host_w,
		 [](side_facts &f) {
			 f.state.prefix_hook = false;
			 f.state.missing = late_devices;
			 f.state.want_mtu = 9000;
		 },
		 "before: set-frame-size/w.f class/w:1a7e:120@5000 remove-fifo/w:1a7e:120 "
		 "fifo/w:1a7e:120 | batch: add-devices/w add-limit/w:1a7e:120 count-in/w | after:"},
	};
	for (const repair_case &c : cases) {
		SCOPED_TRACE(c.name);
		side_facts f = shaped();
		c.differ(f);
		const planned r = make(c.key, true, 5000, side_facts{}, f);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(text(r.p), placed(c.want, c.key));
	}
}

// A delete: the class first, then the entries; with the last limit of a
// shape its maps and rules, of a prefix length its jump, chain and set, of
// the side the table, then the devices.  The last class of a shard: the
// device goes with it, after the entries and the map's entry for it; the
// other devices stay.
TEST(ShaperPlan, DeleteTakesAwayWhatOnlyItUsed)
{
	// Each case's facts differ from those of a limit whose class is
	// leaf_b on a side that holds other limits, its prefix length and
	// shape made.
	struct delete_case {
		const char *name;
		void (*differ)(side_facts &);
		const char *want;
	};
	// The limit alone in its shape, which has two rules; `of_prefix`: and
	// the last shape of its prefix length.
	static constexpr auto last_of_shape = [](side_facts &f, bool of_prefix) {
		f.key.shape_in_prefix[2] = !of_prefix;
		f.key.shape_in_prefix[6] = true;
		f.key.prefixes_in_use = 2;
		f.key.rules[6][0] = 70;
		f.key.rules[6][1] = 71;
		f.key.rule_count[6] = 2;
	};
	// The limit's class on the third shard, which the map names.
	static constexpr auto on_shard = [](side_facts &f) {
		const int shard = static_cast<int>(shard_device(2));
		f.key.others = true;
		f.state.device[shard] = f.state.mapped[shard] = 12;
		f.state.wanted[shard] = true;
		f.key.leaf = classid(shard_device(2), 0x44);
	};
	const delete_case cases[]{
		{"others in its shape",
		 [](side_facts &f) {
			 f.key.others = true;
			 f.key.shape_in_prefix[6] = true;
			 f.key.prefixes_in_use = 2;
		 },
		 "before: | batch: count-out/w delete-limit/w:1a7e:44 | after: "
		 "remove-class/w:1a7e:44"},
		{"the last of its shape", [](side_facts &f) { last_of_shape(f, false); },
		 "before: | batch: count-out/w delete-limit/w:1a7e:44 delete-prefix-rule/w#70 "
		 "delete-prefix-rule/w#71 delete-shape/w | after: remove-class/w:1a7e:44"},
		{"the last of its prefix length", [](side_facts &f) { last_of_shape(f, true); },
		 "before: | batch: count-out/w delete-limit/w:1a7e:44 delete-prefix-rule/w#70 "
		 "delete-prefix-rule/w#71 delete-shape/w delete-rule/w#40 delete-prefix/w | after: "
		 "remove-class/w:1a7e:44"},
		{"the last of the side",
		 [](side_facts &f) {
			 last_of_shape(f, true);
			 f.key.prefixes_in_use = 1;
		 },
		 "before: | batch: delete-table/w | after: remove-device/w.f remove-device/w.b"},
		{"the last class of a shard",
		 [](side_facts &f) {
			 on_shard(f);
			 f.key.last_on_device = true;
		 },
		 "before: | batch: count-out/w delete-limit/w:1a71:44 unmap-device/w.f2 | after: "
		 "remove-device/w.f2"},
		// A stopped run's shard, which the map lacks: the device goes once.
		{"the last class of a shard the map lacks",
		 [](side_facts &f) {
			 on_shard(f);
			 f.key.last_on_device = true;
			 const int shard = static_cast<int>(shard_device(2));
			 f.state.mapped[shard] = 0;
			 f.state.wanted[shard] = false;
		 },
		 "before: | batch: count-out/w delete-limit/w:1a71:44 | after: remove-device/w.f2"},
		{"a class of a shard that keeps others", on_shard,
		 "before: | batch: count-out/w delete-limit/w:1a71:44 | after: "
		 "remove-class/w:1a71:44"},
	};
	for (const delete_case &c : cases) {
		SCOPED_TRACE(c.name);
		side_facts f = shaped();
		f.key.leaf = leaf_b;
		c.differ(f);
		const planned r = make(host_w, false, 0, side_facts{}, f);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(text(r.p), c.want);
		EXPECT_EQ(r.p.result, 0);
		// Counted out: each span's last element.
		for (const span_count &sp : r.p.sides[side_write].spans_del)
			EXPECT_EQ(sp.count, &sp == r.p.sides[side_write].spans_del.begin()
						    ? shards_even
						    : 2U);
	}
}

// A new limit alone on its device: the device from its rate and the
// limits its /0 span counts, the class the first minor along the key's
// sequence that the reader's look did not find taken (host_w's starts at
// 0x81d; minors whose low four bits are 1 to 3 are skipped).  A side
// without a table has every minor free, and places the limit by the same
// rule.
TEST(ShaperPlan, SingleSetPlace)
{
	struct row {
		const char *name;
		bool table;
		std::int32_t bps;
		std::uint32_t span_count;
		int taken;
		int err;
		const char *leaf;
	};
	const row rows[]{
		{"the first minor free", true, 5000, shards_even, 0, 0, "1a7e:81d"},
		{"the first minor taken", true, 5000, shards_even, 1, 0, "1a7e:81e"},
		{"past minors of low bits 1 to 3", true, 5000, shards_even, 4, 0, "1a7e:824"},
		{"every minor taken", true, 5000, shards_even, usable_minor_count, ENOSPC, ""},
		{"a rate of bursts", true, 1 << 30, 2, 0, 0, "1a7f:81d"},
		{"two shards full", true, 5000, two_shards_full, 1, 0, "1a71:81e"},
		{"a side without a table", false, 5000, 0, 0, 0, "1a7e:81d"},
		{"a side without a table, a rate of bursts", false, 1 << 30, 0, 0, 0, "1a7f:81d"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		side_facts f = r.table ? shaped() : side_facts{};
		f.key.span_counts[0] = r.span_count;
		f.key.probed_taken = r.taken;
		const planned p = make(host_w, true, r.bps, side_facts{}, f);
		ASSERT_EQ(p.err, r.err);
		if (r.err != 0)
			continue;
		const side_changes &c = p.p.sides[side_write];
		ASSERT_EQ(c.leaves.size(), 1);
		EXPECT_EQ(hex(c.leaves[0]), r.leaf);
		EXPECT_FALSE(c.rebuilds);
	}
}

// A side read whole has its classes brought whole, under the mark: the new
// limit's class is made before the table names it, wherever the whole
// side's placement puts it, and the table's steps are those of the key
// alone.  Its last limit still takes the table and the devices, and no
// class change with them.
TEST(ShaperPlan, SidesReadWholeAreBroughtWhole)
{
	side_facts f = populated();
	f.key.prefix_made = true;
	f.key.shape_made = true;
	f.key.probed_taken = usable_minor_count; // the fast path's class is not asked for
	side_snapshot now{};
	now.tc.device[0] = 7;
	now.tc.device[1] = 8;
	change_ask ask{};
	ask.kind = change_kind::one;
	ask.one = {host_w, 5000, false};
	change_snapshot snap{};
	snap.sides[side_write].state = f.state;
	snap.sides[side_write].key = f.key;
	snap.sides[side_write].whole = &now;
	plan p{};
	ASSERT_EQ(plan_change(ask, snap, p), 0);
	EXPECT_TRUE(p.sides[side_write].rebuilds);
	const std::string leaf = hex(classid(queue_device::frames, first_minor(host_w)));
	EXPECT_EQ(text(p), "before: | mark: mark/w | classes: class/w:" + leaf +
				   "@5000 fifo/w:" + leaf + " | batch: add-limit/w:" + leaf +
				   " count-in/w | after: unmark/w");

	// A shard whose classes all go: the map's entry and the device with
	// them, the class no more than the device.
	const int shard = static_cast<int>(shard_device(1));
	const std::uint32_t on_shard = classid(shard_device(1), first_minor(host_w));
	now.tc.device[shard] = snap.sides[side_write].state.device[shard] = 9;
	snap.sides[side_write].state.mapped[shard] = 9;
	now.limits.push({host_w, 5000, on_shard});
	now.tc.classes[shard].push({on_shard, TC_H_ROOT, class_params_of(5000, false), {}});
	now.classes.clear();
	now.classes.push(on_shard);
	ask.one = {host_w, 0, true};
	snap.sides[side_write].key.leaf = on_shard;
	snap.sides[side_write].key.others = true;
	ASSERT_EQ(plan_change(ask, snap, p), 0);
	EXPECT_EQ(text(p), "before: | batch: delete-limit/w:" + hex(on_shard) +
				   " unmap-device/w.f1 | after: remove-class/w:" + hex(on_shard) +
				   " remove-device/w.f1");

	snap.sides[side_write].key.others = false;
	snap.sides[side_write].key.leaf = leaf_b;
	snap.sides[side_write].key.prefixes_in_use = 1;
	ASSERT_EQ(plan_change(ask, snap, p), 0);
	EXPECT_EQ(text(p), "before: | batch: delete-table/w | after: remove-device/w.f "
			   "remove-device/w.b remove-device/w.f1");
	EXPECT_FALSE(p.sides[side_write].rebuilds);
	EXPECT_TRUE(deletes_table(p, side_write));
	EXPECT_FALSE(deletes_table(p, side_read));
}

// Where a side brought whole puts its mark and its classes, as its plan's
// text shows them in the order they run.  With a table, the mark comes
// alone and first, then the classes, which a refused batch takes away
// again.  Without one, the classes come on its new devices before the
// table, which needs no mark: they are whole when it comes.  A side a
// stopped run left marked
// keeps that mark, by its handle, until its classes are done.  A side
// whose change makes no class first puts no mark.  The hook form of a new
// table is the ask's.
TEST(ShaperPlan, RebuildOrder)
{
	struct row {
		const char *name;
		bool table;
		std::uint64_t rebuilding;
		bool remove;
		bool prefix_hooks;
		const char *want; // with "L" for the new limit's class
		bool undo;
	};
	const row rows[]{
		{"a side with a table", true, 0, false, false,
		 "before: | mark: mark/w | classes: class/w:L@5000 fifo/w:L | batch: add-limit/w:L "
		 "count-in/w | after: unmark/w",
		 true},
		{"a side marked already", true, 77, false, false,
		 "before: class/w:L@5000 fifo/w:L | batch: add-limit/w:L count-in/w | after: "
		 "unmark/w#77",
		 true},
		{"a side without a table, its hooks by prefix", false, 0, false, true,
		 "before: make-device/w.f make-device/w.b class/w:L@5000 fifo/w:L | batch: "
		 "add-table/w:prefix add-prefix/w add-shape/w add-queue-rule/w map-device/w.f "
		 "map-device/w.b add-limit/w:L count-in/w | after:",
		 false},
		{"a side without a table, its hooks naming devices", false, 0, false, false,
		 "before: make-device/w.f make-device/w.b class/w:L@5000 fifo/w:L | batch: "
		 "add-table/w:devices add-prefix/w add-shape/w add-queue-rule/w map-device/w.f "
		 "map-device/w.b add-limit/w:L count-in/w | after:",
		 false},
		{"a delete, which makes no class first", true, 0, true, false,
		 "before: | batch: delete-limit/w:L | after: remove-class/w:L", true},
	};
	const std::uint32_t leaf = classid(queue_device::frames, first_minor(host_w));
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		side_facts f = shaped();
		f.state.table = r.table;
		f.state.rebuilding = r.rebuilding;
		if (!r.table) {
			f.state.device[0] = f.state.device[1] = 0;
			f.state.mapped[0] = f.state.mapped[1] = 0;
			f.state.queue_rule = 0;
		}
		side_snapshot now{};
		now.tc.device[0] = f.state.device[0];
		now.tc.device[1] = f.state.device[1];
		f.key.others = true;
		if (r.remove) {
			now.limits.push({host_w, 5000, leaf});
			now.tc.classes[0].push({leaf, TC_H_ROOT, class_params_of(5000, false), {}});
			now.classes.push(leaf);
			f.key.leaf = leaf;
		}
		const change_ask ask{change_kind::one, {host_w, 5000, r.remove}, {}, nullptr, 0,
				     r.prefix_hooks};
		f.whole = &now;
		change_snapshot snap{};
		snap.sides[side_write] = f;
		plan p{};
		ASSERT_EQ(plan_change(ask, snap, p), 0);
		std::string want = r.want;
		for (std::size_t at = want.find('L'); at != std::string::npos; at = want.find('L'))
			want.replace(at, 1, hex(leaf));
		EXPECT_EQ(text(p), want);
		EXPECT_EQ(p.order[side_write].undo_on_refusal, r.undo);
		EXPECT_FALSE(p.order[side_read].unmark);
	}
}

// A delete that finds no limit is ENOENT, yet clears devices a stopped run
// left without a table; on rw, only when neither side holds the limit.
TEST(ShaperPlan, DeleteOfNoLimit)
{
	side_facts leftover{};
	leftover.state.device[0] = 5;
	planned r = make(host_w, false, 0, side_facts{}, leftover);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.p.result, ENOENT);
	EXPECT_EQ(text(r.p), "before: | batch: | after: remove-device/w.f");

	side_facts f = populated();
	r = make(host_w, false, 0, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.p.result, ENOENT);
	EXPECT_EQ(text(r.p), "before: | batch: | after:");

	const limit_key rw = key("198.51.100.1", 32, 0, 0, LIMIT_RW);
	side_facts held = populated();
	held.key.prefix_made = true;
	held.key.shape_made = true;
	held.key.leaf = leaf_b;
	held.key.others = true;
	r = make(rw, false, 0, f, held);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.p.result, 0);
	EXPECT_EQ(text(r.p), "before: | batch: count-out/w delete-limit/w:1a7e:44 | after: "
			     "remove-class/w:1a7e:44");
	r = make(rw, false, 0, f, f);
	EXPECT_EQ(r.p.result, ENOENT);
}

// rw plans both sides, read first; a side the direction does not take is
// never looked at.
TEST(ShaperPlan, SidesOfTheDirection)
{
	side_facts none{};
	planned r = make(key("198.51.100.1", 32, 0, 0, LIMIT_RW), true, 1 << 30, none, none);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p),
		  "before: make-device/r.f make-device/r.b make-device/w.f make-device/w.b "
		  "class/r:1a7f:dcaa@1073741824 remove-fifo/r:1a7f:dcaa fifo/r:1a7f:dcaa "
		  "class/w:1a7f:dcaa@1073741824 remove-fifo/w:1a7f:dcaa fifo/w:1a7f:dcaa | batch: "
		  "add-table/r:devices add-prefix/r add-shape/r add-queue-rule/r map-device/r.f "
		  "map-device/r.b add-table/w:devices add-prefix/w add-shape/w add-queue-rule/w "
		  "map-device/w.f map-device/w.b add-limit/r:1a7f:dcaa count-in/r "
		  "add-limit/w:1a7f:dcaa "
		  "count-in/w | after:");
	side_facts broken{};
	broken.state.name_taken[0] = true;
	r = make(key("198.51.100.1", 32, 0, 0, LIMIT_READ), true, 7, none, broken);
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p).substr(0, 48), "before: make-device/r.f make-device/r.b class/r:");
}

TEST(ShaperPlan, Refusals)
{
	for (const int taken_at : {0, 1}) {
		side_facts taken{};
		taken.state.name_taken[taken_at] = true;
		EXPECT_EQ(make(host_w, true, 1, side_facts{}, taken).err, EEXIST);
	}

	side_facts full = populated();
	full.key.probed_taken = usable_minor_count;
	EXPECT_EQ(make(host_w, true, 1, side_facts{}, full).err, ENOSPC);
	// A replace needs no free class.
	full.key.prefix_made = true;
	full.key.shape_made = true;
	full.key.leaf = leaf_b;
	EXPECT_EQ(make(host_w, true, 1, side_facts{}, full).err, 0);
}

namespace {

// The steps of a plan that name a prefix length or shape, with them.
std::string shape_text(const plan &p)
{
	std::string t;
	for (int i = 0; i < p.batch.size(); ++i) {
		const nft_step &st = p.batch[i];
		if (i == p.late_from)
			t += "| ";
		t += nft_text(p, st);
		if (st.op == nft_op::add_prefix || st.op == nft_op::delete_prefix ||
		    st.op == nft_op::renew_jump)
			t += "@" + std::to_string(st.prefix);
		else if (st.op == nft_op::add_shape || st.op == nft_op::delete_shape ||
			 st.op == nft_op::delete_prefix_rule)
			t += "@" + std::to_string(st.prefix) + "." + std::to_string(st.rank);
		t += " ";
	}
	if (p.late_from == p.batch.size())
		t += "| ";
	return t;
}

rank_set bit(int rank)
{
	return static_cast<rank_set>(1U << rank);
}

} // namespace

// A change of many limits plans its structure in one batch: new prefix
// lengths and shapes before what they precede, early; shapes and prefix
// lengths no limit uses any more, late, after the limits' own elements
// have left them; a side left with no limit goes whole; a side whose
// layout is not worked out gets its upkeep alone.
TEST(ShaperPlan, ManyLimitsStructure)
{
	struct row {
		const char *name;
		side_state state;
		side_layout layout;
		const char *links;  // text() without the batch
		const char *shapes; // shape_text()
	};
	side_state fresh{};
	side_layout two_prefixes{};
	two_prefixes.known = true;
	two_prefixes.want[32] = bit(0);
	two_prefixes.want[24] = bit(6);
	side_layout whole_space{};
	whole_space.known = true;
	whole_space.want[32] = bit(0);
	whole_space.want[0] = bit(6);

	// 32 keeps rank 6 and gains ranks 2 and 5, before rank 6's rule; 24 comes,
	// before 16's jump; 16 goes, its rules first.
	side_layout reshaped{};
	reshaped.known = true;
	reshaped.ranks[32] = bit(6);
	reshaped.want[32] = static_cast<std::uint8_t>(bit(6) | bit(5) | bit(2));
	static layout_rules reshaped_rules[2]{};
	reshaped_rules[0].prefix = 16;
	reshaped_rules[0].handles[6][0] = 61;
	reshaped_rules[0].handles[6][1] = 62;
	reshaped_rules[0].count[6] = 2;
	reshaped_rules[1].prefix = 32;
	reshaped_rules[1].handles[6][0] = 60;
	reshaped_rules[1].count[6] = 1;
	reshaped.rules = reshaped_rules;
	reshaped.rules_count = 2;
	reshaped.want[24] = bit(6);
	reshaped.ranks[16] = bit(6);

	// The first limit of every address: the /0 prefix length comes, last.
	side_layout everything{};
	everything.known = true;
	everything.ranks[32] = everything.want[32] = bit(6);
	everything.ranks[16] = everything.want[16] = bit(6);
	everything.want[0] = bit(6);

	side_layout emptied{};
	emptied.known = true;
	emptied.ranks[32] = bit(6);
	emptied.ranks[16] = bit(6);

	// An earlier build's table gains an IPv6 prefix length and loses /16:
	// its rules are renewed to ask each packet's family, but for the jump
	// that goes.
	side_state earlier = populated().state;
	earlier.old_ipv4_rule = 30;
	side_layout to_six{};
	to_six.known = true;
	to_six.ranks[32] = to_six.want[32] = bit(6);
	to_six.ranks[16] = bit(6);
	to_six.want[prefix_of(family_v6, 64)] = bit(6);

	side_state grown = populated().state;
	grown.prefix_hook = false;
	grown.missing = late_devices;
	grown.want_mtu = 9000;

	vec<gone_device> went;
	went.push({1, "vethc0ffee1"});
	side_state churned = grown;
	churned.gone = &went;
	side_state emptied_hooks = populated().state;
	emptied_hooks.prefix_hook = false;
	emptied_hooks.gone = &went;
	side_state by_prefix = emptied_hooks;
	by_prefix.prefix_hook = true;
	by_prefix.missing = late_devices;

	const row rows[]{
		{"a new side", fresh, two_prefixes,
		 "before: make-device/w.f make-device/w.b | after:",
		 "add-table/w:prefix add-prefix/w@32 add-shape/w@32.0 add-prefix/w@24 "
		 "add-shape/w@24.6 "
		 "add-queue-rule/w map-device/w.f map-device/w.b | "},
		{"a new side with a limit of every address", fresh, whole_space,
		 "before: make-device/w.f make-device/w.b | after:",
		 "add-table/w:prefix add-prefix/w@32 add-shape/w@32.0 add-prefix/w@0 "
		 "add-shape/w@0.6 "
		 "add-queue-rule/w map-device/w.f map-device/w.b | "},
		{"shapes and prefixes come and go", populated().state, reshaped, "before: | after:",
		 "add-shape/w#60@32.2 add-shape/w#60@32.5 add-prefix/w#41@24 add-shape/w@24.6 | "
		 "delete-prefix-rule/w#61@16.6 delete-prefix-rule/w#62@16.6 delete-shape/w@16.6 "
		 "delete-rule/w#41 delete-prefix/w@16 "},
		{"the /0 prefix length comes", populated().state, everything,
		 "before: | after:", "add-prefix/w#50@0 add-shape/w@0.6 | "},
		{"an earlier table renewed", earlier, to_six, "before: | after:",
		 "add-prefix/w#40@97 add-shape/w@97.6 renew-ip-rules/w#30 renew-jump/w#40@32 | "
		 "delete-shape/w@16.6 delete-rule/w#41 delete-prefix/w@16 "},
		{"a side that keeps no limit", populated().state, emptied,
		 "before: | after: remove-device/w.f remove-device/w.b", "| delete-table/w "},
		{"upkeep alone", grown, side_layout{},
		 "before: set-frame-size/w.f | after:", "add-devices/w | "},
		{"names of devices gone dropped, then the new added", churned, side_layout{},
		 "before: set-frame-size/w.f | after:", "drop-devices/w add-devices/w | "},
		{"names of devices gone, none new", emptied_hooks, side_layout{},
		 "before: | after:", "drop-devices/w | "},
		{"a hook by prefix names no device", by_prefix, side_layout{},
		 "before: | after:", "| "},
	};
	// A side whose layout is worked out is read whole; here it holds no
	// limit, and no change comes, so that only the structure is planned.
	const side_snapshot empty{};
	for (const row &r : rows) {
		change_ask ask{};
		ask.kind = change_kind::many;
		ask.sides[side_write].asked = true;
		ask.prefix_hooks = true;
		change_snapshot snap{};
		snap.sides[side_write].state = r.state;
		snap.sides[side_write].layout = r.layout;
		snap.sides[side_write].whole = r.layout.known ? &empty : nullptr;
		plan p{};
		ASSERT_EQ(plan_change(ask, snap, p), 0) << r.name;
		std::string links = text(p);
		links.erase(links.find(" | batch:"),
			    links.find(" | after:") - links.find(" | batch:"));
		EXPECT_EQ(links, r.links) << r.name;
		EXPECT_EQ(shape_text(p), r.shapes) << r.name;
	}
	// A side the change does not ask for is left alone, whatever its state
	// calls for.
	change_ask ask{};
	ask.kind = change_kind::many;
	ask.sides[side_write].asked = true;
	change_snapshot snap{};
	snap.sides[side_read].state = grown;
	snap.sides[side_write].state = grown;
	plan p{};
	ASSERT_EQ(plan_change(ask, snap, p), 0);
	EXPECT_NE(text(p).find("set-frame-size/w.f"), std::string::npos) << text(p);
	EXPECT_EQ(text(p).find("/r"), std::string::npos) << text(p);
}

namespace {

class_entry class_at(std::uint32_t id, std::uint32_t parent, std::uint32_t qlen = 0)
{
	class_entry c{};
	c.id = id;
	c.parent = parent;
	c.params = class_params_of(1 << 20, parent != TC_H_ROOT);
	c.stats.qlen = qlen;
	return c;
}

// The side's devices' classes as read: each on the device its major names.
void place_classes(const vec<class_entry> &classes, side_tc &tc)
{
	for (const class_entry &c : classes)
		tc.classes[static_cast<int>(device_of(c.id))].push(c);
}

// An ask planned from `f` with flow facts of `classes` and `carries`.
planned flows_plan(const flow_ask &a, const side_facts &f, const vec<class_entry> &classes,
		   const vec<carry_count> *carries = nullptr)
{
	side_tc tc;
	place_classes(classes, tc);
	change_snapshot snap{};
	snap.sides[a.side] = f;
	snap.sides[a.side].flows = {&tc, carries, nullptr};
	planned out{};
	out.err = plan_flows(&a, 1, snap, out.p);
	order_plan(snap, out.p);
	return out;
}

// Each op of a list of class changes, in order, as one letter: c(atch),
// m(ake), f(ifo), r(emove), and x for a FIFO's removal.  A switch without
// a default, so that an op added later fails the build here.
char op_letter(link_change_op op)
{
	switch (op) {
	case link_change_op::remove_class: return 'r';
	case link_change_op::put_class: return 'm';
	case link_change_op::put_leaf: return 'f';
	case link_change_op::put_catch: return 'c';
	case link_change_op::remove_leaf: return 'x';
	}
	return '?';
}

std::string ops_of(const vec<link_change> &changes)
{
	std::string t;
	for (const link_change &c : changes)
		t += op_letter(c.op);
	return t;
}

} // namespace

// Flow queues given: the filter first, naming the highest child, which is
// made first; a free usable minor for each flow queue, none the device
// holds; the table names them in the batch, under a mark made before the
// classes.  Taken back: the table first, the children after it by rising
// minor so that the filter's child goes last, then the parent's FIFO; the
// mark in the batch.  A side marked already keeps its mark, and a class
// that has children or flow queues is not given them again.
TEST(ShaperPlan, FlowQueues)
{
	const std::uint32_t parent = 0x1a7e0120;
	vec<class_entry> classes;
	classes.push(class_at(parent, TC_H_ROOT, 9));
	// Minors right after the parent's, where the search starts, are taken.
	classes.push(class_at(0x1a7e0128, TC_H_ROOT));
	classes.push(class_at(0x1a7f0129, TC_H_ROOT)); // another device's: free here
	// Another limit's class with a child of its own: no child of the parent.
	classes.push(class_at(0x1a7e0130, TC_H_ROOT));
	classes.push(class_at(0x1a7e0131, 0x1a7e0130));
	side_facts f = populated();
	const leaf_params fifo = leaf_params_of(1 << 20, queue_device::frames);
	flow_ask give{side_read, parent, true, false};

	planned r = flows_plan(give, f, classes);
	ASSERT_EQ(r.err, 0);
	const side_changes &c = r.p.sides[side_read];
	std::string made = "c";
	for (int i = 0; i < flow_queue_count; ++i)
		made += "mf";
	EXPECT_EQ(ops_of(c.before_table), made);
	ASSERT_EQ(c.flows_add.size(), 1);
	const flow_queues q = c.flows_add[0];
	EXPECT_EQ(q.count, flow_queue_count);
	std::uint32_t highest = 0;
	for (int i = 0; i < q.count; ++i) {
		EXPECT_TRUE(usable_minor(minor_of(q.children[i]))) << hex(q.children[i]);
		EXPECT_EQ(q.children[i] >> 16, parent >> 16);
		EXPECT_NE(q.children[i], parent);
		EXPECT_NE(q.children[i], 0x1a7e0128U);
		highest = std::max(highest, q.children[i]);
	}
	EXPECT_EQ(std::count(q.children, q.children + q.count, 0x1a7e0129U), 1);
	EXPECT_EQ(c.before_table[0].parent, highest);
	EXPECT_EQ(c.before_table[1].id, highest);
	EXPECT_EQ(c.before_table[1].parent, parent);
	EXPECT_EQ(c.before_table[1].cls.ceil, classes[0].params.ceil);
	EXPECT_EQ(c.before_table[1].cls.rate, classes[0].params.ceil / flow_queue_count);
	EXPECT_TRUE(c.rebuilds);
	EXPECT_FALSE(c.mark_in_batch);
	EXPECT_EQ(c.after_table.size(), 0);
	EXPECT_FALSE(q.by_host);
	// A block's class numbers its flows by host.
	flow_ask block = give;
	block.by_host = true;
	EXPECT_NE(text(flows_plan(block, f, classes).p).find(" give-flows/r:1a7e:120/hosts"),
		  std::string::npos);

	// The kernel now holds the children; the table names them.
	for (int i = 0; i < q.count; ++i)
		classes.push(class_at(q.children[i], parent, i == 3 ? 5 : 0));
	vec<std::uint32_t> flowing;
	flowing.push(parent);
	f.state.flowing = &flowing;
	EXPECT_EQ(flows_plan(give, f, classes).p.sides[side_read].before_table.size(), 0);
	flow_ask back = give;
	back.give = false;
	r = flows_plan(back, f, classes);
	ASSERT_EQ(r.err, 0);
	const side_changes &b = r.p.sides[side_read];
	const std::string taken = "take-flows/r:1a7e:120/" + std::to_string(flow_queue_count);
	EXPECT_EQ(
		text(r.p), "before: | batch: " + taken + " mark/r | after:" + [&] {
			std::string t;
			vec<std::uint32_t> sorted;
			for (const std::uint32_t id : q.children)
				sorted.push(id);
			std::sort(sorted.begin(), sorted.end());
			for (const std::uint32_t id : sorted)
				t += " remove-class/r:" + hex(id);
			return t + " fifo/r:1a7e:120 unmark/r";
		}());
	EXPECT_EQ(b.after_table[b.after_table.size() - 2].id, highest);
	EXPECT_EQ(b.after_table[b.after_table.size() - 1].leaf.limit, fifo.limit);
	EXPECT_TRUE(b.rebuilds);

	// On a side a stopped run left rebuilding, the mark stays for the next
	// change to bring the side whole.
	f.state.rebuilding = 77;
	EXPECT_FALSE(flows_plan(back, f, classes).p.sides[side_read].rebuilds);

	// A child gone by another hand: the table is told of those left.
	f.state.rebuilding = 0;
	vec<class_entry> fewer;
	for (const class_entry &e : classes)
		if (e.id != highest)
			fewer.push(e);
	EXPECT_NE(text(flows_plan(back, f, fewer).p)
			  .find("take-flows/r:1a7e:120/" + std::to_string(flow_queue_count - 1)),
		  std::string::npos);
}

// An ask that finds little to do plans no more than the kernel holds: a
// give to a class that is gone, or that has children the table does not
// name, changes nothing; a take-back of such children takes them and gives
// the parent its FIFO again; a side without a table is passed over.
TEST(ShaperPlan, FlowQueuesWithLittleToDo)
{
	const std::uint32_t parent = 0x1a7e0120;
	struct flow_case {
		const char *name;
		bool give;
		bool parent_there;
		int children; // the parent's, from 1a7e:128 up
		bool named;   // the table names the parent as having flow queues
		bool table;
		const char *want;
		bool rebuilds;
	};
	const char *const nothing = "before: | batch: | after:";
	const flow_case cases[]{
		{"a give to a class that is gone", true, false, 0, false, true, nothing, false},
		{"a give to a class with children the table does not name", true, true, 2, false,
		 true, nothing, false},
		{"a give on a side without a table", true, true, 0, false, false, nothing, false},
		{"a take-back of children the table does not name", false, true, 2, false, true,
		 "before: | batch: mark/r | after: remove-class/r:1a7e:128 remove-class/r:1a7e:129 "
		 "fifo/r:1a7e:120 unmark/r",
		 true},
		{"a take-back whose children are gone", false, true, 0, true, true,
		 "before: | batch: take-flows/r:1a7e:120/0 mark/r | after: fifo/r:1a7e:120 "
		 "unmark/r",
		 true},
		{"a take-back with nothing to take", false, true, 0, false, true, nothing, false},
		{"a take-back on a side without a table", false, true, 2, true, false, nothing,
		 false},
	};
	for (const flow_case &c : cases) {
		SCOPED_TRACE(c.name);
		vec<class_entry> classes;
		if (c.parent_there)
			classes.push(class_at(parent, TC_H_ROOT));
		for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(c.children); ++i)
			classes.push(class_at(0x1a7e0128 + i, parent));
		vec<std::uint32_t> flowing;
		if (c.named)
			flowing.push(parent);
		side_facts f = populated();
		f.state.table = c.table;
		f.state.flowing = &flowing;
		const flow_ask ask{side_read, parent, c.give, false};
		const planned r = flows_plan(ask, f, classes);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(text(r.p), c.want);
		EXPECT_EQ(r.p.sides[side_read].rebuilds, c.rebuilds);
	}
}

namespace {

struct pass_class {
	std::uint32_t id;
	std::uint32_t parent;
	std::uint32_t qlen;
	std::uint64_t bytes;
};

std::string asks_text(const vec<flow_ask> &asks)
{
	std::string t;
	for (const flow_ask &a : asks)
		t += std::string(t.empty() ? "" : " ") + (a.give ? "give:" : "back:") +
		     hex(a.parent) + (a.by_host ? "/hosts" : "");
	return t;
}

std::string seen_text(const vec<watched_class> &seen)
{
	std::string t;
	for (const watched_class &w : seen)
		t += std::string(t.empty() ? "" : " ") + hex(w.id) + "=" + std::to_string(w.bytes) +
		     "/" + std::to_string(w.idle);
	return t;
}

} // namespace

// When a change of one limit brings its side whole: the side's state, or
// a change of which limit holds which.
TEST(ShaperPlan, NeedsWhole)
{
	const limit_change set_low{host_w, 1000, false};
	const limit_change set_high{host_w, INT32_MAX, false};
	const limit_change del{host_w, 0, true};
	ASSERT_TRUE(is_frames(device_of(leaf_a)));
	ASSERT_FALSE(is_frames(device_for(INT32_MAX)));
	struct whole_case {
		const char *name;
		std::uint64_t rebuilding;
		bool spans_stale;
		std::uint32_t leaf;
		bool shared, held, may_hold;
		const limit_change &change;
		bool want;
	};
	// clang-format off
	const whole_case cases[]{
		{"a new limit alone", 0, false, 0, false, false, false, set_low, false},
		{"a side left rebuilding", 77, false, 0, false, false, false, set_low, true},
		{"spans of an earlier build", 0, true, 0, false, false, false, set_low, true},
		{"a new limit another holds", 0, false, 0, false, true, false, set_low, true},
		{"a new limit that may hold another", 0, false, 0, false, false, true, set_low, true},
		{"a delete of a key with no limit", 0, false, 0, false, true, true, del, false},
		{"a kept limit alone, a new rate", 0, false, leaf_a, false, false, false, set_low, false},
		{"a kept limit below another", 0, false, leaf_a, true, false, false, set_low, true},
		{"a delete of a limit below another", 0, false, leaf_a, true, false, false, del, true},
		{"a delete of a limit alone", 0, false, leaf_a, false, false, false, del, false},
		{"a new rate over the cut", 0, false, leaf_a, false, false, false, set_high, true},
	};
	// clang-format on
	for (const whole_case &c : cases) {
		side_facts f = populated();
		f.state.rebuilding = c.rebuilding;
		f.key.spans_stale = c.spans_stale;
		f.key.leaf = c.leaf;
		f.key.shared = c.shared;
		f.key.held = c.held;
		f.key.may_hold = c.may_hold;
		EXPECT_EQ(needs_whole(f.state, f.key, c.change), c.want) << c.name;
	}
}

// A replace: the limits it does not name go, first, then what it asks,
// by key; a limit it names again is changed, not removed.
TEST(ShaperPlan, ReplaceChanges)
{
	const limit_key a = key("192.0.2.1", 32, 0, 0, LIMIT_WRITE);
	const limit_key b = key("192.0.2.2", 32, 0, 0, LIMIT_WRITE);
	const limit_key c = key("192.0.2.3", 32, 0, 0, LIMIT_WRITE);
	vec<limit_rec> now;
	now.push({a, 1000, 0x1a7e0120});
	now.push({b, 2000, 0x1a7e0130});
	vec<limit_change> asked;
	asked.push({c, 500, false});
	asked.push({b, 3000, false});
	vec<limit_change> out;
	ASSERT_EQ(replace_changes(now, &asked, out), 0);
	std::string t;
	for (const limit_change &ch : out)
		t += std::to_string(ch.key.addr & 0xffU) +
		     (ch.remove ? "-" : "=" + std::to_string(ch.bps)) + " ";
	EXPECT_EQ(t, "1- 2=3000 3=500 ");
	// Nothing asked: every limit goes.
	ASSERT_EQ(replace_changes(now, nullptr, out), 0);
	ASSERT_EQ(out.size(), 2);
	EXPECT_TRUE(out[0].remove && out[1].remove);
}

// The monitor's choice: a leaf holding busy_packets gets flow queues, one
// below them does not, nor the children of flow queues; a class with flow
// queues that sent nothing since the pass before and holds nothing counts
// a pass more, and goes back at idle_passes; the budget and a pass cap the
// gives; a block's class numbers its flows by host; a side left
// rebuilding or without a table is passed over and forgotten.
TEST(ShaperPlan, MonitorPassChooses)
{
	const std::uint32_t p = 0x1a7e0120;
	const std::uint32_t root = TC_H_ROOT;
	struct pass_case {
		const char *name;
		std::vector<pass_class> classes;
		std::vector<std::uint32_t> flowing;
		std::vector<watched_class> seen;
		std::vector<std::uint32_t> blocks;
		bool table;
		std::uint64_t rebuilding;
		const char *asks;
		const char *next;
	};
	// clang-format off
	const pass_case cases[]{
		// name, classes {id, parent, qlen, bytes}, flowing, seen, blocks,
		// table, rebuilding, asks, next
		{"a busy leaf", {{p, root, busy_packets, 0}}, {}, {}, {}, true, 0, "give:1a7e:120", ""},
		{"a leaf below the mark", {{p, root, busy_packets - 1, 0}}, {}, {}, {}, true, 0, "", ""},
		{"a busy parent is no leaf", {{p, root, 9, 0}, {p + 1, p, 0, 0}}, {}, {}, {}, true, 0, "", ""},
		{"flow queues' children are not given", {{p, root, 0, 500}, {p + 8, p, 9, 0}, {p + 9, p, 9, 0}},
		 {p}, {}, {}, true, 0, "", "1a7e:120=500/0"},
		{"an idle pass counts on", {{p, root, 0, 500}, {p + 8, p, 0, 0}},
		 {p}, {{p, 500, 3}}, {}, true, 0, "", "1a7e:120=500/4"},
		{"sent since: counted again", {{p, root, 0, 500}, {p + 8, p, 0, 0}},
		 {p}, {{p, 400, 3}}, {}, true, 0, "", "1a7e:120=500/0"},
		{"holding: not idle", {{p, root, 0, 500}, {p + 8, p, 1, 0}},
		 {p}, {{p, 500, 3}}, {}, true, 0, "", "1a7e:120=500/0"},
		{"idle long enough goes back", {{p, root, 0, 500}, {p + 8, p, 0, 0}},
		 {p}, {{p, 500, idle_passes - 1}}, {}, true, 0, "back:1a7e:120", ""},
		{"a class gone is forgotten", {}, {p}, {{p, 500, 3}}, {}, true, 0, "", ""},
		{"a block's class", {{p, root, busy_packets, 0}}, {}, {}, {p}, true, 0, "give:1a7e:120/hosts", ""},
		{"a side left rebuilding", {{p, root, 9, 0}}, {}, {}, {}, true, 77, "", ""},
		{"a side without a table", {{p, root, 9, 0}}, {}, {}, {}, false, 0, "", ""},
	};
	// clang-format on
	for (const pass_case &c : cases) {
		SCOPED_TRACE(c.name);
		vec<class_entry> classes;
		for (const pass_class &k : c.classes) {
			classes.push(class_at(k.id, k.parent, k.qlen));
			classes[classes.size() - 1].stats.bytes = k.bytes;
		}
		side_tc tc;
		place_classes(classes, tc);
		vec<std::uint32_t> flowing, blocks;
		vec<watched_class> seen;
		for (const std::uint32_t id : c.flowing)
			flowing.push(id);
		for (const std::uint32_t id : c.blocks)
			blocks.push(id);
		for (const watched_class &w : c.seen)
			seen.push(w);
		side_facts f = populated();
		f.state.table = c.table;
		f.state.rebuilding = c.rebuilding;
		f.state.flowing = &flowing;
		f.flows = {&tc, nullptr, &blocks};
		vec<flow_ask> asks;
		vec<watched_class> next;
		flow_pass done{};
		ASSERT_EQ(choose_flows(side_read, f, seen, asks, next, done), 0);
		EXPECT_EQ(asks_text(asks), c.asks);
		EXPECT_EQ(seen_text(next), c.next);
	}

	// The busiest first, the first read first among equals, and no more
	// than a pass or the budget allow: pairs of leaves of equal qlen.
	vec<class_entry> classes;
	for (std::uint32_t i = 0; i < gives_per_pass + 2; ++i)
		classes.push(class_at(p + 16 * i, TC_H_ROOT, busy_packets + i / 2));
	side_tc tc;
	place_classes(classes, tc);
	vec<std::uint32_t> flowing;
	side_facts f = populated();
	f.state.flowing = &flowing;
	f.flows = {&tc, nullptr, nullptr};
	vec<flow_ask> asks;
	vec<watched_class> next;
	const vec<watched_class> none;
	flow_pass done{};
	ASSERT_EQ(choose_flows(side_read, f, none, asks, next, done), 0);
	ASSERT_EQ(asks.size(), gives_per_pass);
	for (int i = 0; i < asks.size(); ++i) {
		const int pair = (gives_per_pass + 2) / 2 - 1 - i / 2;
		EXPECT_EQ(asks[i].parent, p + 16 * static_cast<std::uint32_t>(2 * pair + i % 2));
	}
	EXPECT_EQ(done.given, gives_per_pass);
	// With the budget all but used, only what it leaves.
	for (std::uint32_t i = 0; i < flow_budget - 2; ++i)
		flowing.push(0x1a7e8000 + i); // gone: no longer idle, still counted
	asks.clear();
	ASSERT_EQ(choose_flows(side_read, f, none, asks, next, done), 0);
	EXPECT_EQ(asks.size(), 2);

	// A whole pass, planned: what it gives, what the next pass remembers.
	change_ask ask{};
	ask.kind = change_kind::flows;
	flow_memory memory;
	ask.memory = &memory;
	flowing.clear();
	change_snapshot snap{};
	snap.sides[side_read] = f;
	planned r{};
	ASSERT_EQ(plan_change(ask, snap, r.p), 0);
	EXPECT_EQ(r.p.flows_done.given, gives_per_pass);
	EXPECT_EQ(r.p.sides[side_read].flows_add.size(), gives_per_pass);
	EXPECT_FALSE(r.p.again);
}

// A leaf's flow queues get the FIFO the planner gives the leaf, sized by
// the least ceiling of the limits that hold it, a limit of 1 B/s included,
// and the leaf gets it back with them taken back.
TEST(ShaperPlan, FlowQueuesSizedAsTheirLeaf)
{
	const std::uint32_t parent = 0x1a7e0120;
	for (const std::int32_t bps : {1, 1000, 1 << 20}) {
		SCOPED_TRACE(bps);
		// The FIFO a set of the limit gives its leaf.
		const planned set = make(host_w, true, bps, side_facts{}, populated());
		ASSERT_EQ(set.err, 0);
		leaf_params planned_fifo{};
		bool found = false;
		for (const link_change &c : set.p.sides[side_write].before_table)
			if (c.op == link_change_op::put_leaf) {
				planned_fifo = c.leaf;
				found = true;
			}
		ASSERT_TRUE(found);
		vec<class_entry> classes;
		classes.push(class_at(parent, TC_H_ROOT, 9));
		classes[0].params = class_params_of(bps, false);
		side_facts f = populated();
		const planned give = flows_plan({side_read, parent, true, false}, f, classes);
		ASSERT_EQ(give.err, 0);
		const vec<link_change> &made = give.p.sides[side_read].before_table;
		for (const link_change &c : made)
			if (c.op == link_change_op::put_leaf) {
				EXPECT_EQ(c.leaf.head_drop, planned_fifo.head_drop);
				EXPECT_EQ(c.leaf.limit, planned_fifo.limit);
			}
		classes.push(class_at(parent + 8, parent));
		vec<std::uint32_t> flowing;
		flowing.push(parent);
		f.state.flowing = &flowing;
		const planned back = flows_plan({side_read, parent, false, false}, f, classes);
		ASSERT_EQ(back.err, 0);
		const vec<link_change> &after = back.p.sides[side_read].after_table;
		ASSERT_GT(after.size(), 0);
		EXPECT_EQ(after[after.size() - 1].leaf.limit, planned_fifo.limit);
	}
	// Below a broader limit: the broader's rate sizes it.
	vec<class_entry> nested;
	nested.push(class_at(0x1a7e0200, TC_H_ROOT));
	nested[0].params = class_params_of(1000, false);
	nested.push(class_at(parent, 0x1a7e0200, 9));
	nested[1].params = class_params_of(1 << 20, true);
	const planned r = flows_plan({side_read, parent, true, false}, populated(), nested);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.p.sides[side_read].before_table[2].leaf.limit,
		  leaf_params_of(1000, queue_device::frames).limit);
}

// A change that touches a class with flow queues plans their taking back
// alone, and is planned again on what that leaves: a set of the key, or a
// side brought whole, which takes back every one.  A check plans the change
// itself, since nothing is carried out.
TEST(ShaperPlan, ChangeTakesFlowQueuesBackFirst)
{
	vec<class_entry> classes;
	classes.push(class_at(leaf_a, TC_H_ROOT));
	classes.push(class_at(leaf_a + 8, leaf_a));
	side_tc tc;
	place_classes(classes, tc);
	vec<std::uint32_t> flowing;
	flowing.push(leaf_a);
	side_facts w = populated();
	w.state.flowing = &flowing;
	w.key.leaf = leaf_a;
	w.flows = {&tc, nullptr, nullptr};
	planned r = make(host_w, true, 5000, side_facts{}, w);
	ASSERT_EQ(r.err, 0);
	EXPECT_TRUE(r.p.again);
	EXPECT_EQ(text(r.p), "before: | batch: take-flows/w:1a7e:120/1 mark/w | after: "
			     "remove-class/w:1a7e:128 fifo/w:1a7e:120 unmark/w");
	// Flow queues not read where they are in the way: nothing is planned.
	w.flows = {};
	EXPECT_EQ(make(host_w, true, 5000, side_facts{}, w).err, EINVAL);
	w.flows = {&tc, nullptr, nullptr};
	// Another key's class with flow queues is not in the way.
	side_facts other = w;
	other.key.leaf = leaf_a + 16;
	other.key.has_fifo = true;
	r = make(host_w, true, 5000, side_facts{}, other);
	ASSERT_EQ(r.err, 0);
	EXPECT_FALSE(r.p.again);
	// A check.
	change_ask ask{};
	ask.kind = change_kind::one;
	ask.one = {host_w, 5000, false};
	ask.check = true;
	change_snapshot snap{};
	snap.sides[side_write] = w;
	ASSERT_EQ(plan_change(ask, snap, r.p), 0);
	EXPECT_FALSE(r.p.again);
	EXPECT_EQ(r.p.sides[side_write].flows_del.size(), 0);
}

namespace {

std::string carries_text(const vec<carry_change> &carries)
{
	std::string t;
	for (const carry_change &k : carries)
		t += " " + hex(k.was) + ">" + hex(k.now.leaf) + "=" + std::to_string(k.now.bytes) +
		     "/" + std::to_string(k.now.packets) + "/" + std::to_string(k.now.drops);
	return t;
}

} // namespace

// What a change takes away that counted a limit's traffic goes into the
// limit's carry first: the drops of flow queues taken back, the counts of a
// class replaced below a new parent, each with the carry it had.  A carry
// goes with its limit, and a change that keeps the classes touches none.
TEST(ShaperPlan, CarriesKeepWhatGoes)
{
	// Flow queues taken back: what the children dropped, their sends being
	// the parent's already.
	const std::uint32_t parent = 0x1a7e0120;
	vec<class_entry> classes;
	classes.push(class_at(parent, TC_H_ROOT));
	classes[0].stats = {9000, 90, 4, 0, 0};
	const std::uint32_t kids[]{0x1a7e0128, 0x1a7e0129, 0x1a7e012a};
	for (const std::uint32_t kid : kids)
		classes.push(class_at(kid, parent));
	classes[1].stats.drops = 5;
	classes[3].stats.drops = 7;
	vec<std::uint32_t> flowing;
	flowing.push(parent);
	side_facts f = populated();
	f.state.flowing = &flowing;
	const flow_ask back{side_read, parent, false, false};
	const struct {
		const char *name;
		carry_count had;
		std::uint32_t kid_drops;
		std::string want;
	} takes[]{
		{"first carry", {}, 1, " 0:0>1a7e:120=0/0/12"},
		{"onto a carry", {parent, 100, 10, 3}, 1, " 1a7e:120>1a7e:120=100/10/15"},
		{"nothing dropped", {parent, 100, 10, 3}, 0, ""},
	};
	for (const auto &t : takes) {
		vec<carry_count> had;
		if (t.had.leaf != 0)
			had.push(t.had);
		for (int i = 1; i < classes.size(); ++i)
			classes[i].stats.drops = t.kid_drops * (i == 1 ? 5 : i == 3 ? 7 : 0);
		planned r = flows_plan(back, f, classes, &had);
		ASSERT_EQ(r.err, 0) << t.name;
		EXPECT_EQ(carries_text(r.p.sides[side_read].carries), t.want) << t.name;
	}
	// The carry is put in the table's transaction, before the children go.
	classes[1].stats.drops = 5;
	EXPECT_NE(text(flows_plan(back, f, classes).p)
			  .find("carry/r:1a7e:120 mark/r | after: remove-class"),
		  std::string::npos);

	// A side brought whole: a host's limit that a new block's comes to
	// hold moves below the block's class, to a class of a new number; the
	// old one goes after the table, its counts in the carry.
	side_snapshot now{};
	now.tc.device[0] = 7;
	now.tc.device[1] = 8;
	now.limits.push({host_w, 5000, leaf_a});
	now.classes.push(leaf_a);
	now.tc.classes[0].push({leaf_a, TC_H_ROOT, class_params_of(5000, false), {}});
	const class_stats counted{1000, 10, 3, 0, 0};
	const limit_change block{key("198.51.100.0", 24, 0, 0, LIMIT_WRITE), 8000, false};
	const limit_change rate{host_w, 6000, false};
	const limit_change removal{host_w, 0, true};
	const struct {
		const char *name;
		limit_change change;
		carry_count had;
		class_stats counted; // by the limit's class now
		std::string want;
	} changes[]{
		{"moved", block, {}, counted, "0:0>@=1000/10/3"},
		{"moved with a carry", block, {leaf_a, 50, 5, 2}, counted, "1a7e:120>@=1050/15/5"},
		{"moved, nothing counted", block, {}, {}, ""},
		{"moved, a carry alone", block, {leaf_a, 50, 5, 2}, {}, "1a7e:120>@=50/5/2"},
		{"new rate", rate, {leaf_a, 50, 5, 2}, counted, ""},
		{"removed", removal, {leaf_a, 50, 5, 2}, counted, "1a7e:120>0:0=0/0/0"},
		{"removed without", removal, {}, counted, ""},
	};
	for (const auto &c : changes) {
		now.tc.classes[0][0].stats = c.counted;
		now.carries.clear();
		if (c.had.leaf != 0)
			now.carries.push(c.had);
		side_changes out{};
		ASSERT_EQ(plan_side(now, &c.change, 1, out), 0) << c.name;
		std::string want = c.want.empty() ? "" : " " + c.want;
		if (out.requeues.size() > 0) {
			EXPECT_NE(out.requeues[0].id, leaf_a) << c.name;
			const std::size_t at = want.find('@');
			if (at != std::string::npos)
				want.replace(at, 1, hex(out.requeues[0].id));
		}
		EXPECT_EQ(carries_text(out.carries), want) << c.name;
		if (c.change.remove) {
			EXPECT_EQ(out.requeues.size(), 0) << c.name;
		}
	}

	// A delete of a limit alone takes its carry, where it has one.
	f = populated();
	f.key.leaf = leaf_a;
	f.key.others = true;
	for (const bool had : {false, true}) {
		f.key.carried = had;
		const std::string t = text(make(host_w, false, 0, side_facts{}, f).p);
		EXPECT_EQ(t.find("delete-carry/w:1a7e:120") != std::string::npos, had) << t;
	}
}
