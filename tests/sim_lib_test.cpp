// SPDX-License-Identifier: ISC
// Calls the simulator's ioctl directly, with records the tool itself never
// sends, and ioctls that are not limit requests at all.
#include "limit/ip_limit.h"
#include "options_util.h"
#include "temp_dir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

// Loads the simulator by hand and calls its ioctl through a pointer, so the test's own calls are
// not replaced. The library is not closed between tests, so a table kept in the process can
// outlast one; each test must leave it empty for the next.
class SimLibrary : public ::testing::Test {
protected:
	void SetUp() override
	{
		handle_ = dlopen(IPRATE_SIM_LIB, RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(handle_, nullptr) << dlerror();
		sim_ioctl_ = reinterpret_cast<ioctl_fn>(dlsym(handle_, "ioctl"));
		ASSERT_NE(sim_ioctl_, nullptr);
		sock_ = socket(AF_INET, SOCK_STREAM, 0);
		ASSERT_GE(sock_, 0);
		// The simulator's settings may come from the caller's environment; cleared here, each test
		// starts from none.
		unsetenv("IPRATE_SIM_STATE");
		unsetenv("IPRATE_SIM_TRACE");
		unsetenv("IPRATE_SIM_ERRNO");
	}
	void TearDown() override
	{
		close(sock_);
		unsetenv("IPRATE_SIM_STATE");
		unsetenv("IPRATE_SIM_TRACE");
		unsetenv("IPRATE_SIM_ERRNO");
	}

	// The ioctl result, with errno folded in: 0, or minus the errno.
	int request(unsigned long cmd, const ip_limit &rec, int fd = -1)
	{
		// Cleared first, so that a failure cannot report an errno left by an earlier call.
		errno = 0;
		const int rc = sim_ioctl_(fd < 0 ? sock_ : fd, cmd, &rec);
		return rc < 0 ? -errno : rc;
	}

	// flags must agree with the command: 1 goes with a set, 0x40 with a delete.
	static ip_limit limit(std::uint32_t flags, int bps = 0)
	{
		ip_limit rec{};
		const sockaddr addr = ipv4("10.9.8.7");
		std::memcpy(rec.addr.data(), addr.sa_data, 4);
		rec.mask = 24;
		rec.direction = LIMIT_RW;
		rec.flags = flags;
		rec.bps = bps;
		return rec;
	}

	void *handle_ = nullptr;
	ioctl_fn sim_ioctl_ = nullptr;
	int sock_ = -1;
};

TEST_F(SimLibrary, RejectsMalformedRecordsAndChangesNothing)
{
	temp_dir dir;
	const std::string before = "10.9.8.0/24 0 0 rw 7\n";
	dir.write("state", before);
	setenv("IPRATE_SIM_STATE", dir.path("state").c_str(), 1);
	setenv("IPRATE_SIM_TRACE", dir.path("trace").c_str(), 1);

	// Each record breaks one rule only, so no other check can hide a missing one. They name the
	// block already in the table, so a set let through would turn its 7 into another rate.
	ip_limit head = limit(1, 5), direction = limit(1, 5), mask = limit(1, 5),
		 flags = limit(0x40, 5);
	head.head = 1;
	direction.direction = 3;
	mask.mask = 33;
	for (const ip_limit &rec : {head, direction, mask, flags, limit(1, -1)})
		EXPECT_EQ(request(IP_LIMIT_SET, rec), -EINVAL);
	// A sound record except that it carries the set's flag.
	EXPECT_EQ(request(IP_LIMIT_DELETE, limit(1)), -EINVAL);

	EXPECT_EQ(dir.read("state"), before);
	EXPECT_EQ(dir.lines("trace"), 6U);     // each request traced, failures too
	EXPECT_EQ(dir.names(), "state trace"); // refused before the state is touched
}

TEST_F(SimLibrary, PassesOtherCallsToLibc)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	EXPECT_EQ(request(IP_LIMIT_SET, limit(1, 5), fds[0]), -ENOTTY); // not a socket
	close(fds[0]);
	close(fds[1]);
	int nonblocking = 1;
	// Called directly, as request passes only limit records.
	EXPECT_EQ(sim_ioctl_(sock_, FIONBIO, &nonblocking), 0);
	EXPECT_NE(fcntl(sock_, F_GETFL) & O_NONBLOCK, 0); // really reached the kernel
}

// The delete carries rate 0 yet removes the limit set at 10: the rate plays no part in matching.
TEST_F(SimLibrary, WithoutStateTheTableLastsForTheProcess)
{
	EXPECT_EQ(request(IP_LIMIT_DELETE, limit(0x40)), -ENOENT);
	EXPECT_EQ(request(IP_LIMIT_SET, limit(1, 10)), 0);
	EXPECT_EQ(request(IP_LIMIT_DELETE, limit(0x40)), 0);
	EXPECT_EQ(request(IP_LIMIT_DELETE, limit(0x40)), -ENOENT);
}

TEST_F(SimLibrary, InjectsFaultsByNameOrNumber)
{
	const std::pair<const char *, int> faults[] = {
		{"EPERM", -EPERM},    {"13", -EACCES}, {"EBUSY", -EBUSY},
		{"ENOSUCH", -EINVAL}, {"0", -EINVAL},
	};
	for (const auto &[value, result] : faults) {
		setenv("IPRATE_SIM_ERRNO", value, 1);
		EXPECT_EQ(request(IP_LIMIT_SET, limit(1, 10)), result) << value;
	}
	// The last fault, "0", would otherwise answer the delete with EINVAL and hide whether the
	// table is empty.
	unsetenv("IPRATE_SIM_ERRNO");
	EXPECT_EQ(request(IP_LIMIT_DELETE, limit(0x40)), -ENOENT); // nothing was set
}

} // namespace
