// SPDX-License-Identifier: ISC
// Runs the built tool as a process, on this machine's kernel, which has no
// bandwidth-limit facility: every request that reaches it ends in ENOTTY
// and a perror line, so an exact stderr also shows whether a request was made.
#include "expected.h"
#include "process.h"

#include <gtest/gtest.h>

namespace {

launch args(std::vector<std::string> a)
{
	a.insert(a.begin(), "iprate");
	return {a};
}

constexpr const char *set_refused = "set_ip_limit: Inappropriate ioctl for device\n"
				    "iprate: cannot set IP limit\n";
constexpr const char *delete_refused = "delete_ip_limit: Inappropriate ioctl for device\n"
				       "iprate: cannot delete IP limit\n";

struct e2e_case {
	const char *name;
	launch how;
	int status;
	std::string err;
};

const e2e_case cases[] = {
	// Requests, refused by a kernel without the facility.
	{"worked example", args({"-i", "192.168.1.0/24", "-p", "tcp/80", "-t", "r", "-b", "1k"}), 1,
	 set_refused},
	{"names from the databases", args({"-i", "limit-host.test", "-p", "tcp/www", "-b", "10k"}),
	 1, set_refused},
	{"protocols by number", args({"-i", "10.0.0.1", "-p", "17/ntp", "-p", "6/www", "-b", "1"}),
	 1, set_refused},
	{"delete", args({"-i", "10.0.0.0/8", "-d"}), 1, delete_refused},
	{"neither set nor delete", args({"-i", "10.0.0.1", "-p", "udp", "-t", "rw"}), 0, ""},
	// The run checks, in their order; no request is made.
	{"no address", args({"-p", "tcp/80", "-t", "r", "-b", "1k"}), 1,
	 "bind: must set ip address\n"},
	{"no options at all", args({}), 1, "bind: must set ip address\n"},
	{"no address beats the conflict", args({"-d", "-b", "1"}), 1,
	 "bind: must set ip address\n"},
	{"delete and set", args({"-i", "10.0.0.1", "-d", "-b", "1"}), 1,
	 "iprate: can not delete and set in the same operation\n"},
	{"no tcp in the protocol database",
	 {{"iprate", "-i", "10.0.0.1", "-b", "1"}, false, true},
	 1,
	 "iprate: error looking up tcp\n"},
	{"no descriptor to be had",
	 {{"iprate", "-i", "10.0.0.1", "-b", "1"}, true},
	 1,
	 "socket: Too many open files\niprate cannot open control fd\n"},
	{"no descriptor, even with nothing to send",
	 {{"iprate", "-i", "10.0.0.1"}, true},
	 1,
	 "socket: Too many open files\niprate cannot open control fd\n"},
	// Argument errors: one line each, and no request.
	{"mask", args({"-i", "10.0.0.1/33", "-b", "1"}), 1,
	 "iprate: error converting mask 10.0.0.1\n"},
	{"host", args({"-i", "no-such-host.test", "-b", "1"}), 1,
	 "iprate: error looking up host no-such-host.test\n"},
	{"protocol", args({"-i", "10.0.0.1", "-p", "tpc/80", "-b", "1"}), 1,
	 "iprate: error converting protocol tpc\n"},
	{"port", args({"-i", "10.0.0.1", "-p", "tcp/99999", "-b", "1"}), 1,
	 "iprate: error converting port tcp\n"},
	{"direction", args({"-i", "10.0.0.1", "-t", "R", "-b", "1"}), 1,
	 "iprate: unknown read/write type R\n"},
	{"rate", args({"-i", "10.0.0.1", "-b", "1.5M"}), 1, "iprate: error converting bps 1.5M\n"},
	{"unknown option", args({"-i", "10.0.0.1", "-B", "1k"}), 1,
	 "iprate: invalid option -- 'B'\n"},
	{"missing argument", args({"-i", "10.0.0.1", "-b"}), 1,
	 "iprate: option requires an argument -- 'b'\n"},
	{"help", args({"-i", "10.0.0.1", "-h", "-b", "1"}), 1, usage_text()},
	{"program name from a path",
	 {{"/opt/bin/iprate", "-i", "10.0.0.1", "-t", "x"}},
	 1,
	 "iprate: unknown read/write type x\n"},
};

TEST(Tool, RunsAsAProcess)
{
	for (const e2e_case &c : cases) {
		const outcome got = run(c.how);
		EXPECT_EQ(got.status, c.status) << c.name;
		EXPECT_EQ(got.err, c.err) << c.name;
		EXPECT_EQ(got.out, "") << c.name;
	}
}

} // namespace
