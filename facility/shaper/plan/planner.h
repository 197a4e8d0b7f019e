// SPDX-License-Identifier: ISC
// The planner: every change of the shaper's state, one limit or a whole
// file, planned by plan_change from a snapshot of what it touches
// (snapshot.h), into the whole ordered program the executor (executor.h)
// carries out.  A plan is made without touching the kernel, so that it can
// be tested alone.
//
// A plan holds, in the order they are carried out:
//  - `before`: the devices made, or made again, and their frame size;
//  - the mark "rebuilding" on each side whose `order` puts it alone, in a
//    transaction of its own;
//  - each side's classes to change before its table (`sides`, classes.h);
//  - the table's part, one nf_tables transaction: the side's elements that
//    go, the structure that comes (`batch` up to `late_from`), each side's
//    limits' own entries and elements, with the mark where its `order`
//    puts it there, then the structure that goes;
//  - each side's classes to change after its table, then its mark taken
//    away where its `order` says so;
//  - `after`: the devices removed.
// The executor decides none of this: it carries the plan out as written.
//
// nf_tables commits its part in one transaction; rtnetlink makes one change
// a request.  So the steps are ordered:
//  - a new side's IFB devices come before the table that sends into them,
//    and go after the table is gone;
//  - a class comes before the entries that name it, and goes after them:
//    HTB sends a packet whose class is not there on unqueued, past every
//    limit, so the table never names one;
//  - a changed rate goes to the class first, then to the policer;
//  - a side whose classes are brought whole gets its new classes before the
//    table names them (classes.h).
// A run stopped between two steps leaves the old or the new limit in
// force, or a class that no entry names, or a device without a table: the
// next set or delete of the key, or the side brought whole, takes them or
// puts them to use.
#ifndef IPRATE_SHAPER_PLANNER_H
#define IPRATE_SHAPER_PLANNER_H

#include "classes.h"
#include "snapshot.h"
#include "vec.h"

#include <cstdint>

// What a change asks for.
enum class change_kind : std::uint8_t {
	one,    // `key` set at `bps` (`set`) or deleted
	many,   // each side's `changes`, on sides whose tables are there
	upkeep, // nothing but what the sides' state calls for: devices that
		// appeared hooked, the frame size, devices and queue rules
		// made again, a stopped rebuild finished
	flush,  // both sides' tables and devices gone
	flows,  // flow queues given to busy limits' classes or taken back
};

enum class link_op : std::uint8_t { make_device, remove_device, set_frame_size };

struct link_step {
	link_op op;
	side_id side;
	queue_device device;
};

enum class nft_op : std::uint8_t {
	add_table,          // table, base chain, fixed sets and rules
	drop_devices,       // names of devices gone, from a list hook
	add_devices,        // devices that appeared, to a list hook
	add_queue_rule,     // the rule that sends into the devices, last in the chain
	map_device,         // a device's entry in the devices map
	unmap_device,       // one that names a device gone
	delete_rule,        // a rule of the base chain
	add_prefix,         // a prefix length's set, chain and jump, before `handle`
	add_shape,          // a shape's maps and rules, before `handle`
	delete_prefix_rule, // a rule of the prefix chain
	delete_shape,
	delete_prefix,
	delete_table,
	renew_ip_rules, // an earlier build's rule at `handle` by those that ask the family
	renew_jump,     // an earlier build's jump at `handle` by one that asks the family
};

struct nft_step {
	nft_op op;
	side_id side;
	std::uint64_t handle; // a rule's position or the rule itself
	std::uint32_t id;     // a device's slot
	// The shape a prefix length's or a shape's step is for.
	std::uint8_t prefix;
	std::uint8_t rank;
};

// Flow queues (queue.h) given to a limit's leaf class, or taken back.
struct flow_ask {
	side_id side;
	std::uint32_t parent; // the limit's leaf class
	bool give;
	bool by_host; // a block's class, whose hosts each get a queue (layout.h)
};

// What the monitor's passes remember of a side's classes with flow queues
// from one pass to the next: what each had sent, and for how many passes
// in a row it sent and held nothing.
struct watched_class {
	std::uint32_t id;
	std::uint64_t bytes;
	int idle;
};
struct flow_memory {
	vec<watched_class> seen[side_count];
};

// What a pass of the monitor gave and took back.
struct flow_pass {
	int given;
	int taken;
};

constexpr int max_link_steps = 4 * queue_device_count + 4;

// Where a side's mark "rebuilding" goes, and what a refused table undoes.
// A side's classes before its table always run before it, so that the
// table never names a class that is not there.  A side brought whole that
// has a table keeps its limits in classes that the mark covers, so the
// mark comes first, alone; one without a table makes its classes on its
// new devices, and its table comes with the mark.
struct side_order {
	bool mark_alone;    // the mark put in a transaction of its own, first
	bool mark_in_batch; // the mark put in the table's transaction
	// A batch refused takes the classes made before it away again, and
	// the mark put alone with them.
	bool undo_on_refusal;
	bool unmark; // the mark taken away once the side's classes are done
	// The mark's rule where the side has it already; 0 for the one this
	// plan puts, whose handle only its commit gives.
	std::uint64_t mark;
};

struct plan {
	link_step before[max_link_steps];
	int before_count;
	// Held apart: a change of many limits may add or remove every shape
	// of every prefix length of both families on both sides, and a record
	// as large would be cleared for every change of one.
	vec<nft_step> batch;
	// The batch's steps from this one on go after the limits' own entries
	// and elements, since they take away the maps and chains those were
	// in.
	int late_from;
	// Each side's classes, its limits' own entries and the elements that
	// follow from them; empty for a side whose table goes, since its
	// classes go with its devices.
	side_changes sides[side_count];
	side_order order[side_count];
	// Whether a new table's base chains cover every device by prefix, or
	// name the devices present.
	bool prefix_hooks;
	link_step after[max_link_steps];
	int after_count;
	// What the request answers once every step is done: 0, or ENOENT for a
	// delete of a limit that was not there.
	int result;
	// The plan only takes back the flow queues in the way of the change
	// asked for: once it is carried out, the change is read and planned
	// again, on classes that are leaves (flows.h).
	bool again;
	// With `flows`: what the next pass is to remember, and what this one
	// gives and takes back.
	flow_memory remembered;
	flow_pass flows_done;
};

// What a change of many limits, or an upkeep, asks of one side.
struct side_ask {
	bool asked; // the side was gathered
	// The side's changes, a replace's removals among them.
	const limit_change *changes;
	int count;
};

// What a change asks of the planner.
struct change_ask {
	change_kind kind;
	// With `one`: the key, its rate, and whether it goes.
	limit_change one;
	// With `many` and `upkeep`.
	side_ask sides[side_count];
	// With `flows`: what the passes before remember; null for nothing.
	const flow_memory *memory;
	// Gathered and planned only: nothing is carried out, so no flow
	// queues are taken back first.
	bool check;
	// Whether a new table's base chains are to cover every device by
	// prefix, where the kernel takes it, or name the devices present.
	bool prefix_hooks;
};

// The one planner.  `one` sets or deletes a key on each side its direction
// takes (a side it does not take is ignored), read side first; `many`
// brings each side of `sides` to its changes; `upkeep` gives each side with
// a table the upkeep a set gives its side: devices made again and their
// frame size, the devices the hooks lack, the rules that send into the
// devices; `flush` takes both sides' tables, then their devices with every
// class, away; `flows` is the monitor's pass: each side's busy leaves get
// flow queues and idle ones give them back (flows.h).  A change of one or
// many whose classes have flow queues is planned as their taking back
// alone, `again`.  Returns 0, or an errno for a request that cannot be
// planned (ENOSPC when a side has no free class, EEXIST when a device of
// another kind holds an IFB device's name, E2BIG or ENOMEM).
int plan_change(const change_ask &ask, const change_snapshot &snap, plan &out);

// The planner's step for flow queues (flows.cpp): each ask onto its side's
// part of `out`, from the side's flow facts.  An ask to give a class that
// has flow queues or children already, or is not there, or to take back
// from one that has neither, plans nothing; so does one on a side without
// a table.  0, EINVAL for a side whose flow facts were not read, ENOSPC
// when the device has too few free minors, or ENOMEM.
int plan_flows(const flow_ask *asks, int count, const change_snapshot &snap, plan &out);

// The order each side's part of `out` runs in (its mark's own transaction,
// its classes before or after the table's, its mark taken away), from the
// sides' state: plan_change's last step, and the step after plan_flows for
// a caller of it alone.
void order_plan(const change_snapshot &snap, plan &out);

// The monitor's choice for a side (flows.cpp): its classes with flow queues
// that sent and held nothing for idle_passes passes, by `seen`, taken back,
// then its busiest leaves given them, as many as the budget and a pass
// allow; what the next pass is to remember into `next`.  A side without a
// table or flow facts, or that a stopped run left rebuilding, is passed
// over and forgotten.  0 or ENOMEM.
int choose_flows(side_id s, const side_facts &sf, const vec<watched_class> &seen,
		 vec<flow_ask> &asks, vec<watched_class> &next, flow_pass &done);

// For a change that replaces a side's limits: what its limits `now` become
// with `asked` (null for none) and with the limits of `now` that `asked`
// does not name removed, the removals first, into `out`.  0 or ENOMEM.
int replace_changes(const vec<limit_rec> &now, const vec<limit_change> *asked,
		    vec<limit_change> &out);

// Whether the plan removes a side's table: its classes go with its
// devices.
bool deletes_table(const plan &p, side_id s);

// Whether the plan makes a table, whose base chain's hook a kernel may not
// take.
bool makes_table(const plan &p);

#endif
