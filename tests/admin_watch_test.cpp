// SPDX-License-Identifier: ISC
// What top makes of two readings of the limits' counters.
#include "top.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

listed_limit limit(std::uint32_t addr, std::int32_t bps, std::uint64_t bytes, std::uint64_t drops,
		   std::uint64_t queued = 0)
{
	const limit_stats st{bytes, bytes / 1000, drops, 0, queued, 0, 0, 0};
	return {{addr, 32, 6, 0, LIMIT_WRITE}, bps, st, st};
}

void fill(vec<listed_limit> &v, std::initializer_list<listed_limit> items)
{
	for (const listed_limit &l : items)
		ASSERT_TRUE(v.push(l));
}

// Over two seconds: a steady limit's rate is its new bytes over the time;
// one new since the first reading, or made again with counters from zero,
// counts all it has; one gone since is no row.  Busiest first, a tie in
// key order.
TEST(AdminTop, RatesOverTheIntervalBusiestFirst)
{
	vec<listed_limit> before;
	vec<listed_limit> now;
	fill(before, {limit(1, 1000, 5000, 10), limit(2, 1000, 900000, 4), limit(3, 1000, 70, 0),
		      limit(5, 1000, 100, 0)});
	fill(now, {limit(1, 1000, 7000, 16), limit(2, 1000, 3000, 2), limit(4, 1000, 4000, 0),
		   limit(5, 1000, 100, 0), limit(6, 0, 0, 8)});
	vec<top_row> rows;
	ASSERT_TRUE(top_rows(before, now, 2000, rows));
	struct want {
		std::uint32_t addr;
		std::uint64_t rate;
		std::uint64_t drops;
	};
	const want wanted[]{{4, 2000, 0}, {2, 1500, 1}, {1, 1000, 3}, {5, 0, 0}, {6, 0, 4}};
	ASSERT_EQ(rows.size(), 5);
	for (int i = 0; i < rows.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(rows[i].limit->key.addr, wanted[i].addr);
		EXPECT_EQ(rows[i].rate, wanted[i].rate);
		EXPECT_EQ(rows[i].drops, wanted[i].drops);
	}
}

std::string block(const vec<top_row> &rows, top_view view)
{
	char *text = nullptr;
	std::size_t len = 0;
	std::FILE *out = open_memstream(&text, &len);
	print_top_block(out, rows, 0, view);
	std::fclose(out);
	std::string s(text, len);
	std::free(text);
	return s;
}

// The head line totals every row, shown or not; the rows give the rate,
// its share of the limit ("-" for a limit of 0), the limit in the same
// unit, its queue's delay, its busy flows ("-" for a limit without flow
// queues) and the limit's key.
TEST(AdminTop, BlockTotalsAllAndShowsWhatFits)
{
	vec<listed_limit> before;
	vec<listed_limit> now;
	fill(before, {limit(0xC0000201, 1048576, 0, 0), limit(0xC0000202, 0, 0, 0)});
	fill(now, {limit(0xC0000201, 1048576, 524288, 0, 3072), limit(0xC0000202, 0, 0, 7, 2048)});
	now[0].stats.flow_queues = 16;
	now[0].stats.busy_flows = 3;
	now[0].stats.delay_us = 2930;
	vec<top_row> rows;
	ASSERT_TRUE(top_rows(before, now, 1000, rows));
	const std::string all = block(rows, {-1, 200, false, false});
	EXPECT_NE(all.find("2 limits, passing 512K/s, dropping 7/s, 5.00K queued\n"),
		  std::string::npos)
		<< all;
	EXPECT_NE(all.find("   512K   50.0   1.00M        0   3.00K  2.9ms     3  -i 192.0.2.1/32 "
			   "-p 6 "
			   "-t w\n"),
		  std::string::npos)
		<< all;
	EXPECT_NE(all.find("      0      -       0        7   2.00K  0.0ms     -  -i 192.0.2.2/32 "
			   "-p 6 "
			   "-t w\n"),
		  std::string::npos)
		<< all;
	const std::string one = block(rows, {1, 200, false, false});
	EXPECT_NE(one.find("2 limits"), std::string::npos);
	EXPECT_NE(one.find("192.0.2.1/32"), std::string::npos);
	EXPECT_EQ(one.find("192.0.2.2/32"), std::string::npos) << one;
	const std::string bits = block(rows, {-1, 200, true, true});
	EXPECT_NE(bits.find("passing 4.19Mb/s"), std::string::npos) << bits;
	EXPECT_NE(bits.find("\n 4.19Mb   50.0  8.39Mb "), std::string::npos) << bits;
	EXPECT_NE(bits.find("\nkeys: q quits"), std::string::npos) << bits;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	for (std::size_t at = 0, nl = text.find('\n'); nl != std::string::npos;
	     at = nl + 1, nl = text.find('\n', at))
		lines.push_back(text.substr(at, nl - at));
	return lines;
}

bool ends_with(const std::string &s, const std::string &end)
{
	return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Two limits that differ in one part of the key, each with its key as save
// writes it and bare.
struct key_pair {
	listed_limit limits[2];
	const char *options[2];
	const char *bare[2];
};

listed_limit keyed(limit_key key)
{
	// 3 KiB queued at 1 MiB/s: 2.9 ms to leave.
	const limit_stats st{524288, 524, 0, 0, 3072, 0, 0, 2930};
	return {key, 1048576, st, st};
}

// At every width each row ends with its key whole, in one form or the
// other, so the two rows differ; where the bare key fits (31 characters
// for the longest here) no line is wider than the width, and narrower
// only the rows run past it.  The first line is cut, whatever the width.
TEST(AdminTop, KeysStayWholeAtEveryWidth)
{
	const key_pair pairs[]{
		{{keyed({0xC6336464, 32, 132, 65535, LIMIT_READ}),
		  keyed({0xC6336464, 32, 132, 65535, LIMIT_RW})},
		 {"-i 198.51.100.100/32 -p 132/65535 -t r",
		  "-i 198.51.100.100/32 -p 132/65535 -t rw"},
		 {"198.51.100.100 132/65535 r", "198.51.100.100 132/65535 rw"}},
		{{keyed({0xCB007100, 24, 6, 0, LIMIT_WRITE}),
		  keyed({0xCB007100, 24, 17, 0, LIMIT_WRITE})},
		 {"-i 203.0.113.0/24 -p 6 -t w", "-i 203.0.113.0/24 -p 17 -t w"},
		 {"203.0.113.0/24 6 w", "203.0.113.0/24 17 w"}},
		{{keyed({0xC0000201, 32, 0, 443, LIMIT_READ}),
		  keyed({0xC0000201, 32, 0, 444, LIMIT_READ})},
		 {"-i 192.0.2.1/32 -p /443 -t r", "-i 192.0.2.1/32 -p /444 -t r"},
		 {"192.0.2.1 /443 r", "192.0.2.1 /444 r"}},
		{{keyed({0xFFFFFFFF, 32, 255, 65534, LIMIT_RW}),
		  keyed({0xFFFFFFFF, 32, 255, 65535, LIMIT_RW})},
		 {"-i 255.255.255.255/32 -p 255/65534 -t rw",
		  "-i 255.255.255.255/32 -p 255/65535 -t rw"},
		 {"255.255.255.255 255/65534 rw", "255.255.255.255 255/65535 rw"}},
		{{keyed({0xFFFFFFFE, 31, 255, 65535, LIMIT_RW}),
		  keyed({0xFFFFFFFE, 32, 255, 65535, LIMIT_RW})},
		 {"-i 255.255.255.254/31 -p 255/65535 -t rw",
		  "-i 255.255.255.254/32 -p 255/65535 -t rw"},
		 {"255.255.255.254/31 255/65535 rw", "255.255.255.254 255/65535 rw"}},
	};
	for (const key_pair &pair : pairs) {
		vec<listed_limit> now;
		fill(now, {pair.limits[0], pair.limits[1]});
		vec<top_row> rows;
		ASSERT_TRUE(top_rows({}, now, 1000, rows));
		for (const int width : {200, 80, 40, 31, 20}) {
			SCOPED_TRACE(std::string{pair.options[0]} + " at " + std::to_string(width));
			const std::vector<std::string> lines =
				lines_of(block(rows, {-1, width, false, false}));
			ASSERT_EQ(lines.size(), 4U);
			EXPECT_LE(lines[0].size(), static_cast<std::size_t>(width)) << lines[0];
			EXPECT_NE(lines[2], lines[3]);
			for (int i = 0; i < 2; ++i) {
				const std::string &row = lines[2 + i];
				EXPECT_TRUE(ends_with(row, std::string{" "} + pair.options[i]) ||
					    ends_with(row, std::string{" "} + pair.bare[i]) ||
					    row == pair.bare[i])
					<< row;
				if (width >= 31) {
					EXPECT_LE(row.size(), static_cast<std::size_t>(width))
						<< row;
				}
				if (width == 200) {
					EXPECT_TRUE(ends_with(row, pair.options[i])) << row;
				}
			}
		}
	}
}

// The columns go from the right as the width shrinks: beside the longest
// key, bare, all of them at 80, the rate alone at 40, none at 28.
TEST(AdminTop, ColumnsGoFromTheRight)
{
	vec<listed_limit> now;
	fill(now, {keyed({0xFFFFFFFF, 32, 255, 65535, LIMIT_RW})});
	vec<top_row> rows;
	ASSERT_TRUE(top_rows({}, now, 1000, rows));
	struct width_case {
		int width;
		const char *heads;
		const char *row;
	};
	const width_case cases[]{
		{94, " RATE/s %LIMIT LIMIT/s  DROPS/s  QUEUED  DELAY FLOWS  KEY",
		 "   512K   50.0   1.00M        0   3.00K  2.9ms     -  -i 255.255.255.255/32 -p "
		 "255/65535 -t rw"},
		{87, " RATE/s %LIMIT LIMIT/s  DROPS/s  QUEUED  DELAY FLOWS  KEY",
		 "   512K   50.0   1.00M        0   3.00K  2.9ms     -  255.255.255.255 255/65535 "
		 "rw"},
		{81, " RATE/s %LIMIT LIMIT/s  DROPS/s  QUEUED  DELAY  KEY",
		 "   512K   50.0   1.00M        0   3.00K  2.9ms  255.255.255.255 255/65535 rw"},
		{74, " RATE/s %LIMIT LIMIT/s  DROPS/s  QUEUED  KEY",
		 "   512K   50.0   1.00M        0   3.00K  255.255.255.255 255/65535 rw"},
		{40, " RATE/s  KEY", "   512K  255.255.255.255 255/65535 rw"},
		{36, "KEY", "255.255.255.255 255/65535 rw"},
		{10, "KEY", "255.255.255.255 255/65535 rw"},
	};
	for (const width_case &c : cases) {
		const std::vector<std::string> lines =
			lines_of(block(rows, {-1, c.width, false, false}));
		ASSERT_EQ(lines.size(), 3U) << c.width;
		EXPECT_EQ(lines[1], c.heads) << c.width;
		EXPECT_EQ(lines[2], c.row) << c.width;
	}
}

// A nested limit's traffic is its parent's too, in the rows; the totals
// count each packet once, by the limits' own counts.
TEST(AdminTop, TotalsCountEachPacketOnce)
{
	vec<listed_limit> before;
	vec<listed_limit> now;
	fill(before, {limit(0xC0000200, 4194304, 0, 0), limit(0xC0000201, 2097152, 0, 0)});
	listed_limit block24 = limit(0xC0000200, 4194304, 1572864, 0);
	block24.key.mask = 24;
	block24.own = {524288, 524, 0, 0, 0, 0, 0, 0};
	fill(now, {block24, limit(0xC0000201, 2097152, 1048576, 0)});
	before[0].key.mask = 24;
	vec<top_row> rows;
	ASSERT_TRUE(top_rows(before, now, 1000, rows));
	const std::string text = block(rows, {-1, 200, false, false});
	EXPECT_NE(text.find("passing 1.50M/s"), std::string::npos) << text;
	EXPECT_NE(text.find("  1.50M   37.5"), std::string::npos) << text;
}

// One unit rule for every size: under 1000 in the largest unit that
// allows it, three figures at most.
TEST(AdminTop, OneUnitRule)
{
	struct unit_case {
		std::uint64_t rate;
		const char *bytes;
	};
	const unit_case cases[]{{950, "950"},       {1000, "0.98K"},    {10000, "9.77K"},
				{100000, "97.7K"},  {1000000, "977K"},  {1048000, "1.00M"},
				{1048064, "1.00M"}, {1048576, "1.00M"}, {104857600, "100M"}};
	for (const unit_case &c : cases) {
		vec<listed_limit> before;
		vec<listed_limit> now;
		fill(before, {limit(1, 1, 0, 0)});
		fill(now, {limit(1, 1, c.rate, 0)});
		vec<top_row> rows;
		ASSERT_TRUE(top_rows(before, now, 1000, rows));
		const std::string text = block(rows, {-1, 200, false, false});
		EXPECT_NE(text.find(std::string{"passing "} + c.bytes + "/s"), std::string::npos)
			<< c.rate << ": " << text;
	}
}

} // namespace
