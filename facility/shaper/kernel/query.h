// SPDX-License-Identifier: ISC
// What the shaper asks nf_tables before it plans a change.  The questions
// of a single limit's change touch one object each, or dump a part whose
// size the number of shapes bounds; the dumps at the end read every limit
// of a side, for a side read whole (classes.h) and for listings.  Each
// returns 0, ENOENT when the object is not there, or another errno.
// Each is read beside the builder of its object (nft_parts.h).
#ifndef IPRATE_SHAPER_QUERY_H
#define IPRATE_SHAPER_QUERY_H

#include "links.h"
#include "netlink.h"
#include "queue.h"
#include "schema.h"
#include "tree.h"

#include <cstdint>

// The side's hook chains (schema.h), read by one dump of the chains, whose
// pages hold a chain an earlier build made of 255 names, and a get of
// each number the dump did not show up to one past the last, which fails
// (EPERM) for a chain too big for any answer: how many, whether the first
// hooks by prefix, and how many names each holds; the devices of
// `present` they name are marked `hooked`, and the names of devices it
// lacks go to `gone` (unless null).  ENOENT when the side has no table
// (table_exists says), or a table without its first hook chain.
int side_hooks_of(nl_socket &sock, side_id s, device_table &present, side_hooks &hooks,
		  vec<gone_device> *gone);

// Whether the side's table is there: the one reader of it, for every
// question that asks.  Asks nothing of what the table holds.
int table_exists(nl_socket &sock, side_id s, bool &there);

// The main chain's rules: each prefix length's jump, the two rules that
// send into the devices, an earlier build's rules that did, and the mark
// of a rebuilding.  The flows rule and the queue rule go as a pair, the
// flows rule first: `sending` is the pair's first handle, before which new
// jumps go, or 0 where either is missing (the other is then an old rule).
struct base_rules {
	std::uint64_t jump[prefix_count];
	std::uint64_t queue_rule;
	std::uint64_t flows_rule;
	std::uint64_t sending;
	std::uint64_t old_queue_rule[max_old_queue_rules];
	int old_queue_rules;
	std::uint64_t rebuilding;
	// An earlier build's rule that passes all but IPv4, whose jumps then
	// read an IPv4 address without asking the packet's family.
	std::uint64_t old_ipv4_rule;
};
int main_chain_rules(nl_socket &sock, side_id s, base_rules &rules);

// The classes that have flow queues below them.
int flowing_classes(nl_socket &sock, side_id s, vec<std::uint32_t> &out);

// The ifindex the devices map gives each device's major; 0 for none.
// ENOENT when the table has no such map.
int mapped_devices(nl_socket &sock, side_id s, std::uint32_t (&ifindex)[queue_device_count]);

// The rules of a prefix length's chain, by the rank of their shape.
struct prefix_rules {
	std::uint64_t handles[rank_count][max_shape_rules];
	int count[rank_count];
};
int prefix_chain_rules(nl_socket &sock, side_id s, std::uint8_t prefix, prefix_rules &rules);

int set_exists(nl_socket &sock, side_id s, const char *set);

// The class a limit's queue entry names.
int queue_of(nl_socket &sock, side_id s, const limit_key &key, std::uint32_t &classid);

// Whether `classid` is taken.
int class_taken(nl_socket &sock, side_id s, std::uint32_t classid);

// How many limits a span counts; 0 for a span not there.  A lookup per
// doubling of the count and per halving back.
int span_count_of(nl_socket &sock, side_id s, const span_key &span, std::uint32_t &count);

// Whether the side's spans set has another form than this build's: one
// that an earlier build made, with a count in each span's one element.
int spans_stale(nl_socket &sock, side_id s, bool &stale);

// Whether a set holds an element.
int element_exists(nl_socket &sock, side_id s, const char *set, const void *key, std::uint32_t len);

// Whether a shape's queues map holds other limits besides the one about to
// go; reads only the first page of its elements.
int shape_holds_others(nl_socket &sock, side_id s, shape sh, bool &others);

// The shapes with maps in the table: for each prefix length, a bit per rank.
int shapes_in_use(nl_socket &sock, side_id s, rank_set (&ranks)[prefix_count]);

// Every element of a set, whatever its size: `each` gets its key and, in a
// map, its data.
using element_fn = void (*)(const void *key, std::uint32_t key_len, const void *data,
			    std::uint32_t data_len, void *arg);
int dump_elements(nl_socket &sock, side_id s, const char *set, element_fn each, void *arg);

// The policer and the counter of each of `limits`, each to its function
// (either may be null), read by name: the kernel finds a name by a hash,
// where a dump of the table's objects walks them from the first at every
// page it fills, which costs the square of their count.  A key without
// them is passed over.
using policer_fn = void (*)(const limit_key &key, std::int32_t bps, void *arg);
using counter_fn = void (*)(const limit_key &key, std::uint64_t packets, std::uint64_t bytes,
			    void *arg);
int get_objects(nl_socket &sock, side_id s, const vec<limit_rec> &limits, policer_fn policer,
		counter_fn counter, void *arg);

// The carries (snapshot.h) of the classes `leaves`, read by name as the
// policers are, into `out` by class; a class without is passed over.
struct carry_count;
int get_carries(nl_socket &sock, side_id s, const std::uint32_t *leaves, int count,
		vec<carry_count> &out);

#endif
