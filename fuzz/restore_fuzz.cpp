// SPDX-License-Identifier: ISC
// Restore's line reader on any one line (the input up to its first NUL or
// newline), name lookups included.  Run it where the hosts database is
// files alone: any host name is looked up.
//
// A line is a limit, nothing, or a refusal with a one-line reason, and
// never prints; a limit's key is in range, and the line list prints for it
// reads back to the same limit.
#include "lines.h"

#include <unistd.h>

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
	limit_entry e{};
	char why[320];
	std::memset(why, 'x', sizeof why);
	const int got = parse_line(line.data(), e, why, sizeof why);
	if (got < -1 || got > 1)
		std::abort();
	if (got == -1 && (std::memchr(why, '\0', sizeof why) == nullptr || std::strchr(why, '\n')))
		std::abort();
	if (got != 1)
		return 0;
	if (e.key.mask > 32 || e.bps < 0 || e.key.direction < 0 || e.key.direction > 2 ||
	    (e.key.addr & ~netmask(e.key.mask)) != 0)
		std::abort();
	char printed[128];
	format_line(e.key, e.bps, printed, sizeof printed);
	limit_entry back{};
	if (parse_line(printed, back, why, sizeof why) != 1 || !(back.key == e.key) ||
	    back.bps != e.bps)
		std::abort();
	return 0;
}
