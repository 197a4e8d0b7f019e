// SPDX-License-Identifier: ISC
#include "options.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace {

// Turns text into a 32-bit number, checking the range before and after scaling by the suffix's
// power of two.
struct unit {
	char suffix;
	int shift;
};

constexpr std::array<unit, 4> units{{{'K', 10}, {'k', 10}, {'M', 20}, {'m', 20}}};

const unit *find_unit(char c)
{
	const auto *const u = std::find_if(units.begin(), units.end(),
					   [c](const unit &each) { return each.suffix == c; });
	return u != units.end() ? u : nullptr;
}

constexpr bool fits_int32(long v)
{
	return v >= INT32_MIN && v <= INT32_MAX;
}

} // namespace

std::int32_t convert_number(const char *text, int &err)
{
	// Stays 1 through every early return.
	err = 1;
	char *end = nullptr;
	// strtol never clears errno, so a stale ERANGE would refuse a good number.
	errno = 0;
	long value = std::strtol(text, &end, 0);
	if (end == text || errno == ERANGE || !fits_int32(value))
		return 0;
	if (*end != '\0') {
		const unit *u = find_unit(*end);
		if (u == nullptr)
			return 0;
		value *= 1L << u->shift; // |value| < 2^31, so no 64-bit overflow
		// 2048M comes to 2^31 and is refused, while -2048M is exactly INT32_MIN and passes.
		if (!fits_int32(value))
			return 0;
	}
	err = 0;
	return static_cast<std::int32_t>(value);
}
