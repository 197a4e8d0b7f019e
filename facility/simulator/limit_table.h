// SPDX-License-Identifier: ISC
// The simulator's table of limits, and its text form.
#ifndef IPRATE_SIM_LIMIT_TABLE_H
#define IPRATE_SIM_LIMIT_TABLE_H

#include "request.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct table_entry {
	limit_key key;
	std::int32_t bps;
};

// Kept sorted by key, so that one table has one text form.
using limit_table = std::vector<table_entry>;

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
