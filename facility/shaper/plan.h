// SPDX-License-Identifier: ISC
// Planning a request: from what exists for its key (the facts) to the
// steps that set or delete it, in the order that keeps every state between
// two steps safe.  A plan is made without touching the kernel, so that it
// can be tested alone.
//
// nf_tables commits its part of a request in one transaction; rtnetlink
// makes one change a request.  So the steps are ordered:
//  - a new side's IFB devices come before the table that sends into them,
//    and go after the table is gone;
//  - a new limit's entries in nf_tables come before its class, and go
//    after it: in between, the entries name a class that is not there, and
//    its packets pass unqueued, as they did before the set (or as the
//    delete wants them to);
//  - a changed rate goes to the class first, then to the policer.
// A run stopped between two steps leaves the old or the new limit in
// force, or entries without a class, or a device without a table: the next
// set or delete of the key finds them and clears them.
//
// A side where the request changes which limit holds which (tree.h), or
// that a stopped run left half-rebuilt, has its classes brought whole by
// reconcile.h instead: its plan here keeps the table's steps and leaves
// out the classes.
#ifndef IPRATE_SHAPER_PLAN_H
#define IPRATE_SHAPER_PLAN_H

#include "layout.h"
#include "vec.h"

#include <cstdint>

// What a side holds whatever the key: what every change reads.
struct side_state {
	bool table;                               // the side's table and its chains
	side_hooks hooks;                         // its hook chains
	bool prefix_hook;                         // a hook chain covers every device
	device_list missing;                      // devices present but not hooked (list hook)
	const vec<gone_device> *gone;             // names the hooks hold of devices gone
	std::uint32_t device[queue_device_count]; // the IFB devices; 0: none
	bool name_taken[queue_device_count];      // a device of another kind has the name
	std::uint32_t mtu;                        // the frames device's MTU
	std::uint32_t want_mtu;                   // the MTU the devices present call for
	std::uint64_t queue_rule;                 // the rule that sends into them
	std::uint64_t old_queue_rule[max_old_queue_rules]; // an earlier build's rules
	int old_queue_rules;
	std::uint32_t mapped[queue_device_count]; // the ifindex the devices map gives each
	// The devices the side keeps or is to have: those there or mapped, and
	// those a change places classes on.  The first frames device and the
	// bursts device are always had.
	bool wanted[queue_device_count];
	std::uint64_t rebuilding;         // the mark of a rebuilding; 0: none
	std::uint64_t jump[prefix_count]; // each prefix length's jump; 0: none
};

// What a side holds for the key of a set or a delete.
struct key_facts {
	bool prefix_made; // the key's prefix length has its set and chain
	bool shape_made;  // the key's shape has its maps
	// Rules of the key's prefix chain by shape rank, when a shape is added
	// or removed.
	std::uint64_t rules[rank_count][max_shape_rules];
	int rule_count[rank_count];
	std::uint32_t leaf;      // the key's class; 0: the key has no limit
	std::uint32_t free_leaf; // for a new limit: its class; 0: none left
	// For a delete: whether other limits share the key's shape, which
	// shapes of the prefix length have maps, and how many prefix lengths.
	bool others;
	bool shape_in_prefix[rank_count];
	int prefixes_in_use;
	// How many limits each span of the key counts, before a set of a new
	// limit or a delete.
	std::uint32_t span_counts[span_prefixes.size()];
	// The spans set has another build's form: the side is brought whole,
	// and the set with it.
	bool spans_stale;
	// The side's classes are brought whole (reconcile.h), not planned
	// here.
	bool tree;
};

enum class link_op : std::uint8_t {
	make_device,
	remove_device,
	set_frame_size,
	set_class,
	remove_class
};

struct link_step {
	link_op op;
	side_id side;
	queue_device device;
	std::uint32_t id; // the class, for set_class and remove_class
	std::int32_t bps;
};

enum class nft_op : std::uint8_t {
	add_table,      // table, base chain, fixed sets and rules
	drop_devices,   // names of devices gone, from a list hook
	add_devices,    // devices that appeared, to a list hook
	add_queue_rule, // the rule that sends into the devices, last in the chain
	map_device,     // a device's entry in the devices map
	unmap_device,   // one that names a device gone
	delete_rule,    // a rule of the base chain
	add_prefix,     // a prefix length's set, chain and jump, before `handle`
	add_shape,      // a shape's maps and rules, before `handle`
	add_limit,      // a limit's policer, counter and entries
	count_in,       // a new limit counted in its spans
	count_out,      // a removed limit counted out of them
	add_policer,    // a limit's policer anew, at a new rate
	delete_policer,
	delete_limit,
	delete_prefix_rule, // a rule of the prefix chain
	delete_shape,
	delete_prefix,
	delete_table,
};

struct nft_step {
	nft_op op;
	side_id side;
	std::uint64_t handle; // a rule's position or the rule itself
	std::uint32_t id;     // the limit's class, or a device's slot
	// The shape a prefix length's or a shape's step is for.
	std::uint8_t prefix;
	std::uint8_t rank;
};

constexpr int max_link_steps = 4 * queue_device_count + 4;
// A change of many limits may add or remove every shape of every prefix
// length on both sides.
constexpr int max_nft_steps =
	48 + side_count * (2 * queue_device_count + prefix_count * (rank_count * 6 + 4));

struct plan {
	link_step before[max_link_steps];
	int before_count;
	nft_step batch[max_nft_steps];
	int batch_count;
	// The batch's steps from this one on go after the elements of a side
	// brought whole (apply.h), since they take away the maps and chains
	// those were in.
	int late_from;
	link_step after[max_link_steps];
	int after_count;
	// What the request answers once every step is done: 0, or ENOENT for a
	// delete of a limit that was not there.
	int result;
};

// A set when `set` is true, else a delete.  `state` and `facts` hold one
// entry per side, read side first; a side the key's direction does not
// take is ignored.  Returns 0, or an errno for a request that cannot be planned
// (ENOSPC when a side has no free class, EEXIST when a device of another
// kind holds an IFB device's name).
int make_plan(const limit_key &key, bool set, std::int32_t bps,
	      const side_state (&state)[side_count], const key_facts (&facts)[side_count],
	      plan &out);

// A side's prefix lengths and shapes, for a change of many limits: the
// shapes with maps now and the shapes the limits use once it is made (a
// bit per rank, for each prefix length), and the rules of each prefix
// length's chain by rank, read where a shape comes or goes.
struct side_layout {
	bool known; // worked out; a side without gets its upkeep alone
	std::uint8_t ranks[prefix_count];
	std::uint8_t want[prefix_count];
	std::uint64_t rules[prefix_count][rank_count][max_shape_rules];
	int rule_count[prefix_count][rank_count];
};

// A change of many limits, or of none, on the sides of `sides`.  Each side
// with a table gets the upkeep a set gives its side, whatever the request:
// devices made again and their frame size, the devices the hooks lack, the
// rules that send into the devices.  Where its layout is known, the
// structure comes too: the shapes it wants made and those it no longer
// does taken away, with the prefix lengths' chains; a new side's table and
// devices made, and the table and devices of a side that keeps no limit
// taken away.  The table's part is one transaction.  EEXIST as make_plan.
int make_many_plan(const side_state (&state)[side_count], const side_layout (&layout)[side_count],
		   const bool (&sides)[side_count], plan &out);

// Both sides' tables, then their devices with every class, gone.
int make_flush_plan(const side_state (&state)[side_count], plan &out);

// Whether the plan removes a side's table: its classes go with its
// devices.
bool deletes_table(const plan &p, side_id s);

#endif
