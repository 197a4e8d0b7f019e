// SPDX-License-Identifier: ISC
#include "queue.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The burst a class may send at once after an idle spell: 1 ms of the rate,
// and one full frame at least.  A class sends a packet whenever its tokens
// are not negative, so a packet larger than the burst still passes, and the
// rate holds over time.  A longer burst lets a TCP sender that estimates
// the bandwidth from its acknowledgements (BBR) see the burst's rate as
// the path's: at 20 ms it overran the queue at 1 MiB/s and resent a fifth
// of its segments.  A shorter one is more than HTB's timer can keep up
// with at high rates.
constexpr std::uint64_t burst_us = 1000;
constexpr std::uint64_t smallest_burst = 1514;

// The largest packet a sender's segmentation offload or the receive path's
// merging makes (64 KiB of IP), with its link-layer header: a class whose
// burst holds one whole queues on the bursts device.
constexpr std::uint64_t largest_offload = 65536 + 22;

// How long a full FIFO takes to drain at the rate: the most a limit adds to
// the delay of its own traffic, from 1 MiB/s up.
constexpr std::uint64_t queue_ms = 100;

// Below 1 MiB/s 100 ms is too few packets for a TCP sender's probing, BBR's
// above all, and each packet dropped is one resent: the FIFO holds 256 KiB
// less 150 ms of the rate, a line that meets 100 ms of the rate at
// 1 MiB/s.  But never more than a second of the rate: a deeper queue at
// 64 KiB/s, seconds long, made senders time out and resend far more than
// it saved.  And never less than 64 KiB, some forty frames: a sender's
// first windows come at once, and a shorter FIFO drops their tails.
constexpr std::uint64_t low_rate_fifo = std::uint64_t{256} * 1024;
constexpr std::uint64_t low_rate_slope_ms = 150;
constexpr std::uint64_t longest_queue_ms = 1000;
constexpr std::uint64_t smallest_fifo = 65536;

// A frames FIFO counts packets: the byte size above in full Ethernet
// frames.
constexpr std::uint64_t full_frame = 1514;

// What a borrowing class is guaranteed: the least HTB takes.
constexpr std::uint32_t least_rate = 1;

constexpr std::uint64_t ns_per_tick = 64;

// Limits a frames shard takes before the next is made: one, so that a
// side's limits spread over the fourteen devices from the first.  An IFB
// device is served by one tasklet, on one CPU at a time, and all that
// follows a packet out of it runs there too: 8 busy limits of 50 MiB/s
// on one device got 0.35 of their sum, on one device each all of it.
// Each new class makes the kernel walk the classes of its device too:
// 20,000 rw limits restored in 11.7 s on shards of 1,024 (all fourteen),
// 12.5 s on 2,048, 16 s on 4,096, 21 s on 8,192, and 50 to 75 s on one
// device.  Past fourteen limits the shards take them in turn.
constexpr int default_shard_size = 1;

std::uint64_t fifo_bytes(std::uint64_t rate)
{
	const std::uint64_t slope = rate * low_rate_slope_ms / 1000;
	const std::uint64_t low = slope < low_rate_fifo ? low_rate_fifo - slope : 0;
	const std::uint64_t limit =
		std::min(std::max(rate * queue_ms / 1000, low), rate * longest_queue_ms / 1000);
	return std::max(limit, smallest_fifo);
}

std::uint32_t clamp32(std::uint64_t v)
{
	return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
}

std::uint64_t burst_bytes(std::uint64_t rate)
{
	return std::max(rate * burst_us / 1000000, smallest_burst);
}

// The burst at a rate, as HTB takes it: the time the rate takes to send it.
std::uint32_t buffer_ticks(std::uint64_t rate)
{
	return clamp32(burst_bytes(rate) * 1000000000 / rate / ns_per_tick);
}

} // namespace

queue_device device_for(std::int32_t bps)
{
	return bps > 0 && burst_bytes(static_cast<std::uint64_t>(bps)) >= largest_offload
		       ? queue_device::bursts
		       : queue_device::frames;
}

int shard_size()
{
	const char *value = std::getenv("IPRATE_SHAPER_SHARD_SIZE");
	char *end = nullptr;
	const long n = value != nullptr ? std::strtol(value, &end, 10) : 0;
	return value != nullptr && *end == '\0' && n > 0 && n <= usable_minor_count
		       ? static_cast<int>(n)
		       : default_shard_size;
}

int shard_count()
{
	const char *value = std::getenv("IPRATE_SHAPER_SHARDS");
	char *end = nullptr;
	const long asked = value != nullptr ? std::strtol(value, &end, 10) : 0;
	if (value != nullptr && *end == '\0' && asked > 0 && asked <= frames_shards)
		return static_cast<int>(asked);
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	const long n = sched_getaffinity(0, sizeof cpus, &cpus) == 0
			       ? CPU_COUNT(&cpus)
			       : sysconf(_SC_NPROCESSORS_ONLN);
	return static_cast<int>(std::clamp<long>(n, 1, frames_shards));
}

queue_device place_tree(const shard_fill &fill, std::uint32_t limits, int shards)
{
	const auto size = static_cast<std::uint32_t>(shard_size());
	const int called = static_cast<int>(std::clamp<std::uint32_t>(
		(limits + size - 1) / size, 1, static_cast<std::uint32_t>(shards)));
	auto emptiest = [&fill](int from, int to, bool room) {
		int least = -1;
		for (int k = from; k < to; ++k)
			if ((!room || fill.count[k] < shard_room) &&
			    (least < 0 || fill.count[k] < fill.count[least]))
				least = k;
		return least;
	};
	int k = emptiest(0, called, true);
	for (int next = called; k < 0 && next < frames_shards; ++next)
		if (fill.count[next] < shard_room)
			k = next;
	return shard_device(k >= 0 ? k : emptiest(0, frames_shards, false));
}

shard_fill fill_in_turn(std::uint32_t count, int shards_in_use)
{
	const auto size = static_cast<std::uint32_t>(shard_size());
	const auto shards = static_cast<std::uint32_t>(shards_in_use);
	const std::uint32_t full = size * shards;
	const std::uint32_t all = frames_shards * shard_room;
	shard_fill fill{};
	// Past the room of the CPUs' shards, as on a small machine: those hold
	// their room, and the next ones fill in turn, each to its room; past
	// every shard's room the limits go round them all.
	if (size <= shard_room && count > all) {
		const std::uint32_t extra = count - all;
		for (std::uint32_t k = 0; k < frames_shards; ++k)
			fill.count[k] = shard_room + extra / frames_shards +
					(k < extra % frames_shards ? 1 : 0);
		return fill;
	}
	if (size <= shard_room && count > shards * shard_room) {
		std::uint32_t left = count;
		for (std::uint32_t &n : fill.count) {
			n = std::min(left, shard_room);
			left -= n;
		}
		return fill;
	}
	for (std::uint32_t k = 0; k < shards; ++k) {
		if (count < full) {
			const std::uint32_t from = k * size;
			fill.count[k] = count <= from ? 0 : std::min(count - from, size);
		} else {
			const std::uint32_t extra = count - full;
			fill.count[k] = size + extra / shards + (k < extra % shards ? 1 : 0);
		}
	}
	return fill;
}

class_params class_params_of(std::int32_t bps, bool borrows)
{
	// A rate of 0 lets nothing through: its FIFO holds nothing, and the
	// class gets the least rate HTB takes.
	const std::uint32_t ceil = bps > 0 ? static_cast<std::uint32_t>(bps) : least_rate;
	// A borrowing class's own tokens never reach a packet: it sends only
	// what its parent lends.
	const std::uint32_t rate = borrows ? least_rate : ceil;
	const std::uint32_t buffer =
		borrows ? clamp32(burst_us * 1000 / ns_per_tick) : buffer_ticks(rate);
	// One full frame a turn: siblings that borrow from one parent take
	// turns frame by frame, as fair as HTB shares.
	return {rate, ceil, buffer, buffer_ticks(ceil), static_cast<std::uint32_t>(full_frame)};
}

leaf_params leaf_params_of(std::int32_t rate, queue_device d)
{
	// A byte FIFO of 0 drops every packet; a packet FIFO of 0 would still
	// hold one.
	if (rate <= 0)
		return {false, 0};
	const std::uint64_t bytes = fifo_bytes(static_cast<std::uint64_t>(rate));
	if (d == queue_device::bursts)
		return {false, clamp32(bytes)};
	return {true, clamp32((bytes + full_frame - 1) / full_frame)};
}

class_params flow_params_of(const class_params &parent)
{
	const std::uint32_t rate = std::max<std::uint32_t>(parent.ceil / flow_queue_count, 1);
	return {rate, parent.ceil, buffer_ticks(rate), parent.cbuffer,
		static_cast<std::uint32_t>(full_frame)};
}

bool usable_minor(std::uint32_t minor)
{
	const std::uint32_t band = minor & 0xfU;
	return minor != 0 && minor <= 0xffffU && (minor & 0xfff0U) != (queue_major_base >> 16) &&
	       (band == 0 || band == 4 || band >= 8);
}

std::uint16_t first_minor(const limit_key &key)
{
	// FNV-1a over the fields of the key.
	std::uint32_t h = 2166136261U;
	const std::uint32_t fields[]{key.addr, key.mask, key.proto, key.port,
				     static_cast<std::uint32_t>(key.direction)};
	for (std::uint32_t f : fields)
		for (int i = 0; i < 4; ++i, f >>= 8)
			h = (h ^ (f & 0xffU)) * 16777619U;
	// IPv4 keys hash as they did before IPv6 came, so that their classes
	// keep their ids.
	if (key.family == family_v6)
		for (std::uint32_t f : key.rest)
			for (int i = 0; i < 4; ++i, f >>= 8)
				h = (h ^ (f & 0xffU)) * 16777619U;
	auto minor = static_cast<std::uint16_t>(h ^ (h >> 16));
	return usable_minor(minor) ? minor : next_minor(minor);
}

std::uint16_t next_minor(std::uint16_t minor)
{
	do
		minor = static_cast<std::uint16_t>(minor + 1);
	while (!usable_minor(minor));
	return minor;
}

std::uint16_t take_free_minor(minor_set &used, std::uint16_t start)
{
	std::uint16_t m = usable_minor(start) ? start : next_minor(start);
	for (int probes = 0; probes < usable_minor_count; ++probes, m = next_minor(m)) {
		if (!has_minor(used, m)) {
			add_minor(used, m);
			return m;
		}
	}
	return 0;
}

void add_probed_minors(minor_set &used, const limit_key &key, int count)
{
	std::uint16_t m = first_minor(key);
	for (int i = 0; i < count && i < usable_minor_count; ++i, m = next_minor(m))
		add_minor(used, m);
}
