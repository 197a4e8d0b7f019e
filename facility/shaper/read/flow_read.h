// SPDX-License-Identifier: ISC
// Reading what a side's flow queues are decided from (snapshot.h's
// flow_facts), every attempt of a change anew: for the monitor's pass, and
// for a change of one limit whose class has flow queues, which takes them
// back first.  A side read whole has them in its snapshot already.
#ifndef IPRATE_SHAPER_FLOW_READ_H
#define IPRATE_SHAPER_FLOW_READ_H

#include "netlink.h"
#include "snapshot.h"
#include "vec.h"

#include <cstdint>

// What the flow facts point into, held by the attempt that read them.
struct flow_store {
	side_tc tc;
	vec<carry_count> carries;
	vec<std::uint32_t> blocks;
};

// For the monitor's pass: the classes of every device of a side with a
// table that is not left rebuilding, the carries of its classes with flow
// queues, and the classes of its limits of blocks where a leaf is busy (as
// busy_leaves finds them), so that a pass that gives nothing reads no
// queues map.  `sf.flows` points into `out`; a side passed over keeps
// none.
int gather_flow_pass(nl_socket &nft, nl_socket &rt, side_id s, side_facts &sf, flow_store &out);

// For a change of the one limit whose class `leaf` has flow queues: the
// classes of its device and its carry.
int gather_key_flows(nl_socket &nft, nl_socket &rt, side_id s, std::uint32_t leaf, side_facts &sf,
		     flow_store &out);

#endif
