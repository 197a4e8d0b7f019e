// SPDX-License-Identifier: ISC
// Limit keys for tests, written as admins write addresses.
#ifndef IPRATE_TESTS_KEYS_H
#define IPRATE_TESTS_KEYS_H

#include "limit/ip_limit.h"
#include "request.h"

#include <arpa/inet.h>

#include <cstring>

// The key of a block written "192.0.2.0" or "2001:db8::", cut to `mask`.
inline limit_key key(const char *text, std::uint8_t mask, std::uint8_t proto, std::uint16_t port,
		     std::int32_t direction = LIMIT_READ)
{
	limit_key k{};
	if (std::strchr(text, ':') != nullptr) {
		in6_addr a{};
		inet_pton(AF_INET6, text, &a);
		std::uint32_t w[4];
		std::memcpy(w, a.s6_addr, sizeof w);
		k.family = family_v6;
		k.addr = ntohl(w[0]);
		k.rest = {ntohl(w[1]), ntohl(w[2]), ntohl(w[3])};
	} else {
		in_addr a{};
		inet_pton(AF_INET, text, &a);
		k.addr = ntohl(a.s_addr);
	}
	k = masked(k, mask);
	k.proto = proto;
	k.port = port;
	k.direction = direction;
	return k;
}

#endif
