// SPDX-License-Identifier: ISC
#include "request.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

// Refuses malformed records and reduces good ones to a limit's key. The check must come first:
// key_of passes the mask to netmask, whose shift holds only up to 32.
int check_request(unsigned long request, const ip_limit &rec)
{
	const std::uint32_t flags =
		request == IP_LIMIT_SET ? IP_LIMIT_SET_FLAGS : IP_LIMIT_DELETE_FLAGS;
	const bool ok = rec.head == 0 && rec.flags == flags && rec.direction >= LIMIT_READ &&
			rec.direction <= LIMIT_RW && rec.mask <= 32 &&
			(request != IP_LIMIT_SET || rec.bps >= 0);
	return ok ? 0 : EINVAL;
}

limit_key key_of(const ip_limit &rec)
{
	std::uint32_t addr = 0;
	// Copied as network-order bytes; ntohl must precede the host-order mask.
	std::memcpy(&addr, rec.addr.data(), sizeof addr);
	return {ntohl(addr) & netmask(rec.mask), rec.mask, rec.proto, ntohs(rec.port),
		rec.direction};
}
