// SPDX-License-Identifier: ISC
// The front of every stand-in for the kernel's limit facility: preloaded in
// front of the tool, it answers the two limit requests made on a socket and
// hands every other ioctl to libc.
#include "backend.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

// libc's ioctl, found on first use.  A plain pointer rather than a static
// initialised by a call, which would take a guard from the C++ runtime.
ioctl_fn next_ioctl;

int libc_ioctl(int fd, unsigned long request, void *arg)
{
	ioctl_fn next = __atomic_load_n(&next_ioctl, __ATOMIC_ACQUIRE);
	if (next == nullptr) {
		next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
		__atomic_store_n(&next_ioctl, next, __ATOMIC_RELEASE);
	}
	if (next == nullptr) {
		errno = ENOSYS;
		return -1;
	}
	return next(fd, request, arg);
}

bool is_socket(int fd)
{
	struct stat st {};
	return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int answer(unsigned long request, const ip_limit &rec)
{
	if (const int err = backend_receive(request, rec))
		return err;
	if (const int err = check_request(request, rec))
		return err;
	const limit_key key = key_of(rec);
	return request == IP_LIMIT_SET ? backend_set(key, rec.bps) : backend_delete(key);
}

} // namespace

extern "C" [[gnu::visibility("default")]] int ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if ((request != IP_LIMIT_SET && request != IP_LIMIT_DELETE) || !is_socket(fd))
		return libc_ioctl(fd, request, arg);
	if (arg == nullptr) {
		errno = EFAULT;
		return -1;
	}
	ip_limit rec{};
	std::memcpy(&rec, arg, sizeof rec);
	// errno is kept as the caller left it on success, as the kernel does.
	const int saved = errno;
	if (const int err = answer(request, rec)) {
		errno = err;
		return -1;
	}
	errno = saved;
	return 0;
}
