// SPDX-License-Identifier: ISC
// Reading a side whole: its limits and the sets that follow from them from
// its table, and the classes and qdiscs of its devices, into the snapshot
// the whole-side planner (reconcile.h) and the listings work from.
#ifndef IPRATE_SHAPER_SIDE_READ_H
#define IPRATE_SHAPER_SIDE_READ_H

#include "links.h"
#include "netlink.h"
#include "schema.h"
#include "tree.h"
#include "vec.h"

#include <cstdint>

// What a limit's policer dropped.
struct policed_count {
	limit_key key;
	std::uint64_t packets;
	std::uint64_t bytes;
};

// What a side holds, read whole.
struct side_snapshot {
	std::uint8_t ranks[prefix_count]; // the shapes with maps, a bit per rank
	vec<limit_rec> limits;            // from the queues maps and the policers
	vec<policed_count> policed;       // read only without the sets
	vec<std::uint32_t> classes;
	vec<held_key> held;
	vec<span_count> spans;
	bool spans_stale;                         // the spans set an earlier build made (query.h)
	std::uint32_t device[queue_device_count]; // ifindex; 0: none
	vec<class_entry> device_classes[queue_device_count];
	vec<qdisc_entry> device_qdiscs[queue_device_count];
};

// Reads the side's limits and the sets that follow from them from its
// table, and the classes and qdiscs of the devices `device` names; without
// `sets`, for a listing, what the policers dropped in place of the sets.
int read_side(nl_socket &nft, nl_socket &rt, side_id s,
	      const std::uint32_t (&device)[queue_device_count], side_snapshot &out,
	      bool sets = true);

#endif
