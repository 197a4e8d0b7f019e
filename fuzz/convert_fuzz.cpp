// SPDX-License-Identifier: ISC
// convert_number against a reference worked out in 64-bit arithmetic: equal
// results where the value fits 32 signed bits, the error flag elsewhere.
#include "options.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

struct reference {
	bool ok;
	std::int64_t value;
};

// What the conversion should give, worked out independently: base as
// strtol's base 0 picks it, a saturating accumulator, then the suffix.
reference expected(const std::string &text)
{
	const char *p = text.c_str();
	while (is_space(*p))
		++p;
	const bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		++p;
	int base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		base = 8;
	}
	if (digit_value(*p) >= base)
		return {false, 0};
	std::int64_t value = 0;
	for (; digit_value(*p) < base; ++p)
		value = std::min<std::int64_t>(value * base + digit_value(*p),
					       std::int64_t{1} << 40);
	if (negative)
		value = -value;
	if (*p == 'k' || *p == 'K')
		value *= 1024;
	else if (*p == 'm' || *p == 'M')
		value *= 1048576;
	else if (*p != '\0')
		return {false, 0};
	return {value >= INT32_MIN && value <= INT32_MAX, value};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	if (text.find('\0') != std::string::npos)
		return -1; // an argument never holds a NUL
	int err = -1;
	const std::int32_t value = convert_number(text.c_str(), err);
	const reference want = expected(text);
	if (want.ok ? (err != 0 || value != want.value) : (err != 1 || value != 0))
		std::abort();
	return 0;
}
