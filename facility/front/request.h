// SPDX-License-Identifier: ISC
// What every stand-in for the kernel's limit facility agrees on: which
// records it refuses, and what identifies a limit.
#ifndef IPRATE_FRONT_REQUEST_H
#define IPRATE_FRONT_REQUEST_H

#include "limit/ip_limit.h"

#include <array>
#include <cstdint>

// The address families a key may be of.
constexpr std::uint8_t family_v4 = 4;
constexpr std::uint8_t family_v6 = 6;

// Most prefixes a joint limit has.
constexpr int max_joint_prefixes = 16;

// What identifies a limit.  The address is a number of 32 bits (IPv4) or
// 128 (IPv6), most significant word first, in host byte order: `addr`
// holds the first 32 bits, all of an IPv4 address, and `rest` the other
// 96 of an IPv6 one (zero for IPv4).  The host bits are cleared by the
// mask, so that 10.1.2.3/8 and 10.0.0.0/8 are one limit.  `mask` is the
// prefix length, up to 32 or 128 as the family has bits.
struct limit_key {
	std::uint32_t addr;
	std::uint8_t mask;
	std::uint8_t proto;
	std::uint16_t port; // host byte order
	std::int32_t direction;
	std::uint8_t family = family_v4;
	// One prefix of a joint limit: one limit of several prefixes (the
	// admin command's), which are one rate for all their traffic.  A
	// joint limit and a limit of one prefix alone are two limits.
	bool joint = false;
	std::array<std::uint32_t, 3> rest{};

	// IPv4 before IPv6; within a family, as the fields come, so that the
	// order of IPv4 keys is that of the address, then the mask.
	friend bool operator==(const limit_key &, const limit_key &) = default;
	friend auto operator<=>(const limit_key &a, const limit_key &b)
	{
		if (a.family != b.family)
			return a.family <=> b.family;
		if (a.addr != b.addr)
			return a.addr <=> b.addr;
		if (a.rest != b.rest)
			return a.rest <=> b.rest;
		if (a.mask != b.mask)
			return a.mask <=> b.mask;
		if (a.proto != b.proto)
			return a.proto <=> b.proto;
		if (a.port != b.port)
			return a.port <=> b.port;
		if (a.direction != b.direction)
			return a.direction <=> b.direction;
		return a.joint <=> b.joint;
	}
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

// How many bits an address of the family has.
constexpr unsigned family_bits(std::uint8_t family)
{
	return family == family_v6 ? 128 : 32;
}

// The netmask of word `word` (0 to 3) of a prefix length of 128 bits.
constexpr std::uint32_t word_mask(unsigned prefix, unsigned word)
{
	const unsigned from = 32 * word;
	return prefix <= from        ? 0
	       : prefix >= from + 32 ? ~std::uint32_t{0}
				     : netmask(prefix - from);
}

// The key's address cut to `prefix` bits, the rest of the key as it is.
constexpr limit_key masked(limit_key key, unsigned prefix)
{
	key.addr &= word_mask(prefix, 0);
	for (unsigned w = 1; w < 4; ++w)
		key.rest[w - 1] &= word_mask(prefix, w);
	key.mask = static_cast<std::uint8_t>(prefix);
	return key;
}

// Whether the address of `inner` is in the block of `outer`: the same
// family, a prefix no shorter, the same first `outer.mask` bits.
constexpr bool in_block(const limit_key &outer, const limit_key &inner)
{
	if (outer.family != inner.family || outer.mask > inner.mask)
		return false;
	const limit_key cut = masked(inner, outer.mask);
	return cut.addr == outer.addr && cut.rest == outer.rest;
}

#endif
