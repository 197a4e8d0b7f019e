// SPDX-License-Identifier: ISC
// What the shaper asks nf_tables before it plans a change.  Each question
// touches one object, or dumps a part whose size the number of shapes
// bounds, never the number of limits.  Each returns 0, ENOENT when the
// object is not there, or another errno.
#ifndef IPRATE_SHAPER_QUERY_H
#define IPRATE_SHAPER_QUERY_H

#include "layout.h"
#include "netlink.h"

#include <cstdint>

// The base chain's hook: whether it covers every device by prefix, and
// else the devices it names (at most `max`, null-terminated in `names`
// whose strings live in `storage`).
constexpr int max_hooked = 256;
struct hooked_devices {
	bool prefix;
	int count;
	char storage[max_hooked][16];
};
int base_chain_hook(nl_socket &sock, side_id s, hooked_devices &hooked);

// The base chain's rules: each prefix length's jump, and the rule that
// sends into the device with the ifindex it sends to.
struct base_rules {
	std::uint64_t jump[33];
	std::uint64_t queue_rule;
	std::uint32_t queue_target;
};
int base_chain_rules(nl_socket &sock, side_id s, base_rules &rules);

// The rules of a prefix length's chain, by the rank of their shape.
struct prefix_rules {
	std::uint64_t handles[rank_count][4];
	int count[rank_count];
};
int prefix_chain_rules(nl_socket &sock, side_id s, std::uint8_t prefix, prefix_rules &rules);

int set_exists(nl_socket &sock, side_id s, const char *set);

// The class a limit's queue entry names.
int queue_of(nl_socket &sock, side_id s, const limit_key &key, std::uint32_t &classid);

// Whether `classid` is taken.
int class_taken(nl_socket &sock, side_id s, std::uint32_t classid);

// Whether a shape's queues map holds other limits besides the one about to
// go; reads only the first page of its elements.
int shape_holds_others(side_id s, shape sh, bool &others);

// The shapes with maps in the table: for each prefix length, a bit per rank.
int shapes_in_use(nl_socket &sock, side_id s, std::uint8_t (&ranks)[33]);

#endif
