// SPDX-License-Identifier: ISC
// The shaper: the enforcing backend of the stand-in for the kernel's limit
// facility.  Each request takes the lock and goes through the one runner
// of changes (change.h), in the caller's network namespace.
#include "backend.h"
#include "change.h"

namespace {

int change(const limit_key &key, bool set, std::int32_t bps)
{
	const shaper_lock lock;
	if (lock.error() != 0)
		return lock.error();
	nl_socket nft{NETLINK_NETFILTER};
	if (nft.error() != 0)
		return nft.error();
	nl_socket rt{NETLINK_ROUTE};
	if (rt.error() != 0)
		return rt.error();
	return change_limit(nft, rt, key, set, bps);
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
