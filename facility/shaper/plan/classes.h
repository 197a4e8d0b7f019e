// SPDX-License-Identifier: ISC
// A side's part of a plan (planner.h): its classes, where the tree of
// limits (tree.h) puts them, with the rate and FIFO each calls for
// (queue.h), its limits' own entries, and the table's sets that follow from
// them.  A request that changes the tree (a limit that holds or is held by
// another), a change of many limits at once, and a side that a stopped run
// left half-changed bring the side whole, from the side read whole
// (side_read.h); a set or delete of a limit alone on its device plans its
// own class from the key's part of the side (facts.h).  Both are worked out
// here with no kernel in sight, and carried out by the executor
// (executor.h).
//
// A side brought whole has this order: the mark "rebuilding" in the base chain first, in a
// transaction of its own; then every new class made, parents first; then
// the table, in one transaction; then the classes it names changed, and
// those it no longer names removed, children first; then the mark goes.  A
// run refused before the table's change takes its new classes and the mark
// away again.  So each limit's packets find a class at every step: HTB
// moves no class, so a kept limit whose class must sit below another
// parent gets a class of a new number beside its old one, and the table
// moves it over.  A run stopped on the way leaves the mark, and the next
// run of any kind on the side brings it whole again before anything else:
// a class that the table does not name holds no packet, so it is free to
// take, fix or remove.  A side without a table yet makes its classes on
// its new devices first, then its table with the mark: its limits hold
// from the table's first packet.
#ifndef IPRATE_SHAPER_CLASSES_H
#define IPRATE_SHAPER_CLASSES_H

#include "schema.h"
#include "snapshot.h"
#include "table_records.h"
#include "tc_records.h"
#include "tree.h"
#include "vec.h"

#include <cstdint>

// A change a request makes to a side's limits: a set adds the limit or
// gives it a new rate (and a joint limit the prefixes after its first,
// `also`, held by the caller), a removal takes it away (a joint limit's
// only where `also` names the prefixes it has).
struct limit_change {
	limit_key key;
	std::int32_t bps;
	bool remove;
	const limit_key *also = nullptr;
	std::uint16_t also_count = 0;
};

// A limit whose queue entries are to name another class: the key's, and
// a joint limit's other prefixes', `prefixes` from `prefixes_at` in the
// side's `prefixes`.
struct requeue {
	limit_key key;
	std::uint32_t id;
	int prefixes_at = 0;
	std::uint16_t prefixes = 0;
};

enum class entry_op : std::uint8_t {
	add,      // a new limit's policer, counter and entries, queueing in `id`
	remove,   // a limit's, queueing in `id`, gone
	repolice, // a limit's policer anew, at `bps`
	rejoin,   // a joint limit's entries for prefixes it gains and loses
};

// A change to a limit's own entries in the table.  A joint limit's other
// prefixes are in the side's `prefixes` from `prefixes_at`: the `prefixes`
// it has (with add, remove and repolice) or gains (rejoin), then the
// `gone` it loses (rejoin).
struct entry_change {
	entry_op op;
	limit_key key;
	std::int32_t bps;
	std::uint32_t id;
	int prefixes_at = 0;
	std::uint16_t prefixes = 0;
	std::uint16_t gone = 0;
};

// A carry (snapshot.h) that goes, or is put with what it holds: a carry
// that moves with its limit's class is both.
struct carry_change {
	std::uint32_t was; // the carry that goes, by its class; 0: none
	carry_count now;   // the one put; leaf 0: none
};

// A side's part of a plan: its classes, its limits' own entries, and the
// elements that follow from them.
struct side_changes {
	// The side's classes are brought whole, under the mark "rebuilding":
	// the new ones are made before the table names them, where it has a
	// table, and the mark goes once every class is done.
	bool rebuilds;
	// Before the table's change, in order: the classes it does not name
	// removed, children first, then those it is to name made, parents
	// first.
	vec<link_change> before_table;
	// After it: the classes it names changed, then those it no longer
	// names removed, children first.
	vec<link_change> after_table;
	vec<std::uint32_t> classes_add;
	vec<std::uint32_t> classes_del;
	vec<held_key> held_add;
	vec<held_key> held_del;
	vec<span_count> spans_add;
	vec<span_count> spans_del;
	bool remake_spans; // in this build's form, before spans_add
	vec<requeue> requeues;
	// The changes' own entries, with the classes' elements they bring and
	// take; of two changes of one key, the later holds.
	vec<entry_change> entries;
	// The joint limits' prefixes that entries and requeues name.
	vec<limit_key> prefixes;
	// The class each change's limit queues in afterwards (0 for a
	// removal), in the order of the changes.
	vec<std::uint32_t> leaves;
	// The devices the side's classes are on afterwards, and those a delete
	// leaves with none, which go with its last class.
	bool uses[queue_device_count];
	bool empties[queue_device_count];
	// Flow queues named to the table or no more, with their children in
	// the classes set.
	vec<flow_queues> flows_add;
	vec<flow_queues> flows_del;
	// The carries that go and those put, in the table's transaction,
	// which comes before the classes whose counts they keep go: a run
	// stopped in between counts some twice, and never fewer.
	vec<carry_change> carries;
	// A new limit alone on its device has its class made before the
	// table names it: a table refused takes that class away again.
	bool made_first;
	// The mark "rebuilding" goes in the table's transaction: a change
	// whose classes after the table still take packets (flow queues taken
	// back) leaves the side to be brought whole if it stops on the way.
	bool mark_in_batch;
};

// What brings the side from `now` to its limits with `changes` made.  The
// classes set leaves out the classes of the changes' own limits, which
// their entries bring and take.  0, ENOSPC when a device has no free class
// left, EADDRINUSE when a prefix would be in two joint limits of one
// protocol, port and direction, or ENOMEM.
int plan_side(const side_snapshot &now, const limit_change *changes, int count, side_changes &out);

// The same for one limit alone on its device, from the key's part of the
// side (`f`, `k`): its class at the top of the device the facts name, and
// its spans counted in or out.  The side is not rebuilt.  0, or ENOSPC
// when a new limit's device has no free class.
int plan_key_classes(const side_state &f, const key_facts &k, const limit_change &c,
		     side_changes &out);

// The device a new limit alone on its tree goes to: in the frames band,
// where the placement rule puts it among the side's limits, counted by the
// key's /0 span (`k`).  The reader looks for a free class there.
queue_device single_device(std::int32_t bps, const key_facts &k);

// Whether change `c` is one of the limit `l` of its key: a set is, and a
// removal but of a joint limit whose prefixes it does not name, which is
// another limit.
bool change_names(const limit_change &c, const limit_rec &l);

// Whether a change of one limit brings its side whole, from the side's
// state and the key's facts so far: a stopped run left the side
// half-rebuilt or its spans in an earlier build's form, or the change
// changes which limit holds which (the key's class is below another's, or
// a new rate moves it between the frames band and the bursts device, or a
// new limit is held by another or may hold one).  The reader asks it to
// know how far to read.
bool needs_whole(const side_state &f, const key_facts &k, const limit_change &c);

#endif
