// SPDX-License-Identifier: ISC
#include "layout.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

limit_key key(const char *dotted, std::uint8_t mask, std::uint8_t proto, std::uint16_t port,
	      std::int32_t direction)
{
	in_addr a{};
	inet_pton(AF_INET, dotted, &a);
	return {ntohl(a.s_addr), mask, proto, port, direction};
}

} // namespace

TEST(ShaperLayout, NamesFollowTheKey)
{
	struct name_case {
		limit_key key;
		const char *object;
		const char *map;
	};
	const std::vector<name_case> cases{
		{key("192.168.1.0", 24, 6, 80, LIMIT_READ), "r-192.168.1.0/24-6-80",
		 "net24-proto-port"},
		{key("10.0.0.1", 32, 0, 0, LIMIT_WRITE), "w-10.0.0.1/32-0-0", "net32"},
		{key("0.0.0.0", 0, 17, 0, LIMIT_RW), "rw-0.0.0.0/0-17-0", "net0-proto"},
		{key("172.16.0.0", 12, 0, 53, LIMIT_WRITE), "w-172.16.0.0/12-0-53", "net12-port"},
	};
	for (const name_case &c : cases) {
		EXPECT_EQ(object_name(c.key), c.object);
		EXPECT_EQ(map_name(shape_of(c.key)), c.map);
		EXPECT_TRUE(is_limit_map(c.map));
	}
	EXPECT_FALSE(is_limit_map("same-port"));
	EXPECT_FALSE(is_limit_map("port-protocols"));
}

// The key bytes must match what the rule loads into registers: address in
// network order, then each further field padded to 32 bits.
TEST(ShaperLayout, KeyBytesArePaddedLikeRegisters)
{
	const map_key full = key_bytes(key("192.168.1.0", 24, 6, 80, LIMIT_READ));
	ASSERT_EQ(full.len, 12U);
	const std::vector<std::uint8_t> want{192, 168, 1, 0, 6, 0, 0, 0, 0, 80, 0, 0};
	EXPECT_EQ(std::vector<std::uint8_t>(full.bytes.begin(), full.bytes.begin() + full.len),
		  want);

	const map_key port_only = key_bytes(key("10.0.0.0", 8, 0, 443, LIMIT_WRITE));
	ASSERT_EQ(port_only.len, 8U);
	EXPECT_EQ(port_only.bytes[4], 443 >> 8);
	EXPECT_EQ(port_only.bytes[5], 443 & 0xff);
	EXPECT_EQ(key_bytes(key("10.0.0.1", 32, 0, 0, LIMIT_WRITE)).len, 4U);
}

// A bucket holds a second of the rate, never less than the side's
// smallest, and a zero rate becomes a bucket no packet fits in.
TEST(ShaperLayout, BucketSizes)
{
	struct bucket_case {
		std::int32_t bps;
		std::uint64_t rate;
		std::uint32_t burst;
	};
	const std::vector<bucket_case> cases{
		{0, 1, 0},
		{1, 1, 131071},
		{1024, 1024, 130048},
		{131071, 131071, 1},
		{131072, 131072, 0},
		{std::numeric_limits<std::int32_t>::max(), 2147483647, 0},
	};
	for (const bucket_case &c : cases) {
		const bucket b = bucket_of(c.bps, 131072);
		EXPECT_EQ(b.rate, c.rate) << c.bps;
		EXPECT_EQ(b.burst, c.burst) << c.bps;
	}
	EXPECT_EQ(bucket_of(1024, read_side.smallest_bucket).burst, 65536U - 1024);
	EXPECT_EQ(bucket_of(1024, write_side.smallest_bucket).burst, 131072U - 1024);
	EXPECT_EQ(bucket_of(0, write_side.smallest_bucket).burst, 0U);
}
