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
};

// 0, or the errno of the first step that failed; ERESTART when the ruleset
// changed since the facts were read: nothing of the batch was done, and
// the classes made for it are gone again.
int apply_plan(apply_context &ctx, const plan &p);

#endif
