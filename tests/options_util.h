// SPDX-License-Identifier: ISC
// Test helpers for the option state.
#ifndef IPRATE_TESTS_OPTIONS_UTIL_H
#define IPRATE_TESTS_OPTIONS_UTIL_H

#include "options.h"

#include <arpa/inet.h>

#include <string>

// The whole record as one comparable, readable line.
inline std::string describe(const limit_options &o)
{
	char dotted[INET_ADDRSTRLEN] = "?";
	inet_ntop(AF_INET, o.addr.sa_data, dotted, sizeof dotted);
	std::string rest_of_data;
	// The address fills the first 4 bytes of sa_data; a nonzero byte after them marks the line, so
	// stray data there makes a comparison fail.
	for (std::size_t i = 4; i < sizeof o.addr.sa_data; ++i)
		if (o.addr.sa_data[i] != 0)
			rest_of_data = " (data past the address)";
	return "family=" + std::to_string(o.addr.sa_family) + " addr=" + dotted + rest_of_data +
	       " have_addr=" + std::to_string(o.have_addr) + " mask=" + std::to_string(o.mask) +
	       " proto=" + std::to_string(o.proto) + " port=" + std::to_string(o.port) +
	       " direction=" + std::to_string(o.direction) + " bps=" + std::to_string(o.bps) +
	       " set=" + std::to_string(o.do_set) + " delete=" + std::to_string(o.do_delete);
}

// Puts the four address bytes, in network order, at the start of sa_data, where describe() reads
// them; a sockaddr_in would have its port there. The rest stays zero.
inline sockaddr ipv4(const char *dotted)
{
	sockaddr addr{};
	addr.sa_family = AF_INET;
	inet_pton(AF_INET, dotted, addr.sa_data);
	return addr;
}

#endif
