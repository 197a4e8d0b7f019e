// SPDX-License-Identifier: ISC
// What the admin command does with the shaper's limits as a whole: read
// them back with what they passed and dropped, install many at once, take
// them all away, and hook the devices that appeared since the last change.
// Each works in the caller's network namespace, under the lock the caller
// holds (change.h), and returns 0 or an errno, printing nothing.
#ifndef IPRATE_SHAPER_MANAGE_H
#define IPRATE_SHAPER_MANAGE_H

#include "netlink.h"
#include "request.h"
#include "vec.h"

#include <cstdint>

// What a limit's queue and policer counted.  The kernel's FIFOs count the
// packets they drop, not their bytes: dropped bytes are the policer's.
struct limit_stats {
	std::uint64_t passed_bytes;
	std::uint64_t passed_packets;
	std::uint64_t dropped_packets; // by its queues and its policer
	std::uint64_t policed_bytes;   // dropped by its policer
	std::uint64_t queued_bytes;    // in its queues now
	// Its flow queues (queue.h), 0 without, and how many hold packets now.
	std::uint32_t flow_queues;
	std::uint32_t busy_flows;
	// How long what its queues hold now takes to leave at its rate, in
	// microseconds: the wait of a packet that comes now.  An rw limit's
	// is its slower direction's.
	std::uint64_t delay_us;
};

struct listed_limit {
	limit_key key;
	std::int32_t bps;
	limit_stats stats;
	// What its own queues and policer counted, without the limits nested
	// below it: each packet is in one limit's own counts, so these add up
	// to the traffic the limits pass, drop and hold.
	limit_stats own;
	// A joint limit's prefixes after its first (`key`), in order.
	const limit_key *also = nullptr;
	std::uint16_t also_count = 0;
};

// Every limit once, in key order (family, address, mask, protocol, port,
// direction, a joint limit by its first prefix after a limit of that
// prefix alone); an rw limit's counters add both directions'.  Counters
// are read only when `stats` is set.  The joint limits' other prefixes go
// into `also`, which their `also` points into.  With `stats`, where
// `unqueued` is not null, it gets what each side's devices (reads, then
// writes) sent on unqueued since they were made: packets whose class was
// not there, which passed every limit.  No change lets one so, so anything
// but 0 is a fault to report.
int read_limits(nl_socket &nft, nl_socket &rt, bool stats, vec<listed_limit> &out,
		vec<limit_key> &also, std::uint64_t *unqueued = nullptr);

// Removes both sides' tables and the shaper's devices, with every class.
int flush_limits(nl_socket &nft, nl_socket &rt);

// Adds to a base chain hooked by device name the devices present that it
// lacks, and gives the frames devices the frame size the devices present
// call for.  A chain hooked by prefix covers every device already.
int refresh_hooks(nl_socket &nft, nl_socket &rt);

// A limit to set: a joint limit's prefixes after its first (`key`) are
// `also_count` keys from `also_at` in the array that comes with the
// entries, in order.
struct limit_entry {
	limit_key key;
	std::int32_t bps;
	int also_at = 0;
	std::uint16_t also_count = 0;
};

// Sets (`set`) or deletes the joint limit of `e`, whose other prefixes are
// in `also`: with its side brought whole, as a restore of it alone.  A
// delete of prefixes no limit has as a whole changes nothing.
int change_joint(nl_socket &nft, nl_socket &rt, const limit_entry &e, const limit_key *also,
		 bool set);

// Sets every limit of `entries` (joint limits' prefixes in `also`); of two
// with one key, the later holds.
// With `flush`, the installed limits not among them go: a reload in place,
// in which a limit that both the installed set and `entries` hold keeps
// its class, its queue and its counters.  The limits, and the shapes,
// prefix lengths, tables and devices they make or leave unused, change in
// one nf_tables transaction; the classes follow, the side marked as
// rebuilding until they are whole.  On failure, the set installed before
// is brought back the same way.  `entries` become one a key, in key
// order, their number in `count`.
int restore_limits(nl_socket &nft, nl_socket &rt, limit_entry *entries, int &count,
		   const limit_key *also, bool flush);

// Gathers and plans what restore_limits would, and changes nothing:
// `entries` become one a key, in key order, their number in `count`.  0,
// or the errno the restore would fail with before it changed anything.
int check_restore(nl_socket &nft, nl_socket &rt, limit_entry *entries, int &count,
		  const limit_key *also, bool flush);

#endif
