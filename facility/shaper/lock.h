// SPDX-License-Identifier: ISC
// The lock that runs of the tool and of the admin command take turns on.
#ifndef IPRATE_SHAPER_LOCK_H
#define IPRATE_SHAPER_LOCK_H

// Runs of the tool and of the admin command wait their turn on a lock in
// /run, so that they neither replan nor race on the devices and classes,
// which nf_tables' generation does not guard.  No run goes on without it:
// one that cannot take it fails with `error()`.  The lock file is root's,
// mode 0600, so that no one without the rights to change the limits can
// hold it and keep root waiting; a process that is not root needs
// CAP_DAC_OVERRIDE beside CAP_NET_ADMIN to open it, and only root makes
// it.  A file there of any other kind or owner is refused, never used.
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
	// The file there is not root's regular file of mode 0600 (EACCES): one
	// another user made, or a link, would let them hold every run.
	bool foreign() const { return foreign_; }

private:
	int fd_;
	int error_ = 0;
	bool foreign_ = false;
};

inline constexpr const char *shaper_lock_path = "/run/iprate-shaper.lock";

// Whether the process may change the network's configuration, as
// nf_tables and rtnetlink ask.
bool has_net_admin();

#endif
