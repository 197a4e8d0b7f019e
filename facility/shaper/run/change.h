// SPDX-License-Identifier: ISC
// The one way the shaper's state changes, for a run of the tool and the
// admin command alike, under the lock (lock.h).
#ifndef IPRATE_SHAPER_CHANGE_H
#define IPRATE_SHAPER_CHANGE_H

#include "lock.h"
#include "netlink.h"
#include "planner.h"
#include "request.h"
#include "vec.h"

#include <cstdint>

// Commits that found the ruleset changed are planned again, this often.
constexpr int max_commit_attempts = 100;

// Whether new base chains are to cover every device by prefix.
// IPRATE_SHAPER_HOOKS=prefix asks for it, =devices for a list of the
// devices present; by default a prefix is used only where the system's
// libnftnl reads it, so that the nft program keeps working.
bool want_prefix_hooks();

// The limits each side held before a change, as the runner read them.
struct installed_limits {
	bool read; // the sides were read: an attempt got as far as planning
	vec<limit_rec> limits[side_count];
	vec<limit_key> also[side_count]; // the joint limits' prefixes after their first
};
struct change_request {
	change_kind kind;
	limit_key key;
	bool set;
	std::int32_t bps;
	const vec<limit_change> *changes[side_count];
	// With `many`: each side's limits that `changes` do not name go too.
	bool replace;
	// With `many`, unless null: filled with what the sides held before.
	installed_limits *was;
	// Gathered and planned only: nothing is carried out.
	bool check;
	// With `flows`, the monitor's pass: what the passes before remember,
	// which a pass carried out replaces; unless null, what it gave and
	// took back.
	flow_memory *memory;
	flow_pass *done;
};

// Every change of the shaper's state, whoever asks for it, under a lock
// the caller holds: the ruleset's generation read, the state gathered and
// the change planned with no kernel in sight, then carried out (executor.h);
// a commit that finds the ruleset changed since is gathered and planned
// again, and so is the change asked for after a plan that took back the
// flow queues in its way (planner.h).  0, or the errno the request answers
// with.
int run_change(nl_socket &nft, nl_socket &rt, const change_request &req);

// Sets (`set`) or deletes the limit of `key`.
int change_limit(nl_socket &nft, nl_socket &rt, const limit_key &key, bool set, std::int32_t bps);

#endif
