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
	return {{addr, 32, 6, 0, LIMIT_WRITE}, bps, {bytes, bytes / 1000, drops, 0, queued}};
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

std::string block(const vec<top_row> &rows, int max_rows)
{
	char *text = nullptr;
	std::size_t len = 0;
	std::FILE *out = open_memstream(&text, &len);
	print_top_block(out, rows, 0, max_rows);
	std::fclose(out);
	std::string s(text, len);
	std::free(text);
	return s;
}

// The head line totals every row, shown or not; the rows give the rate,
// its share of the limit ("-" for a limit of 0) and the limit's line.
TEST(AdminTop, BlockTotalsAllAndShowsWhatFits)
{
	vec<listed_limit> before;
	vec<listed_limit> now;
	fill(before, {limit(0xC0000201, 1048576, 0, 0), limit(0xC0000202, 0, 0, 0)});
	fill(now, {limit(0xC0000201, 1048576, 524288, 0, 3072), limit(0xC0000202, 0, 0, 7, 2048)});
	vec<top_row> rows;
	ASSERT_TRUE(top_rows(before, now, 1000, rows));
	const std::string all = block(rows, -1);
	EXPECT_NE(all.find("2 limits, passing 512K/s, dropping 7/s, 5.0K queued\n"),
		  std::string::npos)
		<< all;
	EXPECT_NE(
		all.find(
			"   512K    50.0        0    3.0K  -i 192.0.2.1/32 -p 6 -t w -b 1048576\n"),
		std::string::npos)
		<< all;
	EXPECT_NE(all.find("0       -        7    2.0K  -i 192.0.2.2/32 -p 6 -t w -b 0\n"),
		  std::string::npos)
		<< all;
	const std::string one = block(rows, 1);
	EXPECT_NE(one.find("2 limits"), std::string::npos);
	EXPECT_NE(one.find("192.0.2.1/32"), std::string::npos);
	EXPECT_EQ(one.find("192.0.2.2/32"), std::string::npos) << one;
}

} // namespace
