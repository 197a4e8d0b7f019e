// SPDX-License-Identifier: ISC
#include "limit/ip_limit.h"

#include <sys/ioctl.h>

#include <cstring>

// A fresh record per call: value-initialised, so `tail`, and `bps` in a
// delete, carry zeros rather than whatever the stack held.
ip_limit make_record(const sockaddr &addr, std::int32_t mask, std::uint16_t proto,
		     std::uint16_t port, std::int32_t direction, std::uint32_t flags)
{
	ip_limit rec{};
	rec.direction = direction;
	std::memcpy(rec.addr.data(), addr.sa_data, rec.addr.size());
	rec.proto = static_cast<std::uint8_t>(proto);
	rec.mask = static_cast<std::uint8_t>(mask);
	rec.port = port;
	rec.flags = flags;
	return rec;
}

int set_ip_limit(int fd, const sockaddr &addr, std::int32_t mask, std::uint16_t proto,
		 std::uint16_t port, std::int32_t direction, std::int32_t bps)
{
	ip_limit rec = make_record(addr, mask, proto, port, direction, IP_LIMIT_SET_FLAGS);
	rec.bps = bps;
	return ioctl(fd, IP_LIMIT_SET, &rec);
}

int delete_ip_limit(int fd, const sockaddr &addr, std::int32_t mask, std::uint16_t proto,
		    std::uint16_t port, std::int32_t direction)
{
	ip_limit rec = make_record(addr, mask, proto, port, direction, IP_LIMIT_DELETE_FLAGS);
	return ioctl(fd, IP_LIMIT_DELETE, &rec);
}
