// SPDX-License-Identifier: ISC
#include "change.h"

#include "apply.h"
#include "facts.h"
#include "reconcile.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Whether the kernel refused a base chain hooked by device prefix: kernels
// before 6.17 know device names only.
bool prefix_refused(int err)
{
	return err == EINVAL || err == EOPNOTSUPP;
}

// The classes of the sides the facts send whole get their changes here,
// and a new limit on such a side its class.
int rebuild_sides(nl_socket &nft, nl_socket &rt, const limit_key &key, bool set, std::int32_t bps,
		  side_facts (&facts)[side_count], side_snapshot (&now)[side_count],
		  side_changes (&changes)[side_count], const side_changes *(&rebuild)[side_count])
{
	// A side left with a null `rebuild` has no snapshot read and no changes planned here.
	for (const side_id s : {side_read, side_write}) {
		rebuild[s] = nullptr;
		side_facts &f = facts[s];
		if (!takes_side(key.direction, s) || !f.table || !f.tree)
			continue;
		if (const int err = read_side(nft, rt, s, f.device, now[s]))
			return err;
		const limit_change c{key, bps, !set};
		if (const int err = plan_side(now[s], &c, 1, changes[s]))
			return err;
		// A limit that has a class already keeps it. The plan was given a single change, so its
		// class is the first in `leaves`.
		if (set && f.leaf == 0)
			f.free_leaf = changes[s].leaves[0];
		// Points into the caller's array, which must outlive the plan's carrying out.
		rebuild[s] = &changes[s];
	}
	return 0;
}

// Whether the process may change the network's configuration, as
// nf_tables and rtnetlink ask.
bool has_net_admin()
{
	// Pid 0 asks about the calling process. Version 3 splits the capabilities into 32-bit words:
	// CAP_NET_ADMIN, 12, is bit 12 of word 0.
	__user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &head, data) != 0)
		return false;
	return (data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) != 0;
}

} // namespace

const char *const shaper_lock_path = "/run/iprate-shaper.lock";

// O_NOFOLLOW refuses a symbolic link at the path, and O_CLOEXEC keeps a program started later from
// inheriting the descriptor and with it the lock.
shaper_lock::shaper_lock()
    : fd_(open(shaper_lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)), error_(0)
{
	if (fd_ < 0) {
		// Saved before has_net_admin, whose own system call may overwrite errno.
		error_ = errno;
		if (!has_net_admin())
			error_ = EPERM;
		return;
	}
	// Blocks until the lock is free; a signal only makes it wait again.
	while (flock(fd_, LOCK_EX) != 0) {
		if (errno != EINTR) {
			error_ = errno;
			break;
		}
	}
}

shaper_lock::~shaper_lock()
{
	// Closing gives up the lock. The file stays, since removing it could let two runs lock
	// different files under one path.
	if (fd_ >= 0)
		close(fd_);
}

bool want_prefix_hooks()
{
	const char *value = std::getenv("IPRATE_SHAPER_HOOKS");
	if (value != nullptr && std::strcmp(value, "prefix") == 0)
		return true;
	// Any other value counts as unset.
	if (value != nullptr && std::strcmp(value, "devices") == 0)
		return false;
	return library_reads_prefix_hooks();
}

int change_limit(nl_socket &nft, nl_socket &rt, const limit_key &key, bool set, std::int32_t bps)
{
	// Kept outside the loop, so that once the kernel refuses prefixes, later attempts stay with
	// device names.
	bool prefix_hooks = want_prefix_hooks();
	for (int attempt = 0; attempt < max_commit_attempts; ++attempt) {
		// Read before the facts: a ruleset change while they are gathered then shows as ERESTART
		// instead of going unnoticed.
		std::uint32_t genid = 0;
		if (const int err = nl_generation(nft, genid))
			return err;
		side_facts facts[side_count];
		if (const int err = gather_facts(nft, rt, key, set, bps, facts))
			return err;
		side_snapshot now[side_count];
		side_changes changes[side_count];
		const side_changes *rebuild[side_count]{};
		if (const int err =
			    rebuild_sides(nft, rt, key, set, bps, facts, now, changes, rebuild))
			return err;
		plan p;
		if (const int err = make_plan(key, set, bps, facts, p))
			return err;
		apply_context ctx{nft,   rt,    key,          bps,
				  facts, genid, prefix_hooks, {rebuild[0], rebuild[1]}};
		const int err = apply_plan(ctx, p);
		if (err == ERESTART)
			continue;
		// Those errnos can have other causes, so only a plan that makes a table with prefix hooks
		// is tried again. With `prefix_hooks` now false, a second refusal is returned.
		if (prefix_refused(err) && prefix_hooks && makes_table(p)) {
			prefix_hooks = false;
			continue;
		}
		// A plan carried out in full can still answer with an errno of its own.
		return err != 0 ? err : p.result;
	}
	return EBUSY;
}
