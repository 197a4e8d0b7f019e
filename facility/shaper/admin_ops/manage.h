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
};

struct listed_limit {
	limit_key key;
	std::int32_t bps;
	limit_stats stats;
	// What its own queues and policer counted, without the limits nested
	// below it: each packet is in one limit's own counts, so these add up
	// to the traffic the limits pass, drop and hold.
	limit_stats own;
};

// Every limit once, in key order (address, mask, protocol, port,
// direction); an rw limit's counters add both directions'.  Counters are
// read only when `stats` is set.
int read_limits(nl_socket &nft, nl_socket &rt, bool stats, vec<listed_limit> &out);

// Removes both sides' tables and the shaper's devices, with every class.
int flush_limits(nl_socket &nft, nl_socket &rt);

// Adds to a base chain hooked by device name the devices present that it
// lacks, and gives the frames devices the frame size the devices present
// call for.  A chain hooked by prefix covers every device already.
int refresh_hooks(nl_socket &nft, nl_socket &rt);

struct limit_entry {
	limit_key key;
	std::int32_t bps;
};

// Sets every limit of `entries`; of two with one key, the later holds.
// With `flush`, the installed limits not among them go: a reload in place,
// in which a limit that both the installed set and `entries` hold keeps
// its class, its queue and its counters.  The limits, and the shapes,
// prefix lengths, tables and devices they make or leave unused, change in
// one nf_tables transaction; the classes follow, the side marked as
// rebuilding until they are whole.  On failure, the set installed before
// is brought back the same way.  `entries` become one a key, in key
// order, their number in `count`.
int restore_limits(nl_socket &nft, nl_socket &rt, limit_entry *entries, int &count, bool flush);

// Gathers and plans what restore_limits would, and changes nothing:
// `entries` become one a key, in key order, their number in `count`.  0,
// or the errno the restore would fail with before it changed anything.
int check_restore(nl_socket &nft, nl_socket &rt, limit_entry *entries, int &count, bool flush);

#endif
