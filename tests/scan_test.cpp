// SPDX-License-Identifier: ISC
#include "capture.h"
#include "expected.h"
#include "options.h"
#include "options_util.h"
#include "report.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

struct scanned {
	std::optional<int> status;
	limit_options opts;
	std::string err;
	std::string progname; // a copy: progname points into the argument strings
};

// Scans a fresh copy of `args`, which the scan may cut at slashes.
scanned scan_argv(std::vector<std::string> args)
{
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	scanned out;
	stderr_capture capture;
	out.status = scan_options(static_cast<int>(args.size()), argv.data(), out.opts);
	out.err = capture.text();
	out.progname = progname;
	return out;
}

scanned scan(std::vector<std::string> args)
{
	args.insert(args.begin(), "iprate");
	return scan_argv(std::move(args));
}

const std::string defaults = describe(limit_options{});

struct accepted_case {
	std::vector<std::string> args;
	std::function<void(limit_options &)> expect; // applied to the defaults
};

const accepted_case accepted[] = {
	{{}, [](limit_options &) {}},
	{{"-i", "192.168.1.0/24", "-p", "tcp/80", "-t", "r", "-b", "1k"},
	 [](limit_options &o) {
		 o.addr = ipv4("192.168.1.0"), o.have_addr = true, o.mask = 24;
		 o.proto = 6, o.port = 80, o.direction = LIMIT_READ, o.bps = 1024, o.do_set = true;
	 }},
	// Host parts: dotted, from the hosts database; masks kept or replaced.
	{{"-i", "10.0.0.1"},
	 [](limit_options &o) { o.addr = ipv4("10.0.0.1"), o.have_addr = true; }},
	{{"-i", "limit-host.test/16"},
	 [](limit_options &o) { o.addr = ipv4("192.0.2.10"), o.have_addr = true, o.mask = 16; }},
	{{"-i", "10.0.0.0/8", "-i", "10.1.2.3"},
	 [](limit_options &o) { o.addr = ipv4("10.1.2.3"), o.have_addr = true, o.mask = 8; }},
	{{"-i", "0.0.0.0/0"},
	 [](limit_options &o) { o.have_addr = true, o.mask = 0, o.addr.sa_family = AF_INET; }},
	{{"-i", "10.0.0.1/0x20"},
	 [](limit_options &o) { o.addr = ipv4("10.0.0.1"), o.have_addr = true; }},
	// Protocols by name and number, ports by service and number.
	{{"-p", "udp"}, [](limit_options &o) { o.proto = 17; }},
	{{"-p", "tcp/80", "-p", "udp"}, [](limit_options &o) { o.proto = 17, o.port = 80; }},
	{{"-p", "tcp/www"}, [](limit_options &o) { o.proto = 6, o.port = 80; }},
	{{"-p", "udp/ntp"}, [](limit_options &o) { o.proto = 17, o.port = 123; }},
	{{"-p", "17/ntp"}, [](limit_options &o) { o.proto = 17, o.port = 123; }},
	{{"-p", "6"}, [](limit_options &o) { o.proto = 6; }},
	{{"-p", "0"}, [](limit_options &) {}},
	{{"-p", "/80"}, [](limit_options &o) { o.port = 80; }},
	{{"-p", "/7000"}, [](limit_options &o) { o.port = 7001; }}, // a service before a number
	{{"-p", "tcp/7000"}, [](limit_options &o) { o.proto = 6, o.port = 7001; }},
	{{"-p", "tcp/65535"}, [](limit_options &o) { o.proto = 6, o.port = 65535; }},
	{{"-p", "tcp/0x50"}, [](limit_options &o) { o.proto = 6, o.port = 80; }},
	// Directions, rates, delete; a repeated option overwrites.
	{{"-t", "r"}, [](limit_options &o) { o.direction = LIMIT_READ; }},
	{{"-t", "r", "-t", "w"}, [](limit_options &o) { o.direction = LIMIT_WRITE; }},
	{{"-t", "rw"}, [](limit_options &o) { o.direction = LIMIT_RW; }},
	{{"-t", "wr"}, [](limit_options &o) { o.direction = LIMIT_RW; }},
	{{"-b", "2M"}, [](limit_options &o) { o.bps = 2 * 1048576, o.do_set = true; }},
	{{"-b", "0"}, [](limit_options &o) { o.do_set = true; }},
	{{"-b", "-5"}, [](limit_options &o) { o.bps = -5, o.do_set = true; }},
	{{"-d"}, [](limit_options &o) { o.do_delete = true; }},
	{{"-d", "-b", "1"},
	 [](limit_options &o) { o.do_delete = true, o.bps = 1, o.do_set = true; }},
};

void expect_accepted(const accepted_case &c)
{
	const scanned got = scan(c.args);
	limit_options want;
	c.expect(want);
	const std::string args = ::testing::PrintToString(c.args);
	EXPECT_EQ(got.status, std::nullopt) << args;
	EXPECT_EQ(got.err, "") << args;
	EXPECT_EQ(describe(got.opts), describe(want)) << args;
}

TEST(ScanOptions, AppliesEachOption)
{
	for (const accepted_case &c : accepted)
		expect_accepted(c);
}

struct rejected_case {
	std::vector<std::string> args;
	const char *message;
};

// Each case's only option is the bad one, so the record must stay at its
// defaults: a rejected argument changes nothing.
const rejected_case rejected[] = {
	{{"-i", "10.0.0.1/"}, "iprate: error converting mask 10.0.0.1\n"},
	{{"-i", "10.0.0.1/x"}, "iprate: error converting mask 10.0.0.1\n"},
	{{"-i", "10.0.0.1/24x"}, "iprate: error converting mask 10.0.0.1\n"},
	{{"-i", "10.0.0.1/33"}, "iprate: error converting mask 10.0.0.1\n"},
	{{"-i", "10.0.0.1/-1"}, "iprate: error converting mask 10.0.0.1\n"},
	{{"-i", "10.0.0.1/24/8"}, "iprate: error converting mask 10.0.0.1\n"},
	{{"-i", "no-such-host.test"}, "iprate: error looking up host no-such-host.test\n"},
	{{"-i", "v6only.test"}, "iprate: error looking up host v6only.test\n"},
	{{"-i", ""}, "iprate: error looking up host \n"},
	{{"-p", "tpc/80"}, "iprate: error converting protocol tpc\n"},
	{{"-p", "6x"}, "iprate: error converting protocol 6x\n"},
	{{"-p", "250"}, "iprate: error converting protocol 250\n"},
	{{"-p", "256"}, "iprate: error converting protocol 256\n"},
	{{"-p", "-1/80"}, "iprate: error converting protocol -1\n"},
	{{"-p", "bigproto"}, "iprate: error converting protocol bigproto\n"},
	{{"-p", "tcp/nosuch"}, "iprate: error converting port tcp\n"},
	{{"-p", "tcp/"}, "iprate: error converting port tcp\n"},
	{{"-p", "tcp/65536"}, "iprate: error converting port tcp\n"},
	{{"-p", "tcp/-1"}, "iprate: error converting port tcp\n"},
	{{"-p", "udp/www"}, "iprate: error converting port udp\n"},
	{{"-t", "R"}, "iprate: unknown read/write type R\n"},
	{{"-t", "rr"}, "iprate: unknown read/write type rr\n"},
	{{"-t", "r "}, "iprate: unknown read/write type r \n"},
	{{"-t", ""}, "iprate: unknown read/write type \n"},
	{{"-b", "x"}, "iprate: error converting bps x\n"},
	{{"-b", "1.5M"}, "iprate: error converting bps 1.5M\n"},
	{{"-b", "3000000k"}, "iprate: error converting bps 3000000k\n"},
	{{"-b", ""}, "iprate: error converting bps \n"},
	{{"-B", "1k"}, "iprate: invalid option -- 'B'\n"},
	{{"-b"}, "iprate: option requires an argument -- 'b'\n"},
	{{"-:"}, "iprate: invalid option -- ':'\n"},
	// Control characters are shown as '?': an error stays one line.
	{{"-t", "r\nw\x1b[31m"}, "iprate: unknown read/write type r?w?[31m\n"},
	{{"-i", "a\nb/1"}, "iprate: error looking up host a?b\n"},
	{{"-\n"}, "iprate: invalid option -- '?'\n"},
	{{"-b", "1\x7f"}, "iprate: error converting bps 1?\n"}, // DEL too
};

void expect_rejected(const rejected_case &c)
{
	const scanned got = scan(c.args);
	const std::string args = ::testing::PrintToString(c.args);
	EXPECT_EQ(got.status, 1) << args;
	EXPECT_EQ(got.err, c.message) << args;
	EXPECT_EQ(describe(got.opts), defaults) << args;
}

TEST(ScanOptions, RejectsWithOneLineAndNoChange)
{
	for (const rejected_case &c : rejected)
		expect_rejected(c);
}

// Lays a fixture over /etc/protocols for as long as it lives.  Only inside
// the private mount namespace the tests run in (tests/private-ns), so that
// the machine's own database is never covered.
class protocols_database {
public:
	explicit protocols_database(const std::string &fixture)
	{
		if (std::getenv("IPRATE_PRIVATE_NS") == nullptr) {
			error_ = "not under tests/private-ns";
			return;
		}
		const std::string path = std::string(IPRATE_FIXTURES) + "/" + fixture;
		mounted_ = mount(path.c_str(), "/etc/protocols", nullptr, MS_BIND, nullptr) == 0;
		if (!mounted_)
			error_ = std::strerror(errno);
		endprotoent();
	}
	protocols_database(const protocols_database &) = delete;
	protocols_database &operator=(const protocols_database &) = delete;
	~protocols_database()
	{
		if (mounted_)
			umount2("/etc/protocols", 0);
		endprotoent();
	}
	const std::string &error() const { return error_; }

private:
	bool mounted_ = false;
	std::string error_;
};

// Protocol 0 needs no entry in the database: its services are looked up
// under tcp, then the port is taken as a number.
TEST(ScanOptions, ProtocolZeroWithoutAnEntry)
{
	const protocols_database without_ip{"protocols-no-ip"};
	ASSERT_EQ(without_ip.error(), "");
	// Shows the fixture is in place: with the usual one, every case below
	// would pass through its "ip 0" entry instead.
	expect_rejected({{"-p", "ip"}, "iprate: error converting protocol ip\n"});
	const accepted_case accepted_here[] = {
		{{"-p", "0"}, [](limit_options &) {}},
		{{"-p", "0/80"}, [](limit_options &o) { o.port = 80; }},
		{{"-p", "0/7000"}, [](limit_options &o) { o.port = 7001; }},
	};
	for (const accepted_case &c : accepted_here)
		expect_accepted(c);
	expect_rejected({{"-p", "0/ntp"}, "iprate: error converting port 0\n"});
}

TEST(ScanOptions, StopsAtTheFirstBadArgument)
{
	scanned got = scan({"-t", "x", "-b", "y"});
	EXPECT_EQ(got.status, 1);
	EXPECT_EQ(got.err, "iprate: unknown read/write type x\n");
	EXPECT_EQ(got.opts.do_set, false);

	// An unknown option stops the scan too: no request the user did not mean.
	got = scan({"-i", "10.0.0.1", "-B", "1k", "-b", "1k"});
	EXPECT_EQ(got.status, 1);
	EXPECT_EQ(got.opts.do_set, false);
}

TEST(ScanOptions, HelpStopsWithStatusOne)
{
	scanned got = scan({"-d", "-h", "-b", "x"});
	EXPECT_EQ(got.status, 1);
	EXPECT_EQ(got.err, usage_text());
	EXPECT_TRUE(got.opts.do_delete); // applied before -h
	EXPECT_FALSE(got.opts.do_set);   // never looked at

	got = scan({"-b", "x", "-h"});
	EXPECT_EQ(got.status, 1);
	EXPECT_EQ(got.err, "iprate: error converting bps x\n");
}

TEST(ScanOptions, ProgramNameIsTheLastPathComponent)
{
	scanned got = scan_argv({"/usr/local/sbin/iprate-test", "-t", "x"});
	EXPECT_EQ(got.err, "iprate-test: unknown read/write type x\n");
	EXPECT_EQ(got.progname, "iprate-test");

	got = scan_argv({"two\nlines", "-B"});
	EXPECT_EQ(got.err, "two?lines: invalid option -- 'B'\n");

	got = scan_argv({}); // exec with an empty argument vector
	EXPECT_EQ(got.status, std::nullopt);
	EXPECT_EQ(got.progname, "iprate");
}

} // namespace
