// SPDX-License-Identifier: ISC
// What every stand-in for the kernel's limit facility agrees on: which
// records it refuses, and what identifies a limit.
#ifndef IPRATE_FRONT_REQUEST_H
#define IPRATE_FRONT_REQUEST_H

#include "limit/ip_limit.h"

#include <cstdint>

// What identifies a limit.  `addr` is in host byte order with the host bits
// cleared by the mask, so that 10.1.2.3/8 and 10.0.0.0/8 are one limit.
struct limit_key {
	std::uint32_t addr;
	std::uint8_t mask;
	std::uint8_t proto;
	std::uint16_t port; // host byte order
	std::int32_t direction;

	// clang-tidy 14 takes the defaulted comparison for a literal 0.
	friend auto operator<=>(const limit_key &,
				const limit_key &) = default; // NOLINT(modernize-use-nullptr)
};

// 0, or EINVAL for a record the facility refuses: a nonzero `head`, `flags`
// other than exactly the request's own, a direction other than r, w or rw, a
// mask over 32, or a negative rate in a set.
int check_request(unsigned long request, const ip_limit &rec);

limit_key key_of(const ip_limit &rec);

// A direction as admins write it and listings show it: "r", "w" or "rw";
// "rw" for any other code, which check_request refuses.
constexpr const char *direction_name(std::int32_t d)
{
	return d == LIMIT_READ ? "r" : d == LIMIT_WRITE ? "w" : "rw";
}

// The netmask of a prefix length 0..32, in host byte order.
constexpr std::uint32_t netmask(unsigned prefix)
{
	return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

#endif
