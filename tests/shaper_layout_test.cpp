// SPDX-License-Identifier: ISC
#include "keys.h"
#include "links.h"
#include "queue.h"
#include "schema.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

// The plans compared here spread over every shard, as on a machine of
// fourteen CPUs or more, whatever the machine that runs them.
class every_shard : public ::testing::Environment {
	void SetUp() override { setenv("IPRATE_SHAPER_SHARDS", "14", 1); }
};
const ::testing::Environment *const pinned = ::testing::AddGlobalTestEnvironment(new every_shard);

} // namespace

TEST(ShaperLayout, NamesFollowTheKey)
{
	struct name_case {
		limit_key key;
		const char *object;
		const char *limits;
		const char *queues;
		const char *drops;
		const char *held;
		int rank;
	};
	const std::vector<name_case> cases{
		{key("192.168.1.0", 24, 6, 80, LIMIT_READ), "r-192.168.1.0/24-6-80",
		 "limits24-proto-port", "queues24-proto-port", "drops24-proto-port",
		 "held24-proto-port", 0},
		{key("172.16.0.0", 12, 0, 53, LIMIT_WRITE), "w-172.16.0.0/12-0-53", "limits12-port",
		 "queues12-port", "drops12-port", "held12-port", 2},
		{key("0.0.0.0", 0, 17, 0, LIMIT_RW), "rw-0.0.0.0/0-17-0", "limits0-proto-rw",
		 "queues0-proto-rw", "drops0-proto-rw", "held0-proto-rw", 5},
		{key("10.0.0.1", 32, 0, 0, LIMIT_WRITE), "w-10.0.0.1/32-0-0", "limits32",
		 "queues32", "drops32", "held32", 6},
		{key("10.0.0.1", 32, 0, 0, LIMIT_RW), "rw-10.0.0.1/32-0-0", "limits32-rw",
		 "queues32-rw", "drops32-rw", "held32-rw", 7},
		// IPv6 apart from IPv4 of the same length, and its policers named
		// without a colon.
		{key("2001:db8:0:7::", 64, 6, 80, LIMIT_READ),
		 "r-20010db8000000070000000000000000/64-6-80", "ip6-limits64-proto-port",
		 "ip6-queues64-proto-port", "ip6-drops64-proto-port", "ip6-held64-proto-port", 0},
		{key("2001:db8::5", 128, 0, 0, LIMIT_RW),
		 "rw-20010db8000000000000000000000005/128-0-0", "ip6-limits128-rw",
		 "ip6-queues128-rw", "ip6-drops128-rw", "ip6-held128-rw", 7},
		{key("::", 0, 0, 0, LIMIT_WRITE), "w-00000000000000000000000000000000/0-0-0",
		 "ip6-limits0", "ip6-queues0", "ip6-drops0", "ip6-held0", 6},
		{key("2001:db8::", 24, 0, 0, LIMIT_WRITE),
		 "w-20010d00000000000000000000000000/24-0-0", "ip6-limits24", "ip6-queues24",
		 "ip6-drops24", "ip6-held24", 6},
	};
	for (const name_case &c : cases) {
		const shape sh = shape_of(c.key);
		EXPECT_STREQ(object_name(c.key).c_str(), c.object);
		EXPECT_STREQ(limits_map(sh).c_str(), c.limits);
		EXPECT_STREQ(queues_map(sh).c_str(), c.queues);
		EXPECT_STREQ(drops_map(sh).c_str(), c.drops);
		EXPECT_STREQ(held_set(sh).c_str(), c.held);
		EXPECT_EQ(rank_of(sh), c.rank);
		// Policer names read back as the key they were made from.
		limit_key back_key{};
		ASSERT_TRUE(key_of_object_name(c.object, back_key)) << c.object;
		EXPECT_EQ(back_key, c.key);
		const shape back = shape_of_rank(sh.prefix, c.rank);
		EXPECT_EQ(back.proto, sh.proto);
		EXPECT_EQ(back.port, sh.port);
		EXPECT_EQ(back.both, sh.both);
	}
	EXPECT_STREQ(prefix_chain(7).c_str(), "net7");
	EXPECT_STREQ(block_set(32).c_str(), "block32");
	EXPECT_STREQ(prefix_chain(prefix_of(family_v6, 7)).c_str(), "ip6-net7");
	EXPECT_STREQ(block_set(prefix_of(family_v6, 128)).c_str(), "ip6-block128");

	// Names of no limit's, or of one that is not masked, read as none.
	limit_key k{};
	for (const char *bad :
	     {"x-10.0.0.0/8-0-0", "r-10.0.0.0/33-0-0", "r-10.0.0.0/8-256-0", "r-10.0.0.0/8-0-65536",
	      "r-10.0.0.0/8-0-0x", "r-10.0.0.1/8-0-0", "r-10.0.0/8-0-0", "rw10.0.0.0/8-0-0",
	      "r-/8-0-0", "", "r-20010db8000000000000000000000005/129-0-0",
	      "r-20010db8000000000000000000000005/64-0-0",
	      "r-20010db800000000000000000000000g/128-0-0",
	      "r-20010db80000000000000000000000005/128-0-0", "r-2001:db8::5/128-0-0"})
		EXPECT_FALSE(key_of_object_name(bad, k)) << bad;
}

// A hook chain's number is read back from its name, and from no other;
// the room a chain has counts the names of devices gone as dropped.
TEST(ShaperLayout, HookChains)
{
	for (const int n : {0, 1, 9, 10, 63}) {
		EXPECT_EQ(hook_chain_number(side_read, hook_chain(side_read, n).c_str()), n);
		EXPECT_EQ(hook_chain_number(side_write, hook_chain(side_write, n).c_str()), n);
		EXPECT_EQ(hook_chain_number(side_write, hook_chain(side_read, n).c_str()), -1);
	}
	for (const char *other : {"egress", "egress-", "egress-64", "egress-01", "egress-1x",
				  "egress-x", "egress1", "ingress-1", "net24", ""})
		EXPECT_EQ(hook_chain_number(side_write, other), -1) << other;

	side_hooks hooks{};
	hooks.chains = 3;
	hooks.made[0] = hooks.made[1] = hooks.made[2] = true;
	hooks.names[0] = max_hook_devices;
	hooks.names[1] = 255; // an earlier build's
	hooks.gone[1] = 100;
	hooks.names[2] = 40;
	hooks.gone[2] = 40;
	EXPECT_EQ(hook_room(hooks, 0), 0);
	EXPECT_EQ(hook_room(hooks, 1), 0);
	EXPECT_EQ(hook_room(hooks, 2), max_hook_devices);
	EXPECT_EQ(hook_room(hooks, 3), max_hook_devices);
	hooks.gone[1] = 200;
	EXPECT_EQ(hook_room(hooks, 1), max_hook_devices - 55);

	EXPECT_TRUE(is_shaper_device("iprate-read"));
	EXPECT_TRUE(is_shaper_device("iprate-write-13"));
	EXPECT_FALSE(is_shaper_device("iprate-x"));
	EXPECT_FALSE(is_shaper_device("iprate-write-14"));
}

// The facts are read back from rule comments: each comment names its own
// prefix length or shape, and no other.
TEST(ShaperLayout, CommentsReadBack)
{
	for (std::uint8_t p = 0; p < prefix_count; ++p) {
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
	for (const char *other :
	     {"queue", "queue-hi", "rebuilding", "reset", "loopback", "ipv4", "ifb-devices",
	      "net33", "net2x", "net", "net-1", "net 4", "ip6-net129", "ip6-net", "ip6net64",
	      "ip6-ip6-net64", "ip", "neighbours"})
		EXPECT_EQ(prefix_of_comment(other), -1) << other;
	for (std::uint8_t p = 0; p < prefix_count; ++p)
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
	for (const char *other : {"classes", "queues", "queues33", "queues24-", "queues24-port-r",
				  "ip6-queues129", "ip6-queues"})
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

	// Read back from a map of the key's shape, on each side.
	const map_key v6 = key_bytes(key("2001:db8:0:7::", 64, 6, 80, LIMIT_READ));
	ASSERT_EQ(v6.len, 24U);
	const std::vector<std::uint8_t> want6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 7, 0, 0,  0, 0,
					      0,    0,    0,    0,    6, 0, 0, 0, 0, 80, 0, 0};
	EXPECT_EQ(std::vector<std::uint8_t>(v6.bytes.begin(), v6.bytes.begin() + v6.len), want6);
	for (const limit_key &k :
	     {key("192.168.1.0", 24, 6, 80, LIMIT_READ), key("10.0.0.0", 8, 0, 443, LIMIT_RW),
	      key("10.0.0.1", 32, 17, 0, LIMIT_WRITE), key("2001:db8:0:7::", 64, 6, 80, LIMIT_READ),
	      key("2001:db8::ff", 128, 0, 0, LIMIT_RW)}) {
		const side_id s = k.direction == LIMIT_WRITE ? side_write : side_read;
		const map_key b = key_bytes(k);
		limit_key back{};
		ASSERT_TRUE(key_of_bytes(shape_of(k), s, b.bytes.data(), b.len, back));
		EXPECT_EQ(back, k);
		EXPECT_FALSE(key_of_bytes(shape_of(k), s, b.bytes.data(), b.len - 4, back));
	}

	// A held element: the holder's key, then the class in host order.
	const held_key h = held_of(key("192.168.1.0", 24, 6, 80, LIMIT_READ), 0x1a7e0100U);
	ASSERT_EQ(h.len, 16U);
	std::uint32_t id = 0;
	std::memcpy(&id, h.bytes.data() + 12, sizeof id);
	EXPECT_EQ(id, 0x1a7e0100U);
	held_key back{};
	ASSERT_TRUE(held_from_bytes(shape_of(key("192.168.1.0", 24, 6, 80, LIMIT_READ)),
				    h.bytes.data(), h.len, back));
	EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

// A limit is counted in the spans around it no longer than its own
// prefix, and a new limit looks up the longest such span it fits in.
TEST(ShaperLayout, Spans)
{
	const span_key s = span_of(key("192.168.1.7", 32, 0, 0, LIMIT_READ), 16);
	const std::vector<std::uint8_t> want{192, 168, 0, 0, 255, 255, 0, 0};
	EXPECT_EQ(std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.end()), want);
	const std::vector<std::pair<int, int>> lookups{{0, 0},  {7, 0},  {8, 1},  {15, 1}, {16, 2},
						       {23, 2}, {24, 3}, {31, 3}, {32, 4}};
	for (const auto &[prefix, span] : lookups)
		EXPECT_EQ(span_index_for(family_v4, static_cast<std::uint8_t>(prefix)), span)
			<< prefix;
	limit_spans around{};
	EXPECT_EQ(spans_of(key("192.168.1.7", 32, 0, 0, LIMIT_READ), around), 5);
	EXPECT_EQ(spans_of(key("192.168.0.0", 17, 0, 0, LIMIT_READ), around), 3);
	EXPECT_EQ(std::memcmp(&around[2], &s, sizeof s), 0);

	// IPv6 spans at their own lengths, none of them an IPv4 span: a /64
	// counts in its /48 and /32, and another /48's span is another.
	for (const auto &[mask, span] : std::vector<std::pair<int, int>>{
		     {0, 0}, {31, 0}, {32, 1}, {47, 1}, {48, 2}, {64, 3}, {127, 3}, {128, 4}})
		EXPECT_EQ(span_index_for(family_v6, static_cast<std::uint8_t>(mask)), span) << mask;
	limit_spans six{};
	ASSERT_EQ(spans_of(key("2001:db8:7:1::", 64, 0, 0, LIMIT_READ), six), 4);
	limit_spans wider{};
	ASSERT_EQ(spans_of(key("2001:db8:7::", 48, 0, 0, LIMIT_READ), wider), 3);
	EXPECT_EQ(std::memcmp(&six[2], &wider[2], sizeof six[2]), 0);
	limit_spans other{};
	spans_of(key("2001:db8:8::", 48, 0, 0, LIMIT_READ), other);
	EXPECT_NE(std::memcmp(&other[2], &wider[2], sizeof other[2]), 0);
	limit_spans all4{};
	spans_of(key("0.0.0.0", 0, 0, 0, LIMIT_READ), all4);
	for (int i = 0; i < 4; ++i)
		EXPECT_NE(std::memcmp(&six[static_cast<std::size_t>(i)], &all4[0], sizeof all4[0]),
			  0);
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
		// The rate a policer was set to reads back from its bucket.
		EXPECT_EQ(bps_of_bucket(b.rate, b.burst), c.bps);
	}
}

// What a class holds: its rate, a 1 ms burst (one full frame at least) in
// ticks of 64 ns; a class below another limit's is guaranteed next to
// nothing and borrows up to its rate, with no tokens of its own to spend.
TEST(ShaperQueue, ClassParameters)
{
	struct class_case {
		std::int32_t bps;
		std::uint32_t rate;
		std::uint32_t buffer;
	};
	const std::vector<class_case> cases{
		{0, 1, std::numeric_limits<std::uint32_t>::max()},
		// Below 1.5 MB/s the burst is one full frame.
		{1, 1, std::numeric_limits<std::uint32_t>::max()},
		{65536, 65536, 360965},
		{1048576, 1048576, 22560},
		// Above, 1 ms of the rate: 15625 ticks, less the rounding.
		{16777216, 16777216, 15624},
		{std::numeric_limits<std::int32_t>::max(), 2147483647, 15624},
	};
	for (const class_case &c : cases) {
		const class_params p = class_params_of(c.bps, false);
		EXPECT_EQ(p.rate, c.rate) << c.bps;
		EXPECT_EQ(p.ceil, c.rate) << c.bps;
		EXPECT_EQ(p.buffer, c.buffer) << c.bps;
		EXPECT_EQ(p.cbuffer, c.buffer) << c.bps;
		const class_params b = class_params_of(c.bps, true);
		EXPECT_EQ(b.rate, 1U) << c.bps;
		EXPECT_EQ(b.ceil, c.rate) << c.bps;
		EXPECT_EQ(b.buffer, 15625U) << c.bps;
		EXPECT_EQ(b.cbuffer, c.buffer) << c.bps;
	}
}

// Which device a rate queues on: the bursts device once 1 ms of it holds a
// whole 64 KiB offload burst with its header.
TEST(ShaperQueue, DeviceByRate)
{
	EXPECT_EQ(device_for(0), queue_device::frames);
	EXPECT_EQ(device_for(65536), queue_device::frames);
	EXPECT_EQ(device_for(16 << 20), queue_device::frames);
	EXPECT_EQ(device_for(65557999), queue_device::frames);
	EXPECT_EQ(device_for(65558000), queue_device::bursts);
	EXPECT_EQ(device_for(std::numeric_limits<std::int32_t>::max()), queue_device::bursts);
	EXPECT_EQ(device_of(classid(queue_device::bursts, 0x10)), queue_device::bursts);
	EXPECT_EQ(device_of(classid(queue_device::frames, 0x10)), queue_device::frames);
	EXPECT_TRUE(is_queue_class(classid(queue_device::bursts, 0)));
	EXPECT_FALSE(is_queue_class(0x1a6f0010U));
	EXPECT_FALSE(is_queue_class(0x1a800010U));
	EXPECT_FALSE(is_queue_class(std::uint32_t{segmenter_major} << 16 | 0x10));
}

// The frames shards: each its own major, all under the mask a rule tests
// for a class of the shaper's, none the segmenter's; names that fit a
// device name; new trees fill them in turn.
TEST(ShaperQueue, Shards)
{
	for (int k = 0; k < frames_shards; ++k) {
		const queue_device d = shard_device(k);
		EXPECT_TRUE(is_frames(d));
		EXPECT_EQ(shard_of(d), k);
		EXPECT_EQ(device_of(classid(d, 0x40)), d);
		EXPECT_EQ(classid(d, 0x40) & queue_major_mask, queue_major_base);
		EXPECT_NE(major_of(d), segmenter_major);
		for (const side_id s : {side_read, side_write}) {
			EXPECT_LT(std::strlen(device_name(s, d)), 16U);
			for (int j = 0; j < k; ++j)
				EXPECT_STRNE(device_name(s, d), device_name(s, shard_device(j)));
		}
	}
	EXPECT_STREQ(device_name(side_write, shard_device(13)), "iprate-write-13");
	EXPECT_FALSE(is_frames(queue_device::bursts));
}

// The placement rule: the emptiest of as many shards as the limits call
// for, the first of equals; and the fill a set assumes is the one the rule
// leaves, limit after limit, past the last shard too.
TEST(ShaperQueue, PlacementRule)
{
	setenv("IPRATE_SHAPER_SHARD_SIZE", "3", 1);
	struct row {
		std::uint32_t fill[frames_shards];
		std::uint32_t limits;
		int shard;
	};
	const row rows[]{
		{{}, 1, 0},
		{{3}, 4, 1},
		{{3, 1}, 5, 1},
		{{0, 2}, 5, 0},    // a hole in the first shard is filled first
		{{2, 2, 1}, 6, 0}, // two shards called for: the third is not looked at
		{{3, 1, 0}, 7, 2},
		{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 8}, 100, 13},
		{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, 200, 0},
	};
	for (const row &r : rows) {
		shard_fill fill{};
		std::copy(std::begin(r.fill), std::end(r.fill), fill.count);
		EXPECT_EQ(place_tree(fill, r.limits, frames_shards), shard_device(r.shard))
			<< r.limits;
	}
	shard_fill real{};
	for (std::uint32_t count = 0; count < 3 * 3 * frames_shards + 5; ++count) {
		const shard_fill model = fill_in_turn(count, frames_shards);
		ASSERT_TRUE(std::equal(std::begin(model.count), std::end(model.count),
				       std::begin(real.count)))
			<< count;
		++real.count[shard_of(place_tree(real, count + 1, frames_shards))];
	}
	// The size tests may ask for: a shard's whole room at most, else the
	// default.
	struct size_case {
		std::string value;
		int size;
	};
	const int fallback = [] {
		unsetenv("IPRATE_SHAPER_SHARD_SIZE");
		return shard_size();
	}();
	for (const size_case &c : {size_case{"1", 1},
				   {std::to_string(usable_minor_count), usable_minor_count},
				   {std::to_string(usable_minor_count + 1), fallback},
				   {"0", fallback},
				   {"2x", fallback}}) {
		setenv("IPRATE_SHAPER_SHARD_SIZE", c.value.c_str(), 1);
		EXPECT_EQ(shard_size(), c.size) << c.value;
	}
	unsetenv("IPRATE_SHAPER_SHARD_SIZE");
}

// On a machine of fewer CPUs the trees go round as many shards as there
// are CPUs to run them, the fill a set assumes with them; the count is
// the CPUs the process may run on, or what tests ask for.
TEST(ShaperQueue, ShardsFollowTheCpus)
{
	setenv("IPRATE_SHAPER_SHARDS", "2", 1);
	EXPECT_EQ(shard_count(), 2);
	shard_fill real{};
	for (std::uint32_t count = 0; count < 9; ++count) {
		const shard_fill model = fill_in_turn(count, 2);
		ASSERT_TRUE(std::equal(std::begin(model.count), std::end(model.count),
				       std::begin(real.count)))
			<< count;
		const queue_device d = place_tree(real, count + 1, 2);
		ASSERT_LT(shard_of(d), 2) << count;
		++real.count[shard_of(d)];
	}
	EXPECT_EQ(real.count[0], 5U);
	EXPECT_EQ(real.count[1], 4U);
	// A small machine holds as many limits as a large one: past the room
	// of its CPUs' shards the next shard opens, and past every shard's the
	// limits go round them all.  The fill a set assumes follows, at each
	// step of the way.
	real = fill_in_turn(2 * shard_room - 1, 2);
	EXPECT_EQ(real.count[0] + real.count[1], 2 * shard_room - 1);
	EXPECT_EQ(real.count[2], 0U);
	const std::uint32_t all = frames_shards * shard_room;
	for (std::uint32_t count = 2 * shard_room - 1; count < all + 2 * frames_shards; ++count) {
		const shard_fill model = fill_in_turn(count, 2);
		ASSERT_TRUE(std::equal(std::begin(model.count), std::end(model.count),
				       std::begin(real.count)))
			<< count;
		++real.count[shard_of(place_tree(real, count + 1, 2))];
	}
	EXPECT_EQ(real.count[13], shard_room + 2);

	cpu_set_t was;
	ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
	const int cpus = CPU_COUNT(&was);
	for (const char *bad : {"0", "15", "x", ""}) {
		setenv("IPRATE_SHAPER_SHARDS", bad, 1);
		EXPECT_EQ(shard_count(), std::min(cpus, frames_shards)) << bad;
	}
	unsetenv("IPRATE_SHAPER_SHARDS");
	EXPECT_EQ(shard_count(), std::min(cpus, frames_shards));
	// Held to one CPU, as taskset or a cpuset holds a process.
	cpu_set_t one;
	CPU_ZERO(&one);
	for (int c = 0; c < CPU_SETSIZE; ++c)
		if (CPU_ISSET(c, &was)) {
			CPU_SET(c, &one);
			break;
		}
	ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
	EXPECT_EQ(shard_count(), 1);
	ASSERT_EQ(sched_setaffinity(0, sizeof was, &was), 0);
	setenv("IPRATE_SHAPER_SHARDS", "14", 1);
}

// A leaf's FIFO: 100 ms of its rate from 1 MiB/s up, more below (a second
// at most, 64 KiB at least); counted in full frames on the frames device,
// in bytes on the bursts device; nothing at all for a rate of 0.
TEST(ShaperQueue, LeafFifos)
{
	struct fifo_case {
		std::int32_t rate;
		queue_device device;
		bool head_drop;
		std::uint32_t limit;
	};
	const std::vector<fifo_case> cases{
		{0, queue_device::frames, false, 0},
		{1, queue_device::frames, true, 44},
		{65536, queue_device::frames, true, 44},
		{131072, queue_device::frames, true, 87},
		// 256 KiB less 150 ms of the rate, 179 KiB: 121.2 full frames.
		{524288, queue_device::frames, true, 122},
		{1048576, queue_device::frames, true, 70},
		{16777216, queue_device::frames, true, 1109},
		{std::numeric_limits<std::int32_t>::max(), queue_device::bursts, false, 214748364},
	};
	for (const fifo_case &c : cases) {
		const leaf_params p = leaf_params_of(c.rate, c.device);
		EXPECT_EQ(p.head_drop, c.head_drop) << c.rate;
		EXPECT_EQ(p.limit, c.limit) << c.rate;
	}
	// The FIFO never drains slower than 100 ms from 1 MiB/s up.
	for (std::int32_t bps = 1 << 20; bps < (1 << 30); bps += bps / 3)
		EXPECT_LE(leaf_params_of(bps, queue_device::bursts).limit,
			  static_cast<std::uint32_t>(bps / 10 + 1))
			<< bps;
}

// Minors: only those whose low four bits fall in the default priority map's
// best-effort band, never 0 or the qdisc's own major, each met once by the
// probe sequence whatever the start.
TEST(ShaperQueue, MinorsAreBestEffortAndEachMetOnce)
{
	// The kernel's default priority map, priority to band: band 1 is best
	// effort.
	const int band_of_priority[16]{1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
	int usable = 0;
	for (std::uint32_t m = 0; m <= 0xffff; ++m) {
		if (!usable_minor(m))
			continue;
		++usable;
		EXPECT_EQ(band_of_priority[m & 0xf], 1) << m;
	}
	EXPECT_EQ(usable, usable_minor_count);
	EXPECT_FALSE(usable_minor(0));
	EXPECT_FALSE(usable_minor(frames_major));
	EXPECT_FALSE(usable_minor(bursts_major));
	EXPECT_FALSE(usable_minor(major_of(shard_device(5))));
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

// A kernel answer shorter than its fixed header is refused before the
// header is read: as long as the header, it is read; a byte short, not.
TEST(ShaperReplies, ShortHeadersAreRefused)
{
	alignas(nlmsghdr) char buf[256]{};
	for (const bool whole : {true, false}) {
		auto *nlh = reinterpret_cast<nlmsghdr *>(buf);
		nlh->nlmsg_len =
			static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof(tcmsg) - (whole ? 0 : 1));
		EXPECT_EQ(tc_message(nlh) != nullptr, whole);
		nlh->nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof(ifinfomsg) -
							    (whole ? 0 : 1));
		device_entry e{};
		EXPECT_EQ(parse_link(nlh, e), whole);
	}
}
