// SPDX-License-Identifier: ISC
#include "queue.h"

#include <algorithm>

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

constexpr std::uint64_t ns_per_tick = 64;

std::uint64_t fifo_limit(std::uint64_t rate)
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

} // namespace

class_params class_params_of(std::int32_t bps)
{
	// A rate of 0 lets nothing through: its FIFO holds nothing, and the
	// class gets the least rate HTB takes.
	if (bps <= 0)
		return {1, clamp32(1000000 / ns_per_tick), 1514, 0};
	const auto rate = static_cast<std::uint64_t>(bps);
	const std::uint64_t burst = std::max(rate * burst_us / 1000000, smallest_burst);
	return {static_cast<std::uint32_t>(rate), clamp32(burst * 1000000000 / rate / ns_per_tick),
		// The quantum only shares what classes borrow, and these borrow
		// nothing: a fixed one keeps HTB from warning at high rates.
		60000, clamp32(fifo_limit(rate))};
}

bool usable_minor(std::uint32_t minor)
{
	const std::uint32_t band = minor & 0xfU;
	return minor != 0 && minor <= 0xffffU && minor != queue_major &&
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
