// SPDX-License-Identifier: ISC
// Reading a side whole: its limits and the sets that follow from them from
// its table, and the classes and qdiscs of its devices, into the snapshot
// the planner (planner.h) and the listings work from.
#ifndef IPRATE_SHAPER_SIDE_READ_H
#define IPRATE_SHAPER_SIDE_READ_H

#include "netlink.h"
#include "snapshot.h"

#include <cstdint>

// Reads the side's limits and the sets that follow from them from its
// table, and the classes and qdiscs of the devices `device` names; without
// `sets`, for a listing, what the policers dropped in place of the sets.
int read_side(nl_socket &nft, nl_socket &rt, side_id s,
	      const std::uint32_t (&device)[queue_device_count], side_snapshot &out,
	      bool sets = true);

// The classes and qdiscs of the devices each of `sides` names (its
// `device`), up to side_count of them: the one reader of them, one dump of
// the classes a device and one of the qdiscs for all, since the kernel
// dumps every device's qdiscs at each request.  Without `with_qdiscs`, the
// classes alone, for a reader that decides from them only.
int read_tc(nl_socket &rt, side_tc *const *sides, int count, bool with_qdiscs = true);

// The classes of the side's limits of blocks (a prefix shorter than a host's),
// from their shapes' queues maps alone, by rising id: a side without
// blocks costs one dump of its sets.
int block_classes(nl_socket &nft, side_id s, vec<std::uint32_t> &out);

#endif
