// SPDX-License-Identifier: ISC
// What top makes of two readings of the limits' counters.
#include "top.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

listed_limit limit(std::uint32_t addr, std::int32_t bps, std::uint64_t bytes, std::uint64_t drops,
		   std::uint64_t queued = 0)
{
	const limit_stats st{bytes, bytes / 1000, drops, 0, queued, 0, 0};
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
// unit, its busy flows ("-" for a limit without flow queues) and the
// limit's key.
TEST(AdminTop, BlockTotalsAllAndShowsWhatFits)
{
	vec<listed_limit> before;
	vec<listed_limit> now;
	fill(before, {limit(0xC0000201, 1048576, 0, 0), limit(0xC0000202, 0, 0, 0)});
	fill(now, {limit(0xC0000201, 1048576, 524288, 0, 3072), limit(0xC0000202, 0, 0, 7, 2048)});
	now[0].stats.flow_queues = 16;
	now[0].stats.busy_flows = 3;
	vec<top_row> rows;
	ASSERT_TRUE(top_rows(before, now, 1000, rows));
	const std::string all = block(rows, {-1, 200, false, false});
	EXPECT_NE(all.find("2 limits, passing 512K/s, dropping 7/s, 5.00K queued\n"),
		  std::string::npos)
		<< all;
	EXPECT_NE(all.find("   512K   50.0   1.00M        0   3.00K     3  -i 192.0.2.1/32 -p 6 -t "
			   "w\n"),
		  std::string::npos)
		<< all;
	EXPECT_NE(all.find("      0      -       0        7   2.00K     -  -i 192.0.2.2/32 -p 6 -t "
			   "w\n"),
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

// Every line fits the width, however narrow.
TEST(AdminTop, LinesFitTheWidth)
{
	vec<listed_limit> before;
	vec<listed_limit> now;
	fill(before, {limit(0xC0000201, 1048576, 0, 0)});
	fill(now, {limit(0xC0000201, 1048576, 524288, 0, 3072)});
	vec<top_row> rows;
	ASSERT_TRUE(top_rows(before, now, 1000, rows));
	for (const int width : {80, 40, 1}) {
		const std::string text = block(rows, {-1, width, false, true});
		std::size_t at = 0;
		int lines = 0;
		for (std::size_t nl = text.find('\n'); nl != std::string::npos;
		     at = nl + 1, nl = text.find('\n', at), ++lines)
			EXPECT_LE(nl - at, static_cast<std::size_t>(width))
				<< text.substr(at, nl - at);
		EXPECT_EQ(lines, 4) << text;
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
	block24.own = {524288, 524, 0, 0, 0, 0, 0};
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
