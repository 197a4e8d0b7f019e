// SPDX-License-Identifier: ISC
// The test executables define ioctl themselves, so every request the tool's
// code makes lands here instead of in the kernel.
#ifndef IPRATE_TESTS_FAKE_IOCTL_H
#define IPRATE_TESTS_FAKE_IOCTL_H

#include "limit/ip_limit.h"

#include <array>
#include <cstdint>

struct fake_ioctl_state {
	int calls = 0;
	int fd = -1;
	unsigned long request = 0;
	std::array<std::uint8_t, sizeof(ip_limit)> record{};
	int fail_errno = 0; // 0: succeed; otherwise fail with this errno
};

extern fake_ioctl_state fake_ioctl;

#endif
