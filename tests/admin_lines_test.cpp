// SPDX-License-Identifier: ISC
// The admin command's lines: what restore reads, what list and save print.
#include "capture.h"
#include "keys.h"
#include "lines.h"
#include "names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct parsed {
	int got;
	limit_entry entry;
	std::vector<limit_key> also;
	std::string why;
};

parsed parse(std::string text)
{
	parsed p{0, {}, {}, {}};
	parsed_limit out{};
	char why[320] = "";
	p.got = parse_line(text.data(), out, why, sizeof why);
	p.entry = out.entry;
	p.also.assign(out.also, out.also + out.entry.also_count);
	p.why = why;
	return p;
}

std::string format(const limit_key &key, std::int32_t bps, const std::vector<limit_key> &also = {})
{
	char buf[key_text_len + 16];
	format_line(key, also.data(), static_cast<int>(also.size()), bps, buf, sizeof buf);
	return buf;
}

TEST(AdminLines, LimitsReadAsTheToolReadsThem)
{
	struct row {
		const char *line;
		limit_key key;
		std::int32_t bps;
	};
	const row rows[] = {
		{"-i 203.0.113.77/24 -p 6/80 -t rw -b 1M",
		 {0xcb007100, 24, 6, 80, LIMIT_RW},
		 1048576},
		{"  -i 192.0.2.9 -t r -b 64k\t# a comment",
		 {0xc0000209, 32, 0, 0, LIMIT_READ},
		 65536},
		{"-i 192.0.2.9 -p /443 -b 0x10", {0xc0000209, 32, 0, 443, LIMIT_WRITE}, 16},
		{"-i 10.1.2.3/0 -p udp -t wr -b 0", {0, 0, 17, 0, LIMIT_RW}, 0},
		{"-i limit-host/010 -p tcp/www -b 1m",
		 {0xc0000000, 8, 6, 80, LIMIT_WRITE},
		 1048576},
		// A repeated option: the later one, whole, takes the earlier's place.
		{"-b 5 -i 10.0.0.1 -b 7", {0x0a000001, 32, 0, 0, LIMIT_WRITE}, 7},
		{"-i 10.0.0.0/8 -p tcp/80 -t r -p udp -b 1 -t rw",
		 {0x0a000000, 8, 17, 0, LIMIT_RW},
		 1},
		// IPv6 as written, its host bits cleared; a name with no IPv4
		// address by its IPv6 one.
		{"-i 2001:DB8:0:7::1/64 -p 6/80 -t r -b 9",
		 key("2001:db8:0:7::", 64, 6, 80, LIMIT_READ), 9},
		{"-i 2001:db8::5 -b 1k", key("2001:db8::5", 128, 0, 0, LIMIT_WRITE), 1024},
		{"-i ::/0 -t rw -b 1", key("::", 0, 0, 0, LIMIT_RW), 1},
		{"-i v6only.test/56 -b 2", key("2001:db8::", 56, 0, 0, LIMIT_WRITE), 2},
	};
	for (const row &r : rows) {
		const parsed p = parse(r.line);
		EXPECT_EQ(p.got, 1) << r.line << ": " << p.why;
		EXPECT_EQ(p.entry.key, r.key) << r.line;
		EXPECT_EQ(p.entry.bps, r.bps) << r.line;
	}
}

// -i more than once is one joint limit of those prefixes, whatever their
// order, each with the limit's protocol, port and direction, the least its
// key; prefixes that meet are refused.
TEST(AdminLines, JointLimits)
{
	auto joint = [](limit_key k) {
		k.joint = true;
		return k;
	};
	const parsed p =
		parse("-i 2001:db8:5::/56 -p tcp/80 -t r -i 192.0.2.5 -i 198.51.100.0/24 -b 9");
	ASSERT_EQ(p.got, 1) << p.why;
	EXPECT_EQ(p.entry.key, joint(key("192.0.2.5", 32, 6, 80, LIMIT_READ)));
	EXPECT_EQ(p.entry.bps, 9);
	const std::vector<limit_key> also{joint(key("198.51.100.0", 24, 6, 80, LIMIT_READ)),
					  joint(key("2001:db8:5::", 56, 6, 80, LIMIT_READ))};
	EXPECT_EQ(p.also, also);
	// As save writes it, and back.
	const std::string line = format(p.entry.key, p.entry.bps, p.also);
	EXPECT_EQ(line, "-i 192.0.2.5/32 -i 198.51.100.0/24 -i 2001:db8:5::/56 -p 6/80 -t r -b 9");
	const parsed back = parse(line);
	EXPECT_EQ(back.entry.key, p.entry.key);
	EXPECT_EQ(back.also, p.also);

	struct row {
		const char *line;
		const char *why;
	};
	std::string sixteen = "-b 1";
	std::string seventeen = "-b 1";
	for (int i = 0; i < 17; ++i) {
		const std::string i_opt = " -i 192.0.2." + std::to_string(i);
		if (i < 16)
			sixteen += i_opt;
		seventeen += i_opt;
	}
	const row rows[] = {
		{"-i 192.0.2.5 -i 192.0.2.5/32 -b 1", "prefix 192.0.2.5/32 given twice"},
		{"-i 2001:db8::1/64 -i 2001:db8::2/64 -b 1", "prefix 2001:db8::/64 given twice"},
		{"-i 192.0.2.0/24 -i 192.0.2.7 -b 1",
		 "prefix 192.0.2.7/32 is inside 192.0.2.0/24 of the same limit"},
		{"-i 2001:db8:5:1::/64 -i 192.0.2.7 -i 2001:db8:5::/48 -b 1",
		 "prefix 2001:db8:5:1::/64 is inside 2001:db8:5::/48 of the same limit"},
		{seventeen.c_str(), "more than 16 prefixes (-i)"},
	};
	for (const row &r : rows) {
		const parsed bad = parse(r.line);
		EXPECT_EQ(bad.got, -1) << r.line;
		EXPECT_EQ(bad.why, r.why) << r.line;
	}
	const parsed most = parse(sixteen);
	EXPECT_EQ(most.got, 1) << most.why;
	EXPECT_EQ(most.also.size(), 15U);
	// One -i is a limit of one prefix, as before.
	EXPECT_FALSE(parse("-i 192.0.2.5 -b 1").entry.key.joint);
}

TEST(AdminLines, BlankAndCommentLinesHoldNothing)
{
	for (const char *line : {"", "   \t", "# -i 10.0.0.1 -b 5", "\r"})
		EXPECT_EQ(parse(line).got, 0) << line;
}

// Each refusal names what is wrong and prints nothing itself: restore puts
// the reason after FILE:LINE, set after its name.
TEST(AdminLines, BadLinesSayWhy)
{
	struct row {
		const char *line;
		const char *why;
	};
	const row rows[] = {
		{"-i 10.0.0.1 -t r", "no rate (-b)"},
		{"-t r -b 5", "no address (-i)"},
		{"-i 10.0.0.1 -b 5 -d", "a set takes no -d"},
		{"-i 10.0.0.1 -b 5 -h", "unexpected '-h'"},
		{"-i 10.0.0.1 -b 5 extra", "unexpected 'extra'"},
		{"-i 10.0.0.1 -b 1 M", "unexpected 'M'"},
		{"-i 10.0.0.1 -b 5 --", "unexpected '--'"},
		{"-i 10.0.0.1 -b", "option -b needs a value"},
		{"-i10.0.0.1 -b 5", "unexpected '-i10.0.0.1'"},
		{"-i 10.0.0.1/33 -b 5", "invalid mask 33"},
		{"-i 10.0.0.1/ -b 5", "invalid mask ''"},
		{"-i 10.0.0.1/x -b 5", "invalid mask x"},
		{"-i nosuch.test -b 5", "unknown host nosuch.test"},
		{"-i 2001:db8::1/129 -b 5", "invalid mask 129"},
		{"-i 10.0.0.1/64 -b 5", "invalid mask 64"},
		{"-i 2001:db8:::1 -b 5", "invalid address 2001:db8:::1"},
		{"-i 2001:db8::g -b 5", "invalid address 2001:db8::g"},
		{"-i 1:2:3:4:5:6:7:8:9 -b 5", "invalid address 1:2:3:4:5:6:7:8:9"},
		{"-i fe80::1%eth0 -b 5",
		 "zone index in fe80::1%eth0: a limit is of an address on every link"},
		{"-i ::ffff:192.0.2.5 -b 5",
		 "IPv4-mapped address ::ffff:192.0.2.5: use -i 192.0.2.5"},
		{"-i ::ffff:c000:205/120 -b 5",
		 "IPv4-mapped address ::ffff:c000:205: use -i 192.0.2.5"},
		{"-i 10.0.0.1 -t x -b 5", "unknown direction x"},
		{"-i 10.0.0.1 -p 6/99999 -b 5", "invalid port 99999"},
		{"-i 10.0.0.1 -p udp/nosuch -b 5", "unknown service nosuch"},
		{"-i 10.0.0.1 -p foo/80 -b 5", "unknown protocol foo"},
		{"-i 10.0.0.1 -p bigproto -b 5", "unknown protocol bigproto"},
		{"-i 10.0.0.1 -p 256 -b 5", "invalid protocol 256"},
		{"-i 10.0.0.1 -b 5q", "invalid rate 5q"},
		{"-i 10.0.0.1 -b -5", "invalid rate -5"},
		{"-i 10.0.0.1 -b 4096M", "invalid rate 4096M"},
		// The first fault is the one named.
		{"-i 10.0.0.1/40 -b x", "invalid mask 40"},
		{"-i 10.0.0.1 -b 5 -b 1 -b 2 -b 3 -b 4 -b 5 -b 6 -b 7 -b 8 -b 1 -b 2 -b 3 -b 4 -b "
		 "5 "
		 "-b 6 -b 7 -b 8 -b 9 -b 1 -b 2 -b 3",
		 "too many words"},
	};
	for (const row &r : rows) {
		stderr_capture capture;
		const parsed p = parse(r.line);
		EXPECT_EQ(p.got, -1) << r.line;
		EXPECT_EQ(p.why, r.why) << r.line;
		EXPECT_EQ(capture.text(), "") << r.line;
	}
}

// set and delete read the same words, with what only they take: -h, and
// a delete's want of a rate.
TEST(AdminLines, SetAndDeleteWords)
{
	struct row {
		limit_use use;
		std::vector<std::string> words;
		int got;
		const char *why;
	};
	const row rows[] = {
		{limit_use::set, {"-i", "192.0.2.1", "-p", "", "-b", "1k"}, words_limit, ""},
		{limit_use::remove, {"-t", "rw", "-i", "192.0.2.1"}, words_limit, ""},
		{limit_use::set, {"-h"}, words_help, ""},
		{limit_use::remove, {"-i", "192.0.2.1", "-h"}, words_help, ""},
		{limit_use::set, {"-b", "x", "-h"}, words_refused, "invalid rate x"},
		{limit_use::set,
		 {"-i", "192.0.2.1", "-b", "1", "-d"},
		 words_refused,
		 "a set takes no -d"},
		{limit_use::remove,
		 {"-i", "192.0.2.1", "-b", "1"},
		 words_refused,
		 "a delete takes no -b"},
		{limit_use::remove, {"-i", "192.0.2.1", "-d"}, words_refused, "unexpected '-d'"},
		{limit_use::remove, {"-i"}, words_refused, "option -i needs a value"},
		{limit_use::remove,
		 {"-i", "192.0.2.1", "-t"},
		 words_refused,
		 "option -t needs a value"},
		{limit_use::remove, {}, words_refused, "no address (-i)"},
		{limit_use::set,
		 {"-i", "192.0.2.1", "-b", "1\n2"},
		 words_refused,
		 "invalid rate 1?2"},
	};
	for (const row &r : rows) {
		std::vector<std::string> copy = r.words;
		std::vector<char *> words;
		for (std::string &w : copy)
			words.push_back(w.data());
		parsed_limit e{};
		char why[320] = "";
		const int got = parse_words(words.data(), static_cast<int>(words.size()), r.use, e,
					    why, sizeof why);
		EXPECT_EQ(got, r.got) << r.words.size() << " words, " << r.why;
		EXPECT_STREQ(why, r.why);
	}
	// What the good ones read.
	std::string words[] = {"-t", "rw", "-i", "192.0.2.1/24"};
	char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
	parsed_limit e{};
	char why[320] = "";
	ASSERT_EQ(parse_words(argv, 4, limit_use::remove, e, why, sizeof why), words_limit);
	EXPECT_EQ(e.entry.key, (limit_key{0xc0000200, 24, 0, 0, LIMIT_RW}));
}

// A restore keeps the answers of the protocol and service databases: each
// line still reads as it would alone, whatever came before it, with more
// texts than are kept, and a service under one protocol is not taken for
// the same text under another.
TEST(AdminLines, KeptLookupsAnswerAsTheDatabases)
{
	std::vector<std::string> lines;
	for (const char *p : {"17/ntp", "6/ntp", "udp/ntp", "tcp/ntp", "6/www", "17/www", "tcp/80",
			      "6/80", "x/80", "6/x", "0/80", "/ntp", "udp", "gre/7"})
		lines.push_back(std::string("-i 192.0.2.1 -p ") + p + " -b 1");
	for (int port = 1000; port < 1040; ++port)
		lines.push_back("-i 192.0.2.1 -p " + std::to_string(port % 2 != 0 ? 6 : 17) + "/" +
				std::to_string(port % 7 != 0 ? port : 1000) + " -b 1");
	std::vector<parsed> alone;
	for (const std::string &line : lines)
		alone.push_back(parse(line));
	keep_lookups(true);
	for (int pass = 0; pass < 2; ++pass)
		for (std::size_t i = 0; i < lines.size(); ++i) {
			const parsed p = parse(lines[i]);
			EXPECT_EQ(p.got, alone[i].got) << lines[i];
			EXPECT_EQ(p.entry.key, alone[i].entry.key) << lines[i];
			EXPECT_EQ(p.why, alone[i].why) << lines[i];
		}
	keep_lookups(false);
	// The lines the databases answer differently, so that the table shows
	// something.
	EXPECT_EQ(alone[0].got, 1);
	EXPECT_EQ(alone[1].got, -1);
}

// What list prints reads back to the same limit.
TEST(AdminLines, PrintedLinesReadBack)
{
	const limit_entry entries[] = {
		{{0xcb007100, 24, 6, 80, LIMIT_RW}, 1048576},
		{{0xc0000209, 32, 0, 443, LIMIT_READ}, 1000},
		{{0, 0, 17, 0, LIMIT_WRITE}, 0},
		{{0xffffffff, 32, 1, 0, LIMIT_WRITE}, 2147483647},
		{key("2001:db8:0:7::", 64, 6, 80, LIMIT_RW), 5},
		{key("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128, 17, 65535, LIMIT_RW),
		 2147483647},
		{key("::", 0, 0, 0, LIMIT_READ), 0},
	};
	EXPECT_EQ(format(entries[0].key, entries[0].bps),
		  "-i 203.0.113.0/24 -p 6/80 -t rw -b 1048576");
	EXPECT_EQ(format(entries[1].key, entries[1].bps), "-i 192.0.2.9/32 -p /443 -t r -b 1000");
	// IPv6 in RFC 5952's form: lower case, the longest run of zeros cut.
	EXPECT_EQ(format(entries[4].key, entries[4].bps),
		  "-i 2001:db8:0:7::/64 -p 6/80 -t rw -b 5");
	EXPECT_EQ(format(entries[5].key, entries[5].bps),
		  "-i ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128 -p 17/65535 -t rw -b 2147483647");
	for (const limit_entry &e : entries) {
		const parsed p = parse(format(e.key, e.bps));
		EXPECT_EQ(p.got, 1) << p.why;
		EXPECT_EQ(p.entry.key, e.key);
		EXPECT_EQ(p.entry.bps, e.bps);
	}
}

} // namespace

// A queue's delay in tenths of a millisecond, rounded, up to 99.9 ms; then
// whole milliseconds up to 9999 ms; then seconds.
TEST(AdminLines, DelayText)
{
	const struct {
		std::uint64_t us;
		const char *text;
	} cases[]{{0, "0.0ms"},        {49, "0.0ms"},
		  {50, "0.1ms"},       {2930, "2.9ms"},
		  {99949, "99.9ms"},   {99950, "100ms"},
		  {9999499, "9999ms"}, {9999500, "10s"},
		  {12345678, "12s"},   {UINT64_MAX / 2, "9223372036855s"}};
	for (const auto &c : cases) {
		char text[16];
		format_delay(c.us, text, sizeof text);
		EXPECT_STREQ(text, c.text) << c.us;
	}
}
