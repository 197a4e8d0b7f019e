// SPDX-License-Identifier: ISC
// The HTB classes and qdiscs of the shaper's devices as records: what a
// device holds, as read back (links.h), and a change to one class, as the
// planner asks for it and apply_link_changes carries it out.
#ifndef IPRATE_SHAPER_TC_RECORDS_H
#define IPRATE_SHAPER_TC_RECORDS_H

#include "queue.h"
#include "vec.h"

#include <cstdint>

// --- what a device holds

struct class_stats {
	std::uint64_t bytes;
	std::uint64_t packets;
	std::uint32_t drops;
	std::uint32_t backlog; // bytes queued now
	std::uint32_t qlen;    // packets queued now
};

struct class_entry {
	std::uint32_t id;
	std::uint32_t parent;
	class_params params;
	class_stats stats;
};

struct qdisc_entry {
	std::uint32_t handle;
	std::uint32_t parent;
	char kind[16];
	std::uint32_t limit; // a FIFO's, in its own unit
	// An HTB's packets sent on unqueued, past every class, since the
	// device was made.
	std::uint32_t direct;
	class_stats stats;
};

// The class `id` among `classes`; null for none.
const class_entry *find_class(const vec<class_entry> &classes, std::uint32_t id);

// The children a class has among its device's `classes`, by rising id.
// 0 or ENOMEM.
int children_of(const vec<class_entry> &classes, std::uint32_t parent, vec<std::uint32_t> &out);

// What a side's devices hold, as one dump of the classes and one of the
// qdiscs of each read them: the one record of them that the planner, the
// listing and the monitor's pass all take.
struct side_tc {
	std::uint32_t device[queue_device_count]; // ifindex; 0: none
	vec<class_entry> classes[queue_device_count];
	vec<qdisc_entry> qdiscs[queue_device_count];
};

// --- a change to one class

// A change to one class of a side's devices.  Every class the shaper
// makes, changes or removes goes through apply_link_changes as one.
// A put_catch's `parent` is the class its filter sends to.
// A remove_leaf takes away a leaf's FIFO, for one of another kind in its
// place: the kernel changes a qdisc only into one of its own kind, and
// HTB gives the class a default FIFO meanwhile.
enum class link_change_op : std::uint8_t {
	remove_class,
	put_class,
	put_leaf,
	put_catch,
	remove_leaf
};

struct link_change {
	link_change_op op;
	std::uint32_t id; // the class, whose major names its device
	std::uint32_t parent;
	class_params cls;
	leaf_params leaf;
};

#endif
