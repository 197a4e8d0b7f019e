// SPDX-License-Identifier: ISC
// The option state and the command-line scan that fills it.
#ifndef IPRATE_OPTIONS_H
#define IPRATE_OPTIONS_H

#include "limit/ip_limit.h"

#include <sys/socket.h>

#include <cstdint>
#include <optional>

struct limit_options {
	sockaddr addr{}; // family from the host entry, IPv4 address in network order
	bool have_addr = false;
	std::int32_t mask = 32;  // prefix length, 0..32
	std::uint16_t proto = 0; // IP protocol number, 0 for none
	std::uint16_t port = 0;  // host byte order, 0 for none
	std::int32_t direction = LIMIT_WRITE;
	std::int32_t bps = 0; // bytes per second
	bool do_set = false;
	bool do_delete = false;
};

// Sets `progname`, then applies the options in command-line order.  Returns
// nothing when the run may go ahead, or the status to exit with (always 1)
// after -h or the first unusable argument, which has been reported.
std::optional<int> scan_options(int argc, char **argv, limit_options &opts);

// strtol base 0 (decimal, 0x hex, leading-zero octal), then an optional K
// (x1024) or M (x1048576) suffix, in either case, after which anything is
// ignored.  `err` becomes 1, and the result 0, when there are no digits,
// when something other than a suffix follows the digits, or when the value
// does not fit 32 signed bits before or after scaling; otherwise 0.
std::int32_t convert_number(const char *text, int &err);

#endif
