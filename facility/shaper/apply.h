// SPDX-License-Identifier: ISC
// Carrying out a plan: the link steps before, the nf_tables batch, the link
// steps after; and for a side whose classes are brought whole, its changes
// (reconcile.h): its new classes before the batch where it has a table,
// its elements in the batch, and the rest of its classes after it.
// Every change the shaper makes is carried out here, whoever asks for it.
#ifndef IPRATE_SHAPER_APPLY_H
#define IPRATE_SHAPER_APPLY_H

#include "netlink.h"
#include "plan.h"
#include "reconcile.h"

// Many limits' own changes on a side whose classes are brought whole:
// `was` holds the side's limits before, in key order.
struct side_limits {
	const limit_change *changes;
	int count;
	const vec<limit_rec> *was;
};

struct apply_context {
	nl_socket &nft;
	nl_socket &rt;
	const limit_key &key;
	std::int32_t bps;
	const side_state (&state)[side_count];
	const key_facts (&facts)[side_count]; // the key's, for a change of one
	std::uint32_t genid;
	// Whether new base chains cover every device by prefix, or name the
	// devices present.
	bool prefix_hooks;
	// For each side whose classes are brought whole, what that takes;
	// null for the others.
	const side_changes *rebuild[side_count];
	// For such a side, the limits whose own entries and policers change
	// beside the plan's key's; null for none.
	const side_limits *limits[side_count];
};

// 0, or the errno of the first step that failed; ERESTART when the ruleset
// changed since the facts were read: nothing of the batch was done, and
// the classes made for it are gone again.
int apply_plan(apply_context &ctx, const plan &p);

// Whether the plan makes a table, whose base chain's hook a kernel may not
// take.
bool makes_table(const plan &p);

// Takes a side's rebuilding mark away, once its classes are whole.
int clear_rebuilding_mark(nl_socket &nft, side_id s);

#endif
