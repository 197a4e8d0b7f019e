// SPDX-License-Identifier: ISC
// Plans made from facts alone: which steps a request takes, in which order,
// and where new rules go.
#include "plan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

limit_key key(const char *dotted, std::uint8_t mask, std::uint8_t proto, std::uint16_t port,
	      std::int32_t direction)
{
	in_addr a{};
	inet_pton(AF_INET, dotted, &a);
	return {ntohl(a.s_addr) & netmask(mask), mask, proto, port, direction};
}

const char *const late_devices[]{"eth1", nullptr};

// A side that holds other limits: the table, its device, the queue rule
// sending into it, and prefix lengths 32 and 16 in use.
side_facts populated()
{
	side_facts f{};
	f.table = true;
	f.prefix_hook = true;
	f.device = 7;
	f.queue_rule = 50;
	f.queue_target = 7;
	f.jump[32] = 40;
	f.jump[16] = 41;
	f.free_minor = 0x120;
	return f;
}

// The steps of a plan, one letter-word each, for comparing whole plans.
std::string link_text(const link_step &st)
{
	static const char *const ops[]{"make-device", "remove-device", "set-class", "remove-class"};
	std::string t =
		std::string{ops[static_cast<int>(st.op)]} + (st.side == side_read ? "/r" : "/w");
	if (st.op == link_op::set_class || st.op == link_op::remove_class)
		t += ":" + std::to_string(st.minor);
	if (st.op == link_op::set_class)
		t += "@" + std::to_string(st.bps);
	return t;
}

std::string nft_text(const nft_step &st)
{
	static const char *const ops[]{"add-table",     "add-devices",        "add-queue-rule",
				       "delete-rule",   "add-prefix",         "add-shape",
				       "add-limit",     "add-policer",        "delete-policer",
				       "delete-limit",  "delete-prefix-rule", "delete-shape",
				       "delete-prefix", "delete-table"};
	std::string t =
		std::string{ops[static_cast<int>(st.op)]} + (st.side == side_read ? "/r" : "/w");
	if (st.handle != 0)
		t += "#" + std::to_string(st.handle);
	if (st.minor != 0)
		t += ":" + std::to_string(st.minor);
	return t;
}

std::string text(const plan &p)
{
	std::string t = "before:";
	for (int i = 0; i < p.before_count; ++i)
		t += " " + link_text(p.before[i]);
	t += " | batch:";
	for (int i = 0; i < p.batch_count; ++i)
		t += " " + nft_text(p.batch[i]);
	t += " | after:";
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
	const side_facts facts[side_count]{read, write};
	planned out{};
	out.err = make_plan(k, set, bps, facts, out.p);
	return out;
}

const limit_key host_w = key("198.51.100.1", 32, 0, 0, LIMIT_WRITE);

} // namespace

// A side's first limit: its device before the table that sends into it, its
// class after the entries that name it.  A device left without a table by
// a stopped run is made anew.
TEST(ShaperPlan, FirstLimitOfASide)
{
	side_facts none{};
	none.free_minor = 0x99;
	planned r = make(host_w, true, 1000, side_facts{}, none);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: make-device/w | batch: add-table/w add-prefix/w add-shape/w "
			     "add-limit/w:153 add-queue-rule/w | after: set-class/w:153@1000");
	EXPECT_EQ(r.p.result, 0);

	none.device = 9;
	r = make(host_w, true, 1000, side_facts{}, none);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p).substr(0, 46), "before: remove-device/w make-device/w | batch:");
}

// More limits on a side: only what the key lacks, the rule of a new prefix
// length between the longer and the shorter ones, and the limit's entries
// before its class.
TEST(ShaperPlan, NewLimitBesideOthers)
{
	side_facts f = populated();
	f.prefix = true;
	f.shape = true;
	planned r = make(host_w, true, 5000, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: | batch: add-limit/w:288 | after: set-class/w:288@5000");

	struct position_case {
		std::uint8_t prefix;
		std::uint64_t before;
	};
	for (const position_case c : {position_case{24, 41}, {17, 41}, {8, 50}, {0, 50}}) {
		f = populated();
		r = make(key("10.1.2.3", c.prefix, 0, 0, LIMIT_WRITE), true, 5000, side_facts{}, f);
		ASSERT_EQ(r.err, 0);
		EXPECT_EQ(text(r.p),
			  "before: | batch: add-prefix/w#" + std::to_string(c.before) +
				  " add-shape/w add-limit/w:288 | after: set-class/w:288@5000")
			<< static_cast<int>(c.prefix);
	}
}

// A new shape's rules go before those of the next less specific shape in
// use, or last.
TEST(ShaperPlan, NewShapeAmongOthers)
{
	side_facts f = populated();
	f.prefix = true;
	f.rules[2][0] = 60; // port
	f.rules[2][1] = 61;
	f.rule_count[2] = 2;
	f.rules[6][0] = 70; // any
	f.rule_count[6] = 1;
	const struct {
		std::uint8_t proto;
		std::uint16_t port;
		std::uint64_t before;
	} cases[]{{6, 80, 60}, {6, 0, 70}, {0, 0, 0}};
	for (const auto &c : cases) {
		planned r = make(key("198.51.100.1", 32, c.proto, c.port, LIMIT_WRITE), true, 5000,
				 side_facts{}, f);
		ASSERT_EQ(r.err, 0);
		const std::string shape =
			c.before != 0 ? "add-shape/w#" + std::to_string(c.before) : "add-shape/w";
		EXPECT_EQ(text(r.p), "before: | batch: " + shape +
					     " add-limit/w:288 | after: set-class/w:288@5000");
	}
}

// A set on a key that exists changes its class first, then its policer, in
// one transaction, and keeps the class.
TEST(ShaperPlan, ReplaceChangesTheClassFirst)
{
	side_facts f = populated();
	f.prefix = true;
	f.shape = true;
	f.minor = 0x44;
	planned r = make(host_w, true, 2048, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: set-class/w:68@2048 | batch: delete-policer/w "
			     "add-policer/w | after:");
}

// The device gone, or another than the queue rule sends into: the device
// is made, and the queue rule anew, last.  Devices that appeared join a
// hook that names devices.
TEST(ShaperPlan, RepairsAndNewDevices)
{
	side_facts f = populated();
	f.prefix = true;
	f.shape = true;
	f.device = 0;
	planned r = make(host_w, true, 5000, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: make-device/w | batch: delete-rule/w#50 add-limit/w:288 "
			     "add-queue-rule/w | after: set-class/w:288@5000");

	f = populated();
	f.queue_target = 3;
	r = make(key("10.0.0.0", 8, 0, 0, LIMIT_WRITE), true, 5000, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	// With the queue rule going, a new jump goes last, before the new one.
	EXPECT_EQ(text(r.p), "before: | batch: delete-rule/w#50 add-prefix/w add-shape/w "
			     "add-limit/w:288 add-queue-rule/w | after: set-class/w:288@5000");

	f = populated();
	f.prefix = true;
	f.shape = true;
	f.prefix_hook = false;
	f.missing = late_devices;
	r = make(host_w, true, 5000, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: | batch: add-devices/w add-limit/w:288 | after: "
			     "set-class/w:288@5000");
}

// A delete: the class first, then the entries; with the last limit of a
// shape its maps and rules, of a prefix length its jump, chain and set, of
// the side the table, then the device.
TEST(ShaperPlan, DeleteTakesAwayWhatOnlyItUsed)
{
	side_facts f = populated();
	f.prefix = true;
	f.shape = true;
	f.minor = 0x44;
	f.others = true;
	f.shapes[6] = true;
	f.prefixes = 2;
	planned r = make(host_w, false, 0, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: remove-class/w:68 | batch: delete-limit/w:68 | after:");
	EXPECT_EQ(r.p.result, 0);

	f.others = false;
	f.shapes[2] = true;
	f.rules[6][0] = 70;
	f.rules[6][1] = 71;
	f.rule_count[6] = 2;
	r = make(host_w, false, 0, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p),
		  "before: remove-class/w:68 | batch: delete-limit/w:68 "
		  "delete-prefix-rule/w#70 delete-prefix-rule/w#71 delete-shape/w | after:");

	f.shapes[2] = false;
	r = make(host_w, false, 0, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: remove-class/w:68 | batch: delete-limit/w:68 "
			     "delete-prefix-rule/w#70 delete-prefix-rule/w#71 delete-shape/w "
			     "delete-rule/w#40 delete-prefix/w | after:");

	f.prefixes = 1;
	r = make(host_w, false, 0, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p), "before: | batch: delete-table/w | after: remove-device/w");
}

// A delete that finds no limit is ENOENT, yet clears a device a stopped
// run left without a table; on rw, only when neither side holds the limit.
TEST(ShaperPlan, DeleteOfNoLimit)
{
	side_facts leftover{};
	leftover.device = 5;
	planned r = make(host_w, false, 0, side_facts{}, leftover);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.p.result, ENOENT);
	EXPECT_EQ(text(r.p), "before: | batch: | after: remove-device/w");

	side_facts f = populated();
	r = make(host_w, false, 0, side_facts{}, f);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.p.result, ENOENT);
	EXPECT_EQ(text(r.p), "before: | batch: | after:");

	const limit_key rw = key("198.51.100.1", 32, 0, 0, LIMIT_RW);
	side_facts held = populated();
	held.prefix = true;
	held.shape = true;
	held.minor = 0x44;
	held.others = true;
	r = make(rw, false, 0, f, held);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.p.result, 0);
	EXPECT_EQ(text(r.p), "before: remove-class/w:68 | batch: delete-limit/w:68 | after:");
	r = make(rw, false, 0, f, f);
	EXPECT_EQ(r.p.result, ENOENT);
}

// rw plans both sides, read first; a side the direction does not take is
// never looked at.
TEST(ShaperPlan, SidesOfTheDirection)
{
	side_facts none{};
	none.free_minor = 0x99;
	planned r = make(key("198.51.100.1", 32, 0, 0, LIMIT_RW), true, 7, none, none);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p),
		  "before: make-device/r make-device/w | batch: add-table/r "
		  "add-prefix/r add-shape/r add-limit/r:153 add-queue-rule/r add-table/w "
		  "add-prefix/w add-shape/w add-limit/w:153 add-queue-rule/w | after: "
		  "set-class/r:153@7 set-class/w:153@7");
	side_facts broken{};
	broken.device_not_ifb = true;
	r = make(key("198.51.100.1", 32, 0, 0, LIMIT_READ), true, 7, none, broken);
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(text(r.p).substr(0, 30), "before: make-device/r | batch:");
}

TEST(ShaperPlan, Refusals)
{
	side_facts taken{};
	taken.device = 3;
	taken.device_not_ifb = true;
	taken.free_minor = 0x99;
	EXPECT_EQ(make(host_w, true, 1, side_facts{}, taken).err, EEXIST);

	side_facts full = populated();
	full.free_minor = 0;
	EXPECT_EQ(make(host_w, true, 1, side_facts{}, full).err, ENOSPC);
	side_facts fresh_full{};
	EXPECT_EQ(make(host_w, true, 1, side_facts{}, fresh_full).err, ENOSPC);
	// A replace needs no free class.
	full.prefix = true;
	full.shape = true;
	full.minor = 0x44;
	EXPECT_EQ(make(host_w, true, 1, side_facts{}, full).err, 0);
}
