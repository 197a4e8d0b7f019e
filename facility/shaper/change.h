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
// which nf_tables' generation does not guard.  No run goes on without it:
// one that cannot take it fails with `error()`.  The lock file is root's,
// mode 0600, so that no one without the rights to change the limits can
// hold it and keep root waiting; a process that is not root needs
// CAP_DAC_OVERRIDE beside CAP_NET_ADMIN to open it.
class shaper_lock {
public:
	shaper_lock();
	shaper_lock(const shaper_lock &) = delete;
	shaper_lock &operator=(const shaper_lock &) = delete;
	~shaper_lock();
	// 0 once the lock is held; EPERM for a process without CAP_NET_ADMIN,
	// which the kernel would refuse anyway; else the errno of opening or
	// locking the file.
	int error() const { return error_; }

private:
	int fd_;
	int error_;
};

extern const char *const shaper_lock_path;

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
