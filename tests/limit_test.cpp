// SPDX-License-Identifier: ISC
#include "fake_ioctl.h"
#include "limit/ip_limit.h"
#include "options_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace {

// Leaves a pattern where the next call's stack frame will be, so that a
// record field the operations forget to fill shows up as 0xa5.
[[gnu::noinline]] void scribble_stack()
{
	volatile std::uint8_t junk[512];
	for (auto &b : junk)
		b = 0xa5;
}

using record_bytes = std::array<std::uint8_t, sizeof(ip_limit)>;

class LimitRequest : public ::testing::Test {
protected:
	void SetUp() override
	{
		if constexpr (std::endian::native != std::endian::little)
			GTEST_SKIP() << "expected bytes are written for a little-endian host";
		fake_ioctl = {};
		scribble_stack();
	}
};

TEST_F(LimitRequest, SetCarriesTheWorkedExample)
{
	const int rc = set_ip_limit(7, ipv4("192.168.1.0"), 24, 6, htons(80), LIMIT_READ, 1024);
	const record_bytes expected{
		0x00, 0x00, 0x00, 0x00, // head
		0x00, 0x00, 0x00, 0x00, // direction: read
		0xc0, 0xa8, 0x01, 0x00, // 192.168.1.0
		0x06,                   // tcp
		0x18,                   // /24
		0x00, 0x50,             // port 80, network order
		0x01, 0x00, 0x00, 0x00, // flags: set
		0x00, 0x04, 0x00, 0x00, // 1024 bytes per second
	};
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(fake_ioctl.calls, 1);
	EXPECT_EQ(fake_ioctl.fd, 7);
	EXPECT_EQ(fake_ioctl.request, 0x4004B301UL);
	EXPECT_EQ(fake_ioctl.record, expected);
}

TEST_F(LimitRequest, DeleteCarriesNoRate)
{
	const int rc = delete_ip_limit(7, ipv4("10.1.2.3"), 32, 17, htons(53), LIMIT_RW);
	const record_bytes expected{
		0x00, 0x00, 0x00, 0x00, // head
		0x02, 0x00, 0x00, 0x00, // direction: both
		0x0a, 0x01, 0x02, 0x03, // 10.1.2.3
		0x11,                   // udp
		0x20,                   // /32
		0x00, 0x35,             // port 53, network order
		0x40, 0x00, 0x00, 0x00, // flags: delete
		0x00, 0x00, 0x00, 0x00, // no rate
	};
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(fake_ioctl.calls, 1);
	EXPECT_EQ(fake_ioctl.request, 0x4004B302UL);
	EXPECT_EQ(fake_ioctl.record, expected);
}

TEST_F(LimitRequest, FailureComesBackUnchanged)
{
	fake_ioctl.fail_errno = ENOENT;
	errno = 0;
	EXPECT_EQ(delete_ip_limit(3, ipv4("10.0.0.1"), 32, 0, 0, LIMIT_WRITE), -1);
	EXPECT_EQ(errno, ENOENT);
	fake_ioctl.fail_errno = ENOTTY;
	EXPECT_EQ(set_ip_limit(3, ipv4("10.0.0.1"), 32, 0, 0, LIMIT_WRITE, 1), -1);
	EXPECT_EQ(errno, ENOTTY);
	EXPECT_EQ(fake_ioctl.calls, 2);
}

} // namespace
