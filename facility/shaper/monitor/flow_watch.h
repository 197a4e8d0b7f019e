// SPDX-License-Identifier: ISC
// Flow queues on demand (queue.h): a limit whose FIFO holds a standing
// queue gets them, up to `flow_budget` limits a side, and a limit whose
// flow queues sent nothing for a while gives them back.  Each pass reads
// the classes of the shaper's devices, decides, and makes its change
// through run_change (change.h), under the lock the caller holds.
#ifndef IPRATE_SHAPER_FLOW_WATCH_H
#define IPRATE_SHAPER_FLOW_WATCH_H

#include "netlink.h"
#include "snapshot.h"
#include "vec.h"

#include <cstdint>

// A leaf holding this many packets is busy.
constexpr std::uint32_t busy_packets = 4;
// Passes in a row a class with flow queues must send nothing, and hold
// nothing, before they go.
constexpr int idle_passes = 10;
// Limits given flow queues in one pass, a side: each child costs the
// kernel what a limit's class does, under a lock all namespaces share.
constexpr int gives_per_pass = 8;

// What a pass remembers of the classes with flow queues till the next.
struct watched_class {
	std::uint32_t id;
	std::uint64_t bytes;
	int idle;
};
struct flow_watch {
	vec<watched_class> seen[side_count];
};

// What a pass did.
struct flow_pass {
	int given;
	int taken;
};

// One pass over both sides.  A side that a stopped run left rebuilding is
// left alone: the next change brings it whole.  0, or the errno of the
// first reading or change that failed.
int tend_flows(nl_socket &nft, nl_socket &rt, flow_watch &w, flow_pass &done);

#endif
