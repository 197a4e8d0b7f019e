// SPDX-License-Identifier: ISC
#include "fake_ioctl.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

// Stands in for ioctl: each call overwrites the record of the one before and gets the preset
// answer.
fake_ioctl_state fake_ioctl;

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;
	va_start(ap, request);
	const void *arg = va_arg(ap, const void *);
	va_end(ap);
	++fake_ioctl.calls;
	fake_ioctl.fd = fd;
	fake_ioctl.request = request;
	// The request is not looked at, so every caller must pass a whole ip_limit.
	std::memcpy(fake_ioctl.record.data(), arg, fake_ioctl.record.size());
	if (fake_ioctl.fail_errno != 0) {
		errno = fake_ioctl.fail_errno;
		return -1;
	}
	return 0;
}
