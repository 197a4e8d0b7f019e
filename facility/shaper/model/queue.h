// SPDX-License-Identifier: ISC
// The queues limits hold their traffic in: HTB classes on the side's IFB
// devices, each leaf class with a FIFO of its own.
//
// The frames shards hold the classes that send less than an offload burst
// (a packet standing for up to 64 KiB of frames) in the burst they may send
// at once.  Each one's root is a token bucket far faster than any link,
// which holds nothing back but cuts every such burst into its frames before
// HTB, so that a class lets its traffic out a frame at a time: whole, a
// burst would leave at once, and a TCP sender that estimates the bandwidth
// from its acknowledgements (BBR) would take its pace for the path's and
// overrun the queue.  The one bursts device holds the classes fast enough
// that a whole burst fits what they may send at once; cutting there would
// only cost every packet the work of many.
#ifndef IPRATE_SHAPER_QUEUE_H
#define IPRATE_SHAPER_QUEUE_H

#include "request.h"

#include <cstdint>

// A side's devices, by slot: the frames devices, shards that each hold a
// share of the side's slower classes, and the one bursts device.  Slot 0
// is the first frames shard and slot 1 the bursts device, so a side with
// one shard holds what it always held; slots 2 on are frames shards 1 on,
// made as a side grows.  Every class of a tree of limits sits on one
// device, so that the tree's top rate holds it whole.
// Only slots 0 and 1 are named: each value past `bursts`, below
// queue_device_count, is a frames shard (shard_device, shard_of), for
// which is_frames holds.
enum class queue_device : std::uint8_t { frames, bursts };
constexpr int frames_shards = 14;
constexpr int queue_device_count = frames_shards + 1;

// The HTB qdisc's handle on each device, and so the major number of its
// classes.  A priority with one of these majors is how a rule tells HTB
// which class takes a packet, and which device to send it into.  They
// share their top twelve bits, which no other qdisc of the shaper's has
// but the segmenter's.
constexpr std::uint16_t frames_major = 0x1a7e;
constexpr std::uint16_t bursts_major = 0x1a7f;
constexpr std::uint32_t queue_major_mask = 0xfff00000U;
constexpr std::uint32_t queue_major_base = 0x1a700000U;

// The handle of the token bucket at the root of each frames device.  Its
// low four bits make it no usable minor, so no leaf FIFO takes it, and no
// device's HTB has it.
constexpr std::uint16_t segmenter_major = 0x1a77;

constexpr std::uint16_t queue_majors[queue_device_count]{
	frames_major, bursts_major, 0x1a70, 0x1a71, 0x1a72, 0x1a73, 0x1a74, 0x1a75,
	0x1a76,       0x1a78,       0x1a79, 0x1a7a, 0x1a7b, 0x1a7c, 0x1a7d};

constexpr std::uint16_t major_of(queue_device d)
{
	return queue_majors[static_cast<int>(d)];
}

constexpr bool is_frames(queue_device d)
{
	return d != queue_device::bursts;
}

// Whether a side makes the device only while its limits call for it: a
// frames shard past the first.  The first frames device and the bursts
// device are made with the side and go with it.
constexpr bool spread_only(queue_device d)
{
	return static_cast<int>(d) > static_cast<int>(queue_device::bursts);
}

// Frames shard k's slot, and a frames slot's shard.
constexpr queue_device shard_device(int k)
{
	return k == 0 ? queue_device::frames : static_cast<queue_device>(k + 1);
}
constexpr int shard_of(queue_device d)
{
	return d == queue_device::frames ? 0 : static_cast<int>(d) - 1;
}

constexpr std::uint32_t classid(queue_device d, std::uint16_t minor)
{
	return std::uint32_t{major_of(d)} << 16 | minor;
}

// Each major under the mask, by its low four bits: the slot whose HTB
// has it, or -1 (the segmenter's).
constexpr std::int8_t slot_by_low_bits[16]{2, 3, 4, 5, 6, 7, 8, -1, 9, 10, 11, 12, 13, 14, 0, 1};

// The slot whose HTB has `major`, or -1.
constexpr int slot_of_major(std::uint32_t major)
{
	return (major << 16 & queue_major_mask) == queue_major_base && major >> 16 == 0
		       ? slot_by_low_bits[major & 0xfU]
		       : -1;
}
static_assert([] {
	for (int d = 0; d < queue_device_count; ++d)
		if (slot_of_major(queue_majors[d]) != d)
			return false;
	return slot_of_major(segmenter_major) == -1;
}());

// Whether a class id is one of the shaper's: a class of one of its
// devices, or the mark of a packet that no class takes (minor 0).
constexpr bool is_queue_class(std::uint32_t id)
{
	return slot_of_major(id >> 16) >= 0;
}

// The device a class id of the shaper's names, and its minor.
constexpr queue_device device_of(std::uint32_t classid)
{
	const int d = slot_of_major(classid >> 16);
	return static_cast<queue_device>(d < 0 ? 0 : d);
}
constexpr std::uint16_t minor_of(std::uint32_t classid)
{
	return static_cast<std::uint16_t>(classid & 0xffffU);
}

// The band a limit's traffic queues in, from the rate it is held to: the
// first frames device stands for the frames band.
queue_device device_for(std::int32_t bps);

// How many limits a frames shard takes before the side's new limits go to
// the next: HTB's cost to add a class grows with the classes of its
// qdisc.  IPRATE_SHAPER_SHARD_SIZE sets it, for tests.
int shard_size();
// How many frames shards a side spreads its trees of limits over: one a
// CPU this process may run on (its affinity, which a cpuset narrows), up
// to frames_shards.  Each shard's HTB has its own timer and its own IFB
// queue, whose work runs in softirq on the CPU that sends; more shards than
// CPUs only share them, at a cost, and fewer leave some idle.
// IPRATE_SHAPER_SHARDS sets it, for tests.  It decides only where new
// trees go: limits placed by another count stay where they are, and a
// restore file holds no placement, so it loads on any machine.
int shard_count();
// How many limits each frames shard of a side holds.
struct shard_fill {
	std::uint32_t count[frames_shards];
};
// The limits a shard holds before a side on fewer CPUs than shards opens
// another for them: a device holds usable_minor_count classes, a limit
// that holds others takes two, and flow queues take some.
constexpr std::uint32_t shard_room = 16384;
// The one placement rule: the frames device a new tree of limits goes to,
// on a side that is to hold `limits` limits, the tree's among them: the
// emptiest of as many shards as they call for, up to `shards` (a change's
// one reading of shard_count), the first of equals.  So the shards fill in turn, and past the last
// the limits go round them.  Shards that hold shard_room are passed over for the next shard with
// room, the CPUs' count or not, so that a small machine holds as many limits as a large one; with
// every shard full, the emptiest of all.
queue_device place_tree(const shard_fill &fill, std::uint32_t limits, int shards);
// The fill the rule leaves, with `shards_in_use`, on a side whose `count`
// limits came one at a time, for a set, which reads no shard's fill.
shard_fill fill_in_turn(std::uint32_t count, int shards_in_use);

// What an HTB class is given.  A class of a limit that no other limit
// holds is guaranteed its rate; a class below another limit's is
// guaranteed next to nothing and borrows up to its own rate from its
// parent, so that the parent's rate holds both.
struct class_params {
	std::uint32_t rate;    // bytes per second, at least 1
	std::uint32_t ceil;    // bytes per second, at least 1
	std::uint32_t buffer;  // the burst at the rate, in ticks of 64 ns
	std::uint32_t cbuffer; // the burst at the ceiling, in ticks of 64 ns
	std::uint32_t quantum; // bytes a borrowing class sends in its turn
};

class_params class_params_of(std::int32_t bps, bool borrows);

// A leaf class's FIFO: on the frames device a queue of whole frames that
// drops its oldest when full, so that a TCP sender learns of the loss a
// round trip sooner than from a drop at the tail; on the bursts device,
// whose packets may stand for 64 KiB each, a byte FIFO.  `rate` is what
// the class gets, the least of its own limit's and the limits above it.
struct leaf_params {
	bool head_drop;      // pfifo_head_drop, else bfifo
	std::uint32_t limit; // packets for pfifo_head_drop, bytes for bfifo
};

leaf_params leaf_params_of(std::int32_t rate, queue_device d);

// Flow queues: a busy limit's leaf class becomes the parent of
// `flow_queue_count` children of one prio, each with a FIFO of the
// limit's own size, and each new flow of the class takes the next child
// in turn (nft_flows.cpp): of the first `flow_port_queues` for a flow of a
// protocol with ports (its addresses and ports; in a block's class, its
// addresses alone, so that each host of the block takes one), of the rest
// for one of another protocol (its addresses and protocol).  Each child is
// guaranteed an equal share and borrows up to the whole rate, so a flow
// alone gets it all, busy flows share it in turns of a frame, and a
// sparse flow (a ping, a call, a key press) finds its child under its
// share and is sent ahead of those that borrow, not behind another's
// standing queue.  A child's class costs the kernel what a limit's does,
// so flow queues are given only to busy limits, at most `flow_budget` on
// a side at once.  A flow is forgotten `flow_timeout_ms` after its last
// packet, and a class holds `flows_per_class` at most.
constexpr int flow_queue_count = 32;
constexpr int flow_port_queues = 28;
constexpr std::uint64_t flow_timeout_ms = 30000;
constexpr std::uint32_t flows_per_class = 65535;
constexpr int flow_budget = 64;
// A leaf holding this many packets is busy: the monitor's pass gives it
// flow queues.
constexpr std::uint32_t busy_packets = 4;
// Passes in a row a class with flow queues must send nothing, and hold
// nothing, before they go.
constexpr int idle_passes = 10;
// Limits given flow queues in one pass, a side: each child costs the
// kernel what a limit's class does, under a lock all namespaces share.
constexpr int gives_per_pass = 8;

// A child's class below a parent of `parent`'s ceiling.
class_params flow_params_of(const class_params &parent);

// The largest frame the segmenter passes whole, for a device MTU: the
// link-layer header and two VLAN tags on top.
constexpr std::uint32_t frame_of_mtu(std::uint32_t mtu)
{
	return mtu + 22;
}
constexpr std::uint32_t smallest_mtu = 1500;

// Class minors.  After its queue a packet keeps the class as its priority,
// which the qdisc of the interface it leaves by may read: the prio and
// pfifo_fast qdiscs take its low four bits as a TC_PRIO band, fq treats 7
// as control traffic.  So a class takes only minors whose low four bits
// the default priority map gives the best-effort band (0, 4, 8 to 15).
// Each leaf FIFO takes its class's minor as its own major, which must not
// be an HTB qdisc's.
bool usable_minor(std::uint32_t minor);
constexpr int usable_minor_count = 40949;

// A set of a device's minors, a bit each.
struct minor_set {
	std::uint64_t bits[65536 / 64];
};
inline void add_minor(minor_set &s, std::uint16_t m)
{
	s.bits[m >> 6U] |= std::uint64_t{1} << (m & 63U);
}
inline bool has_minor(const minor_set &s, std::uint16_t m)
{
	return ((s.bits[m >> 6U] >> (m & 63U)) & 1U) != 0;
}

// Where the search for a free minor starts for a key, and where it goes
// next: every usable minor once, from a point that the key's hash picks,
// so that a few probes find a free one.
std::uint16_t first_minor(const limit_key &key);
std::uint16_t next_minor(std::uint16_t minor);

// The one search for a free class id on a device: the first usable minor
// from `start` on, in the order next_minor walks them (`start` itself
// where it is usable), that `used` does not hold, added to `used`; 0 when
// `used` holds every usable minor.
std::uint16_t take_free_minor(minor_set &used, std::uint16_t start);

// The minors a look along the key's sequence found taken: the first
// `count` from first_minor(key) on.
void add_probed_minors(minor_set &used, const limit_key &key, int count);

#endif
