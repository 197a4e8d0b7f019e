// SPDX-License-Identifier: ISC
#include "lock.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// Holds an exclusive lock for as long as a shaper_lock lives: the constructor opens the file,
// checks it and blocks in flock, and the destructor's close releases it. When the open fails,
// has_net_admin decides which errno is reported.
bool has_net_admin()
{
	__user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &head, data) != 0)
		return false;
	return (data[CAP_NET_ADMIN / 32].effective & (1U << (CAP_NET_ADMIN % 32))) != 0;
}

shaper_lock::shaper_lock()
    // Only root makes the file: one that another made could be held by them.
    : fd_(open(shaper_lock_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | (geteuid() == 0 ? O_CREAT : 0),
	       0600))
{
	if (fd_ < 0) {
		error_ = errno;
		if (!has_net_admin())
			error_ = EPERM;
		return;
	}
	struct stat st {};
	// fstat judges the file already open, not whatever the path names by then, before any wait.
	if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
	    (st.st_mode & 07777) != 0600 || st.st_nlink != 1) {
		foreign_ = true;
		error_ = EACCES;
		return;
	}
	while (flock(fd_, LOCK_EX) != 0) {
		if (errno != EINTR) {
			error_ = errno;
			break;
		}
	}
}

shaper_lock::~shaper_lock()
{
	if (fd_ >= 0)
		close(fd_);
}
