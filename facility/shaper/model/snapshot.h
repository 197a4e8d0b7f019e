// SPDX-License-Identifier: ISC
// What a change reads of the kernel, as the planner takes it: records with
// no kernel in sight, so that plans can be made and tested from them alone.
// The reading is in facts.h (a key's part of a side, and what every side
// holds) and side_read.h (a side whole).
#ifndef IPRATE_SHAPER_SNAPSHOT_H
#define IPRATE_SHAPER_SNAPSHOT_H

#include "queue.h"
#include "schema.h"
#include "table_records.h"
#include "tc_records.h"
#include "tree.h"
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
	std::uint64_t queue_rule;                 // first of the pair sending into them
	std::uint64_t old_queue_rule[max_old_queue_rules]; // an earlier build's rules
	int old_queue_rules;
	std::uint32_t mapped[queue_device_count]; // the ifindex the devices map gives each
	// The devices the side keeps or is to have: those there or mapped, and
	// those a change places classes on.  The first frames device and the
	// bursts device are always had.
	bool wanted[queue_device_count];
	std::uint64_t rebuilding; // the mark of a rebuilding; 0: none
	// The classes that have flow queues (queue.h); null where not read.
	const vec<std::uint32_t> *flowing;
	std::uint64_t jump[prefix_count]; // each prefix length's jump; 0: none
	// An earlier build's rule that passes all but IPv4, before jumps
	// that read an IPv4 address whatever the packet; 0: none.
	std::uint64_t old_ipv4_rule;
};

// What a side holds for the key of a set or a delete.
struct key_facts {
	bool prefix_made; // the key's prefix length has its set and chain
	bool shape_made;  // the key's shape has its maps
	// Rules of the key's prefix chain by shape rank, when a shape is added
	// or removed.
	std::uint64_t rules[rank_count][max_shape_rules];
	int rule_count[rank_count];
	std::uint32_t leaf; // the key's class; 0: the key has no limit
	// For a new limit alone on its device: how many minors along the
	// key's sequence (first_minor, next_minor) a look found taken on the
	// device the planner puts it on (single_device, classes.h), before the
	// first free one; usable_minor_count where none was free.  On a side
	// without a table, none.
	int probed_taken;
	// For a delete: whether other limits share the key's shape, which
	// shapes of the prefix length have maps, and how many prefix lengths.
	bool others;
	bool shape_in_prefix[rank_count];
	int prefixes_in_use;
	// For a set of a key that has a limit: the qdisc below its class, when
	// it has one (`has_fifo`), for its kind, which a new rate may change.
	bool has_fifo;
	qdisc_entry fifo;
	// For a delete: the key's class has a carry, which goes with it.
	bool carried;
	// For a delete: the key's class is the last on a device that the side
	// makes only as its limits call for, so the device goes with it.
	bool last_on_device;
	// How many limits each span of the key counts, before a set of a new
	// limit or a delete.
	std::uint32_t span_counts[span_prefixes.size()];
	// The spans set has another build's form: the side is brought whole,
	// and the set with it.
	bool spans_stale;
	// What decides whether the side is brought whole (needs_whole): the
	// key's class sits below another's (`shared`), or for a new limit,
	// another limit holds the key (`held`) or the key may hold another
	// (`may_hold`).  Read only as far as the decision needs them.
	bool shared;
	bool held;
	bool may_hold;
	// The side is read whole and its classes brought whole, as
	// needs_whole (classes.h) decides from these facts.
	bool whole;
};

// The rules of a prefix length's chain by the rank of their shape.
struct layout_rules {
	std::uint8_t prefix;
	std::uint64_t handles[rank_count][max_shape_rules];
	int count[rank_count];
};

// A side's prefix lengths and shapes, for a change of many limits: the
// shapes with maps now and the shapes the limits use once it is made (a
// bit per rank, for each prefix length), and the rules of the prefix
// lengths' chains where a shape comes or goes, by rising prefix, held by
// the reader: few of both families' lengths have them.
struct side_layout {
	bool known; // worked out; a side without gets its upkeep alone
	rank_set ranks[prefix_count];
	rank_set want[prefix_count];
	const layout_rules *rules;
	int rules_count;
};

// The rules read of `prefix`'s chain; null where none were.
const layout_rules *rules_of(const side_layout &l, int prefix);

// What a limit's policer dropped.
struct policed_count {
	limit_key key;
	std::uint64_t packets;
	std::uint64_t bytes;
};

// What a limit's counts lost with the kernel objects that went: the
// children of flow queues taken back, the class a limit moved out of.  Its
// counters are what its classes count now and this, so that they only grow
// from the limit's set to its delete.  Kept in the kernel, as two counter
// objects named by the limit's class (schema.h), made only when a limit
// first loses counts and moved with the limit's class.
struct carry_count {
	std::uint32_t leaf; // the class it is named by; 0: none
	std::uint64_t bytes;
	std::uint64_t packets;
	std::uint64_t drops;
};

// What a side's flow queues are decided from (the monitor's pass, and a
// change that takes them back before it changes their limit): the classes
// of its devices (their qdiscs are not read), the carries of its classes with flow queues,
// and, where a leaf is busy, the classes of its limits of blocks, whose
// flows are numbered by host.
struct flow_facts {
	const side_tc *tc;                // null: not read
	const vec<carry_count> *carries;  // null: not read
	const vec<std::uint32_t> *blocks; // by rising id; null: not read
};

// What a side holds, read whole.
struct side_snapshot {
	rank_set ranks[prefix_count]; // the shapes with maps, a bit per rank
	vec<limit_rec> limits;        // from the queues maps and the policers
	vec<limit_key> also;          // the joint limits' prefixes after their first
	vec<policed_count> policed;   // read only without the sets
	vec<carry_count> carries;     // the limits' carries there, by class
	vec<std::uint32_t> classes;
	vec<held_key> held;
	vec<span_count> spans;
	bool spans_stale; // the spans set an earlier build made (query.h)
	side_tc tc;       // the side's devices, their classes and qdiscs
};

// What a change read of one side.
struct side_facts {
	side_state state;
	// With a change of one limit: the key's part of the side, unless the
	// side is read whole.
	key_facts key;
	// The side read whole, whose classes are brought whole; null for one
	// that is not.
	const side_snapshot *whole;
	// With a change of many: the side's prefix lengths and shapes.
	side_layout layout;
	// Where the side's flow queues are decided on or taken back.
	flow_facts flows;
};

// What the kernel held for a change, as gathered, read side first.
struct change_snapshot {
	side_facts sides[side_count];
};

// Whether the side's table names `id` as a class with flow queues.
bool has_flow_queues(const side_state &f, std::uint32_t id);

// A leaf class that holds busy_packets or more and has no flow queues
// above it: the device's slot, its place among the device's classes, and
// what it holds.
struct busy_leaf {
	int device;
	int index;
	std::uint32_t qlen;
};

// The side's busy leaves, busiest first, the first read first among equals.
// 0 or ENOMEM.
int busy_leaves(const side_state &f, const side_tc &tc, vec<busy_leaf> &out);

#endif
