// SPDX-License-Identifier: ISC
#include "capture.h"
#include "fake_ioctl.h"
#include "options_util.h"
#include "run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs apply_options() against the fake ioctl and checks what comes out: status, stderr text and
// the request made. The table pairs option states and a preset errno with those results; a second
// test decodes the recorded bytes to check the fields one by one. Both tests reset the shared
// fake_ioctl first, because its count and record outlive a call.
struct run_case {
	const char *name;
	limit_options opts;
	int fail_errno; // what the fake facility answers
	int status;
	const char *message;
	unsigned long request; // 0: no request may be made
};

limit_options with(bool have_addr, bool do_set, bool do_delete)
{
	limit_options o;
	if (have_addr) {
		o.addr = ipv4("192.168.1.0");
		o.have_addr = true;
	}
	o.do_set = do_set;
	o.do_delete = do_delete;
	return o;
}

// ENOENT is judged by the operation: a delete that finds no limit ends with status 0 and no
// message, a set with 1 and two lines.
const run_case cases[] = {
	{"no address", with(false, true, false), 0, 1, "bind: must set ip address\n", 0},
	{"no address beats the conflict", with(false, true, true), 0, 1,
	 "bind: must set ip address\n", 0},
	{"delete and set", with(true, true, true), 0, 1,
	 "iprate: can not delete and set in the same operation\n", 0},
	{"neither", with(true, false, false), 0, 0, "", 0},
	{"set", with(true, true, false), 0, 0, "", IP_LIMIT_SET},
	{"delete", with(true, false, true), 0, 0, "", IP_LIMIT_DELETE},
	{"delete of a missing limit", with(true, false, true), ENOENT, 0, "", IP_LIMIT_DELETE},
	{"delete refused", with(true, false, true), EPERM, 1,
	 "delete_ip_limit: Operation not permitted\niprate: cannot delete IP limit\n",
	 IP_LIMIT_DELETE},
	{"set unknown to the kernel", with(true, true, false), ENOTTY, 1,
	 "set_ip_limit: Inappropriate ioctl for device\niprate: cannot set IP limit\n",
	 IP_LIMIT_SET},
	{"set of a missing limit is a failure", with(true, true, false), ENOENT, 1,
	 "set_ip_limit: No such file or directory\niprate: cannot set IP limit\n", IP_LIMIT_SET},
};

TEST(ApplyOptions, ChecksThenMakesAtMostOneRequest)
{
	for (const run_case &c : cases) {
		fake_ioctl = {};
		// Set after the reset, which would put it back to 0.
		fake_ioctl.fail_errno = c.fail_errno;
		stderr_capture capture;
		EXPECT_EQ(apply_options(c.opts), c.status) << c.name;
		EXPECT_EQ(capture.text(), c.message) << c.name;
		EXPECT_EQ(fake_ioctl.calls, c.request == 0 ? 0 : 1) << c.name;
		// Without a request the recorded descriptor is still -1, so the checks below would prove
		// nothing.
		if (c.request == 0)
			continue;
		EXPECT_EQ(fake_ioctl.request, c.request) << c.name;
		// The descriptor is closed on every path, failures included.
		EXPECT_EQ(fcntl(fake_ioctl.fd, F_GETFD), -1) << c.name;
	}
}

TEST(ApplyOptions, PassesTheOptionsThrough)
{
	limit_options o = with(true, true, false);
	o.mask = 24;
	o.proto = 6;
	o.port = 80;
	o.direction = LIMIT_READ;
	// A negative rate must arrive as it is, neither refused nor clamped.
	o.bps = -7;
	fake_ioctl = {};
	ASSERT_EQ(apply_options(o), 0);
	ip_limit sent{};
	// Copied out, since the byte array need not be aligned for an ip_limit.
	std::memcpy(&sent, fake_ioctl.record.data(), sizeof sent);
	EXPECT_EQ(sent.direction, LIMIT_READ);
	EXPECT_EQ(sent.addr, (std::array<std::uint8_t, 4>{192, 168, 1, 0}));
	EXPECT_EQ(sent.proto, 6);
	EXPECT_EQ(sent.mask, 24);
	EXPECT_EQ(sent.port, htons(80)); // host order in the options, network order on the wire
	EXPECT_EQ(sent.bps, -7);
	EXPECT_EQ(sent.flags, IP_LIMIT_SET_FLAGS);
}

} // namespace
