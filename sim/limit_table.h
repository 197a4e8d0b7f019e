// The simulator's table of limits, and its text form.
#ifndef IPRATE_SIM_LIMIT_TABLE_H
#define IPRATE_SIM_LIMIT_TABLE_H

#include "limit/ip_limit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct limit_entry {
	limit_key key;
	std::int32_t bps;
};

// Kept sorted by key, so that one table has one text form.
using limit_table = std::vector<limit_entry>;

// Checks a request as the facility would; returns 0 or EINVAL.
int check_request(unsigned long request, const ip_limit &rec);

limit_key key_of(const ip_limit &rec);

// Adds the limit or replaces its rate.
void table_set(limit_table &table, const limit_key &key, std::int32_t bps);

// Returns false when there is no such limit.
bool table_delete(limit_table &table, const limit_key &key);

// One line per limit: "192.168.1.0/24 6 80 r 1024" (address/mask, protocol,
// port, direction r, w or rw, rate in bytes per second).
std::string format_table(const limit_table &table);

// The inverse of format_table; nothing when the text is not exactly such a
// table (a bad line, host bits set, a duplicate or out-of-order line).
std::optional<limit_table> parse_table(std::string_view text);

#endif
