// SPDX-License-Identifier: ISC
// Records of what the side's table names, as the planner gives them to the
// builders of layout.h: the devices a hook chain lists, and a class's flow
// queues.
#ifndef IPRATE_SHAPER_TABLE_RECORDS_H
#define IPRATE_SHAPER_TABLE_RECORDS_H

#include "queue.h"

#include <cstdint>

// Device names, null-terminated, for a chain hooked on a list of devices;
// null for a hook by the empty prefix, which covers every device.
using device_list = const char *const *;

// A class's flow queues (queue.h), as the table names them: its children
// by rising minor, all `flow_queue_count` of them but where a class taken
// back has lost some.  A block's class (`by_host`) numbers the flows of
// each host in it as one, so that each host has a queue of its own.
struct flow_queues {
	std::uint32_t parent;
	std::uint32_t children[flow_queue_count];
	int count;
	bool by_host;
};

#endif
