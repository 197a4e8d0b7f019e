// SPDX-License-Identifier: ISC
#include "options.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct convert_case {
	const char *text;
	std::int32_t value;
	int err;
};

const convert_case cases[] = {
	// Bases, signs and white space as strtol takes them.
	{"0", 0, 0},
	{"1024", 1024, 0},
	{"0x10", 16, 0},
	{"0X1f", 31, 0},
	{"010", 8, 0},
	{"-5", -5, 0},
	{"+7", 7, 0},
	{" \t7", 7, 0},
	// Suffixes, and anything after a suffix ignored.
	{"10k", 10 * 1024, 0},
	{"10K", 10 * 1024, 0},
	{"2M", 2 * 1048576, 0},
	{"2m", 2 * 1048576, 0},
	{"64kb", 64 * 1024, 0},
	{"1mbps", 1048576, 0},
	{"0x10k", 16 * 1024, 0},
	{"-3k", -3 * 1024, 0},
	// The edges of 32 signed bits, before and after scaling.
	{"2147483647", INT32_MAX, 0},
	{"-2147483648", INT32_MIN, 0},
	{"2097151k", 2097151 * 1024, 0},
	{"-2097152k", INT32_MIN, 0},
	{"2047M", 2047 * 1048576, 0},
	{"-2048M", INT32_MIN, 0},
	// No digits.
	{"", 0, 1},
	{" ", 0, 1},
	{"x", 0, 1},
	{"k", 0, 1},
	{"-", 0, 1},
	// Junk right after the digits.
	{"1.5M", 0, 1},
	{"12abc", 0, 1},
	{"08", 0, 1},
	{"0x", 0, 1},
	{"10 ", 0, 1},
	{"10G", 0, 1},
	// Out of range: no clamping, no wrap-around.
	{"2147483648", 0, 1},
	{"-2147483649", 0, 1},
	{"99999999999999999999", 0, 1},
	{"2097152k", 0, 1},
	{"-2097153k", 0, 1},
	{"3000000k", 0, 1},
	{"2048M", 0, 1},
	{"4294967296k", 0, 1},
};

TEST(ConvertNumber, Table)
{
	for (const convert_case &c : cases) {
		int err = c.err == 0 ? 1 : 0; // the flag must be set either way
		EXPECT_EQ(convert_number(c.text, err), c.value) << '"' << c.text << '"';
		EXPECT_EQ(err, c.err) << '"' << c.text << '"';
	}
}

} // namespace
