// SPDX-License-Identifier: ISC
// The queue a limit holds its traffic in: one HTB class on the side's IFB
// device, at the limit's rate, with a byte FIFO of its own below it.
#ifndef IPRATE_SHAPER_QUEUE_H
#define IPRATE_SHAPER_QUEUE_H

#include "request.h"

#include <cstdint>

// The HTB qdisc's handle on each IFB device, and so the major number of
// every class.  A priority with this major is how a rule tells HTB which
// class takes a packet.
constexpr std::uint16_t queue_major = 0x1a7e;

// The handle of the qdisc above HTB, which cuts offload bursts into
// frames.  Its low four bits make it no usable minor, so no leaf FIFO
// takes it.
constexpr std::uint16_t segmenter_major = 0x1a77;

constexpr std::uint32_t classid(std::uint16_t minor)
{
	return std::uint32_t{queue_major} << 16 | minor;
}

// What a class and its FIFO are given for a rate.
struct class_params {
	std::uint32_t rate;       // bytes per second, at least 1
	std::uint32_t buffer;     // the burst at the rate, in ticks of 64 ns
	std::uint32_t quantum;    // bytes
	std::uint32_t fifo_limit; // bytes the FIFO holds
};

class_params class_params_of(std::int32_t bps);

// Class minors.  After its queue a packet keeps the class as its priority,
// which the qdisc of the interface it leaves by may read: the prio and
// pfifo_fast qdiscs take its low four bits as a TC_PRIO band, fq treats 7
// as control traffic.  So a class takes only minors whose low four bits
// the default priority map gives the best-effort band (0, 4, 8 to 15).
// Each leaf FIFO takes its class's minor as its own major, which must not
// be the HTB qdisc's.
bool usable_minor(std::uint32_t minor);
constexpr int usable_minor_count = 40958;

// Where the search for a free minor starts for a key, and where it goes
// next: every usable minor once, from a point that the key's hash picks,
// so that a few probes find a free one.
std::uint16_t first_minor(const limit_key &key);
std::uint16_t next_minor(std::uint16_t minor);

#endif
