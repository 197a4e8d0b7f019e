// SPDX-License-Identifier: ISC
// Restore's line reader on any one line (the input up to its first NUL or
// newline), name lookups included.  Run it where the hosts database is
// files alone: any host name is looked up.
//
// A line is a limit, nothing, or a refusal with a one-line reason, and
// never prints; a limit's keys are in range (a joint limit's apart from
// one another), and the line list prints for it reads back to the same
// limit.
#include "lines.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::size_t len = 0;
	while (len < size && data[len] != '\0' && data[len] != '\n')
		++len;
	// A buffer of its own, so that ASan sees a read past the line.
	std::vector<char> line(data, data + len);
	line.push_back('\0');
	parsed_limit p{};
	char why[320];
	std::memset(why, 'x', sizeof why);
	const int got = parse_line(line.data(), p, why, sizeof why);
	if (got < -1 || got > 1)
		std::abort();
	if (got == -1 && (std::memchr(why, '\0', sizeof why) == nullptr || std::strchr(why, '\n')))
		std::abort();
	if (got != 1)
		return 0;
	// Every prefix in range and cut to its mask; a joint limit's sorted,
	// none inside another, its protocol, port and direction the first's.
	const limit_entry &e = p.entry;
	if (e.bps < 0 || e.key.direction < 0 || e.key.direction > 2 ||
	    e.also_count >= max_joint_prefixes || e.key.joint != (e.also_count > 0))
		std::abort();
	for (int n = 0; n <= e.also_count; ++n) {
		const limit_key &k = n == 0 ? e.key : p.also[n - 1];
		if (k.mask > family_bits(k.family) || !(masked(k, k.mask) == k) ||
		    k.joint != e.key.joint || k.proto != e.key.proto || k.port != e.key.port ||
		    k.direction != e.key.direction)
			std::abort();
		if (n > 0 && !(p.also[n - 1] > (n == 1 ? e.key : p.also[n - 2])))
			std::abort();
		for (int m = 0; m < n; ++m)
			if (in_block(m == 0 ? e.key : p.also[m - 1], k) ||
			    in_block(k, m == 0 ? e.key : p.also[m - 1]))
				std::abort();
	}
	char printed[key_text_len + 16];
	format_line(e.key, p.also, e.also_count, e.bps, printed, sizeof printed);
	parsed_limit back{};
	if (parse_line(printed, back, why, sizeof why) != 1 || !(back.entry.key == e.key) ||
	    back.entry.bps != e.bps || back.entry.also_count != e.also_count ||
	    !std::equal(p.also, p.also + e.also_count, back.also))
		std::abort();
	return 0;
}
