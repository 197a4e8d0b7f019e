// SPDX-License-Identifier: ISC
#include "layout.h"
#include "queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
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
		const char *limits;
		const char *queues;
		int rank;
	};
	const std::vector<name_case> cases{
		{key("192.168.1.0", 24, 6, 80, LIMIT_READ), "r-192.168.1.0/24-6-80",
		 "limits24-proto-port", "queues24-proto-port", 0},
		{key("172.16.0.0", 12, 0, 53, LIMIT_WRITE), "w-172.16.0.0/12-0-53", "limits12-port",
		 "queues12-port", 2},
		{key("0.0.0.0", 0, 17, 0, LIMIT_RW), "rw-0.0.0.0/0-17-0", "limits0-proto-rw",
		 "queues0-proto-rw", 5},
		{key("10.0.0.1", 32, 0, 0, LIMIT_WRITE), "w-10.0.0.1/32-0-0", "limits32",
		 "queues32", 6},
		{key("10.0.0.1", 32, 0, 0, LIMIT_RW), "rw-10.0.0.1/32-0-0", "limits32-rw",
		 "queues32-rw", 7},
	};
	for (const name_case &c : cases) {
		const shape sh = shape_of(c.key);
		EXPECT_STREQ(object_name(c.key).c_str(), c.object);
		EXPECT_STREQ(limits_map(sh).c_str(), c.limits);
		EXPECT_STREQ(queues_map(sh).c_str(), c.queues);
		EXPECT_EQ(rank_of(sh), c.rank);
		const shape back = shape_of_rank(sh.prefix, c.rank);
		EXPECT_EQ(back.proto, sh.proto);
		EXPECT_EQ(back.port, sh.port);
		EXPECT_EQ(back.both, sh.both);
	}
	EXPECT_STREQ(prefix_chain(7).c_str(), "net7");
	EXPECT_STREQ(block_set(32).c_str(), "block32");
}

// The facts are read back from rule comments: each comment names its own
// prefix length or shape, and no other.
TEST(ShaperLayout, CommentsReadBack)
{
	for (std::uint8_t p = 0; p <= 32; ++p) {
		EXPECT_EQ(prefix_of_comment(prefix_chain(p).c_str()), p);
		for (int rank = 0; rank < rank_count; ++rank) {
			const shape sh = shape_of_rank(p, rank);
			for (const char *end :
			     {static_cast<const char *>(nullptr), "dport", "sport"})
				for (const bool queue : {false, true}) {
					const name c = rule_comment(sh, end, queue);
					EXPECT_EQ(rank_of_comment(p, c.c_str()), rank) << c.c_str();
					EXPECT_EQ(prefix_of_comment(c.c_str()), -1) << c.c_str();
					if (p != 2) {
						EXPECT_EQ(rank_of_comment(2, c.c_str()), -1)
							<< c.c_str();
					}
				}
		}
	}
	for (const char *other : {"queue", "reset", "loopback", "ipv4", "ifb-devices", "net33",
				  "net2x", "net", "net-1", "net 4"})
		EXPECT_EQ(prefix_of_comment(other), -1) << other;
	for (std::uint8_t p = 0; p <= 32; ++p)
		for (int rank = 0; rank < rank_count; ++rank) {
			int prefix = -1;
			const name map = queues_map(shape_of_rank(p, rank));
			EXPECT_EQ(rank_of_queues_map(map.c_str(), prefix), rank) << map.c_str();
			EXPECT_EQ(prefix, p);
			EXPECT_EQ(rank_of_queues_map(limits_map(shape_of_rank(p, rank)).c_str(),
						     prefix),
				  -1);
		}
	int prefix = 0;
	for (const char *other : {"classes", "queues", "queues33", "queues24-", "queues24-port-r"})
		EXPECT_EQ(rank_of_queues_map(other, prefix), -1) << other;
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

// A policer's bucket holds a second of the rate, never less than two 64 KiB
// bursts, and a zero rate becomes a bucket no packet fits in.
TEST(ShaperLayout, PolicerBuckets)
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
		const bucket b = bucket_of(c.bps);
		EXPECT_EQ(b.rate, c.rate) << c.bps;
		EXPECT_EQ(b.burst, c.burst) << c.bps;
	}
}

// What a class holds: its rate, a 1 ms burst (one full frame at least) in
// ticks of 64 ns, and a FIFO of 100 ms of the rate from 1 MiB/s up, more
// below.
TEST(ShaperQueue, ClassParameters)
{
	struct class_case {
		std::int32_t bps;
		std::uint32_t rate;
		std::uint32_t buffer;
		std::uint32_t fifo;
	};
	const std::vector<class_case> cases{
		{0, 1, 15625, 0},
		// Never less than 64 KiB, the largest packet.
		{1, 1, std::numeric_limits<std::uint32_t>::max(), 65536},
		// Below 1.5 MB/s the burst is one full frame.  The FIFO: a second
		// of the rate at most, and below 1 MiB/s 256 KiB less 150 ms of it.
		{65536, 65536, 360965, 65536},
		{131072, 131072, 180482, 131072},
		{524288, 524288, 45120, 262144 - 78643},
		{1048576, 1048576, 22560, 104858},
		// Above, 1 ms of the rate: 15625 ticks, less the rounding.
		{16777216, 16777216, 15624, 1677721},
		{std::numeric_limits<std::int32_t>::max(), 2147483647, 15624, 214748364},
	};
	for (const class_case &c : cases) {
		const class_params p = class_params_of(c.bps);
		EXPECT_EQ(p.rate, c.rate) << c.bps;
		EXPECT_EQ(p.buffer, c.buffer) << c.bps;
		EXPECT_EQ(p.fifo_limit, c.fifo) << c.bps;
	}
	// The FIFO never drains slower than 100 ms from 1 MiB/s up.
	for (std::int32_t bps = 1 << 20; bps < (1 << 30); bps += bps / 3)
		EXPECT_LE(class_params_of(bps).fifo_limit, static_cast<std::uint32_t>(bps / 10 + 1))
			<< bps;
}

// Minors: only those whose low four bits fall in the default priority map's
// best-effort band, never 0 or the qdisc's own major, each met once by the
// probe sequence whatever the start.
TEST(ShaperQueue, MinorsAreBestEffortAndEachMetOnce)
{
	int usable = 0;
	for (std::uint32_t m = 0; m <= 0xffff; ++m) {
		if (!usable_minor(m))
			continue;
		++usable;
		const std::uint32_t band = m & 0xf;
		EXPECT_TRUE(band == 0 || band == 4 || band >= 8) << m;
	}
	EXPECT_EQ(usable, usable_minor_count);
	EXPECT_FALSE(usable_minor(0));
	EXPECT_FALSE(usable_minor(queue_major));
	EXPECT_FALSE(usable_minor(0x10006));

	const limit_key k = key("198.51.100.7", 32, 6, 5201, LIMIT_RW);
	const std::uint16_t start = first_minor(k);
	EXPECT_TRUE(usable_minor(start));
	EXPECT_EQ(first_minor(k), start);
	std::set<std::uint16_t> seen;
	std::uint16_t m = start;
	for (int i = 0; i < usable_minor_count; ++i, m = next_minor(m)) {
		ASSERT_TRUE(usable_minor(m)) << m;
		ASSERT_TRUE(seen.insert(m).second) << m;
	}
	EXPECT_EQ(m, start);

	// Different keys start apart, so that probes stay short.
	std::set<std::uint16_t> starts;
	for (std::uint16_t port = 1; port <= 100; ++port)
		starts.insert(first_minor(key("198.51.100.7", 32, 6, port, LIMIT_RW)));
	EXPECT_GT(starts.size(), 95U);
}
