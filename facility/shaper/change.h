// SPDX-License-Identifier: ISC
// One set or delete of a limit, as a run of the tool asks for it, and the
// lock that runs and the admin command take turns on.
#ifndef IPRATE_SHAPER_CHANGE_H
#define IPRATE_SHAPER_CHANGE_H

#include "netlink.h"
#include "request.h"

#include <cstdint>

// Runs of the tool and of the admin command wait their turn on a lock in
// /run, so that they neither replan nor race on the devices and classes,
// which nf_tables' generation does not guard.  A process that cannot open
// the lock (one without the right to write /run fails with EPERM anyway)
// goes on without it.
class shaper_lock {
public:
	shaper_lock();
	shaper_lock(const shaper_lock &) = delete;
	shaper_lock &operator=(const shaper_lock &) = delete;
	~shaper_lock();

private:
	int fd_;
};

// Commits that found the ruleset changed are planned again, this often.
constexpr int max_commit_attempts = 100;

// Whether new base chains are to cover every device by prefix.
// IPRATE_SHAPER_HOOKS=prefix asks for it, =devices for a list of the
// devices present; by default a prefix is used only where the system's
// libnftnl reads it, so that the nft program keeps working.
bool want_prefix_hooks();

// Sets (`set`) or deletes the limit of `key`, under a lock the caller
// holds.  0, or the errno the request answers with.
int change_limit(nl_socket &nft, nl_socket &rt, const limit_key &key, bool set, std::int32_t bps);

#endif
