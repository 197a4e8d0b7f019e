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

// Who takes the lock.  A change holds it alone for its whole length; runs
// that only read share it, so that readers run together and none of them
// ever sees a change half done.  A reader takes a lock that is there on a
// read-only /run as well: it needs no write to the file, only the flock.
enum class lock_use { change, read };

// Why the lock was not taken.
enum class lock_fault {
	none,
	capability,  // the process lacks CAP_NET_ADMIN, which the kernel would refuse anyway
	system,      // opening or locking the file failed with `error()`
	link,        // the path is a symbolic link
	folder,      // the path is a folder
	not_regular, // a FIFO, a socket or a device
	foreign,     // not root's, not of mode 0600, or linked elsewhere too
};

class shaper_lock {
public:
	explicit shaper_lock(lock_use use = lock_use::change);
	shaper_lock(const shaper_lock &) = delete;
	shaper_lock &operator=(const shaper_lock &) = delete;
	~shaper_lock();
	// 0 once the lock is held; EPERM for a process without CAP_NET_ADMIN;
	// EACCES for a path that is not root's regular file of mode 0600; else
	// the errno of opening or locking the file.
	int error() const { return error_; }
	lock_fault fault() const { return fault_; }

private:
	int fd_ = -1;
	int error_ = 0;
	lock_fault fault_ = lock_fault::none;
};

inline constexpr const char *shaper_lock_path = "/run/iprate-shaper.lock";

// Whether the process may change the network's configuration, as
// nf_tables and rtnetlink ask.
bool has_net_admin();

#endif
