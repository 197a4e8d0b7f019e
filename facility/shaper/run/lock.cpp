// SPDX-License-Identifier: ISC
#include "lock.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

bool has_net_admin()
{
	__user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &head, data) != 0)
		return false;
	return (data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) != 0;
}

namespace {

// What the path is, when it is not a regular file: opening a link with
// O_NOFOLLOW fails with ELOOP, a folder with O_CREAT with EISDIR, which say
// less than this.
lock_fault kind_of(const struct stat &st)
{
	if (S_ISLNK(st.st_mode))
		return lock_fault::link;
	if (S_ISDIR(st.st_mode))
		return lock_fault::folder;
	return S_ISREG(st.st_mode) ? lock_fault::none : lock_fault::not_regular;
}

// The file opened, or -1 with errno.  Never through a link; without
// waiting, so that a FIFO planted there hangs nothing; only root makes
// it, as one that another made could be held by them.
int open_lock(lock_use use)
{
	const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	const int fd =
		open(shaper_lock_path, O_RDWR | flags | (geteuid() == 0 ? O_CREAT : 0), 0600);
	if (fd >= 0 || errno != EROFS || use != lock_use::read)
		return fd;
	// A read-only /run: a reader takes the file that is there.  None there
	// is the read-only file system's fault, not a missing file's.
	const int ro = open(shaper_lock_path, O_RDONLY | flags);
	if (ro < 0 && errno == ENOENT)
		errno = EROFS;
	return ro;
}

} // namespace

shaper_lock::shaper_lock(lock_use use) : fd_(open_lock(use))
{
	struct stat st {};
	if (fd_ < 0) {
		error_ = errno;
		fault_ = lock_fault::system;
		if (lstat(shaper_lock_path, &st) == 0 && kind_of(st) != lock_fault::none) {
			fault_ = kind_of(st);
			error_ = EACCES;
		}
	} else if (fstat(fd_, &st) != 0) {
		error_ = errno;
		fault_ = lock_fault::system;
	} else if (kind_of(st) != lock_fault::none || st.st_uid != 0 ||
		   (st.st_mode & 07777) != 0600 || st.st_nlink != 1) {
		fault_ = kind_of(st) != lock_fault::none ? kind_of(st) : lock_fault::foreign;
		error_ = EACCES;
	} else {
		while (flock(fd_, use == lock_use::read ? LOCK_SH : LOCK_EX) != 0) {
			if (errno != EINTR) {
				error_ = errno;
				fault_ = lock_fault::system;
				break;
			}
		}
	}
	// Without CAP_NET_ADMIN the kernel refuses every request anyway, and
	// that is what such a run is told, whatever is in /run.
	if (error_ != 0 && !has_net_admin()) {
		error_ = EPERM;
		fault_ = lock_fault::capability;
	}
}

shaper_lock::~shaper_lock()
{
	if (fd_ >= 0)
		close(fd_);
}
