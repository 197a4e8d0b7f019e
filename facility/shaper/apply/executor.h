// SPDX-License-Identifier: ISC
// The executor: carrying out any plan (planner.h) in its order, whoever asks
// for it.  Every class and queue is made, changed and deleted by one path
// (apply_link_changes, links.h), the table's part in one transaction.
#ifndef IPRATE_SHAPER_EXECUTOR_H
#define IPRATE_SHAPER_EXECUTOR_H

#include "netlink.h"
#include "planner.h"

struct apply_context {
	nl_socket &nft;
	nl_socket &rt;
	const change_snapshot &snap;
	std::uint32_t genid;
	// Whether new base chains cover every device by prefix, or name the
	// devices present.
	bool prefix_hooks;
};

// 0, or the errno of the first step that failed; ERESTART when the ruleset
// changed since the facts were read: nothing of the batch was done, and
// the classes made for it are gone again.
int apply_plan(apply_context &ctx, const plan &p);

// Takes a side's rebuilding mark away, once its classes are whole.
int clear_rebuilding_mark(nl_socket &nft, side_id s);

#endif
