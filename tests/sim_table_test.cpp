// SPDX-License-Identifier: ISC
#include "limit_table.h"
#include "options_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Checks the table of limits from three sides: which requests are accepted, how a record becomes a
// key, and how the table turns into text and back. The record helper builds the input for the
// first two; the table tests write their keys out by hand. Each test makes its own data, so no
// order between them matters. The text doubles as the way to observe a table's contents after each
// change.
ip_limit record(const char *dotted, int mask, int direction, std::uint32_t flags, int bps)
{
	ip_limit rec{};
	const sockaddr addr = ipv4(dotted);
	// The bytes come from the very start of sa_data, where a sockaddr_in would hold its port, so
	// this relies on ipv4 putting the address there.
	std::memcpy(rec.addr.data(), addr.sa_data, 4);
	rec.mask = static_cast<std::uint8_t>(mask);
	rec.direction = direction;
	rec.flags = flags;
	rec.bps = bps;
	return rec;
}

TEST(SimTable, ChecksRequests)
{
	struct check_case {
		const char *what;
		unsigned long request;
		ip_limit rec;
		int err;
	};
	// Everything but head is acceptable here, so only head can cause the EINVAL.
	ip_limit with_head = record("10.0.0.0", 8, LIMIT_READ, IP_LIMIT_SET_FLAGS, 1);
	with_head.head = 1;
	// Each refused record differs from an acceptable one in a single respect. The rate of -1
	// passes for a delete but fails for a set.
	const check_case cases[] = {
		{"set", IP_LIMIT_SET, record("10.0.0.0", 8, LIMIT_READ, 1, 0), 0},
		{"delete, rate ignored", IP_LIMIT_DELETE,
		 record("10.0.0.0", 32, LIMIT_RW, 0x40, -1), 0},
		{"head", IP_LIMIT_SET, with_head, EINVAL},
		{"set with delete flags", IP_LIMIT_SET, record("10.0.0.0", 8, LIMIT_READ, 0x40, 1),
		 EINVAL},
		{"delete with set flags", IP_LIMIT_DELETE, record("10.0.0.0", 8, LIMIT_READ, 1, 0),
		 EINVAL},
		// The flags must be exactly the request's: holding its bit is not enough.
		{"set with one more flag", IP_LIMIT_SET, record("10.0.0.0", 8, LIMIT_READ, 0x41, 1),
		 EINVAL},
		{"delete with one more flag", IP_LIMIT_DELETE,
		 record("10.0.0.0", 8, LIMIT_READ, 0xc0, 0), EINVAL},
		{"direction 3", IP_LIMIT_SET, record("10.0.0.0", 8, 3, 1, 1), EINVAL},
		{"direction -1", IP_LIMIT_DELETE, record("10.0.0.0", 8, -1, 0x40, 0), EINVAL},
		{"mask 33", IP_LIMIT_SET, record("10.0.0.0", 33, LIMIT_READ, 1, 1), EINVAL},
		{"negative rate", IP_LIMIT_SET, record("10.0.0.0", 8, LIMIT_READ, 1, -1), EINVAL},
	};
	for (const check_case &c : cases)
		EXPECT_EQ(check_request(c.request, c.rec), c.err) << c.what;
}

TEST(SimTable, KeysIgnoreHostBits)
{
	const auto key = [](const char *dotted, int mask) {
		return key_of(record(dotted, mask, LIMIT_WRITE, 1, 0));
	};
	EXPECT_EQ(key("192.168.1.77", 24), key("192.168.1.0", 24));
	EXPECT_EQ(key("192.168.1.77", 24).addr, 0xc0a80100U);
	// A zero mask is an edge case: shifting a 32-bit value by 32 is undefined in C++.
	EXPECT_EQ(key("192.168.1.77", 0).addr, 0U);
	EXPECT_EQ(key("192.168.1.77", 32).addr, 0xc0a8014dU);
	// The mask is part of the key, so equal addresses can still be different entries.
	EXPECT_NE(key("192.168.1.0", 24), key("192.168.1.0", 25));
}

TEST(SimTable, SetReplacesAndTheTextIsSorted)
{
	limit_table table;
	table_set(table, {0x0a000000, 8, 0, 0, LIMIT_WRITE}, 100);
	table_set(table, {0xc0a80100, 24, 6, 80, LIMIT_READ}, 1024);
	table_set(table, {0x0a000000, 8, 0, 0, LIMIT_READ}, 5);
	// Same key as the first call: 2048 replaces 100 and no fourth entry appears.
	table_set(table, {0x0a000000, 8, 0, 0, LIMIT_WRITE}, 2048);
	const std::string text = "10.0.0.0/8 0 0 r 5\n"
				 "10.0.0.0/8 0 0 w 2048\n"
				 "192.168.1.0/24 6 80 r 1024\n";
	EXPECT_EQ(format_table(table), text);
	const std::optional<limit_table> back = parse_table(text);
	ASSERT_TRUE(back);
	EXPECT_EQ(format_table(*back), text);

	EXPECT_TRUE(table_delete(table, {0x0a000000, 8, 0, 0, LIMIT_READ}));
	EXPECT_FALSE(table_delete(table, {0x0a000000, 8, 0, 0, LIMIT_READ}));
	// Direction must match exactly: LIMIT_RW does not remove the LIMIT_WRITE entry still present.
	EXPECT_FALSE(table_delete(table, {0x0a000000, 8, 0, 0, LIMIT_RW}));
	EXPECT_EQ(format_table(table), "10.0.0.0/8 0 0 w 2048\n192.168.1.0/24 6 80 r 1024\n");
}

TEST(SimTable, ParseTakesOnlyWhatFormatWrites)
{
	EXPECT_TRUE(parse_table(""));
	// Strictness down to the double blank and the empty last line means accepted text has one
	// form.
	const char *bad[] = {
		"garbage\n",
		"10.0.0.0/8 0 0 w 100",   // torn last line
		"10.0.0.1/8 0 0 w 100\n", // host bits
		"10.0.0.0/33 0 0 w 100\n",
		"10.0.0/8 0 0 w 100\n",
		"10.0.0.0/8 256 0 w 100\n",
		"10.0.0.0/8 0 65536 w 100\n",
		"10.0.0.0/8 0 0 x 100\n",
		"10.0.0.0/8 0 0 w -1\n",
		"10.0.0.0/8 0 0 w 100 more\n",
		"10.0.0.0/8  0 0 w 100\n",
		"10.0.0.0/8 0 0 w 100\n10.0.0.0/8 0 0 w 200\n", // duplicate
		"11.0.0.0/8 0 0 w 1\n10.0.0.0/8 0 0 w 1\n",     // out of order
		"10.0.0.0/8 0 0 w 100\n\n",
	};
	for (const char *text : bad)
		EXPECT_FALSE(parse_table(text)) << text;
}

} // namespace
