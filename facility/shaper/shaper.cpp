// SPDX-License-Identifier: ISC
// The shaper: the enforcing backend of the stand-in for the kernel's limit
// facility.  Each request is gathered (what exists for its key), planned
// (facts to steps, with no kernel in sight) and carried out, in the
// caller's network namespace.  Its nf_tables part is one transaction,
// committed against the ruleset generation the facts were read in; a
// commit that finds the ruleset changed since is gathered and planned
// again.
#include "apply.h"
#include "backend.h"
#include "facts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Runs of the tool wait their turn here, so that they neither replan nor
// race on the devices and classes, which nf_tables' generation does not
// guard.  A run that cannot open the lock (one without the right to write
// /run fails with EPERM anyway) goes on without it.
const char *const lock_path = "/run/iprate-shaper.lock";

// Commits that found the ruleset changed are planned again, this often.
constexpr int max_attempts = 100;

class shaper_lock {
public:
	shaper_lock() : fd_(open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))
	{
		while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
		}
	}
	shaper_lock(const shaper_lock &) = delete;
	shaper_lock &operator=(const shaper_lock &) = delete;
	~shaper_lock()
	{
		if (fd_ >= 0)
			close(fd_);
	}

private:
	int fd_;
};

// Whether the kernel refused a base chain hooked by device prefix: kernels
// before 6.17 know device names only.
bool prefix_refused(int err)
{
	return err == EINVAL || err == EOPNOTSUPP;
}

// Whether new base chains are to cover every device by prefix.
// IPRATE_SHAPER_HOOKS=prefix asks for it, =devices for a list of the
// devices present; by default a prefix is used only where the system's
// libnftnl reads it, so that the nft program keeps working.
bool want_prefix_hooks()
{
	const char *value = std::getenv("IPRATE_SHAPER_HOOKS");
	if (value != nullptr && std::strcmp(value, "prefix") == 0)
		return true;
	if (value != nullptr && std::strcmp(value, "devices") == 0)
		return false;
	return library_reads_prefix_hooks();
}

int change(const limit_key &key, bool set, std::int32_t bps)
{
	const shaper_lock lock;
	nl_socket nft{NETLINK_NETFILTER};
	if (nft.error() != 0)
		return nft.error();
	nl_socket rt{NETLINK_ROUTE};
	if (rt.error() != 0)
		return rt.error();
	bool prefix_hooks = want_prefix_hooks();
	for (int attempt = 0; attempt < max_attempts; ++attempt) {
		std::uint32_t genid = 0;
		if (const int err = nl_generation(nft, genid))
			return err;
		side_facts facts[side_count];
		if (const int err = gather_facts(nft, rt, key, set, facts))
			return err;
		plan p;
		if (const int err = make_plan(key, set, bps, facts, p))
			return err;
		apply_context ctx{nft, rt, key, bps, facts, genid, prefix_hooks};
		const int err = apply_plan(ctx, p);
		if (err == ERESTART)
			continue;
		if (prefix_refused(err) && prefix_hooks && makes_table(p)) {
			prefix_hooks = false;
			continue;
		}
		return err != 0 ? err : p.result;
	}
	return EBUSY;
}

} // namespace

int backend_receive(unsigned long /*request*/, const ip_limit & /*rec*/)
{
	return 0;
}

int backend_set(const limit_key &key, std::int32_t bps)
{
	return change(key, true, bps);
}

int backend_delete(const limit_key &key)
{
	return change(key, false, 0);
}
