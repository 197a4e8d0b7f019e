// SPDX-License-Identifier: ISC
#include "run.h"

#include "report.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Owns the control descriptor for the rest of the run.
class unique_fd {
public:
	explicit unique_fd(int fd) : fd_(fd) {}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

// perror reads errno, so it must come straight after the failing call.
[[gnu::format(printf, 2, 0)]] int fail_syscall(const char *label, const char *fmt)
{
	std::perror(label);
	return fail(fmt, progname);
}

} // namespace

int apply_options(const limit_options &opts)
{
	if (!opts.have_addr)
		return fail("bind: must set ip address\n");
	if (opts.do_delete && opts.do_set)
		return fail("%s: can not delete and set in the same operation\n", progname);
	const protoent *tcp = getprotobyname("tcp");
	if (tcp == nullptr)
		return fail("%s: error looking up tcp\n", progname);

	const unique_fd control{socket(AF_INET, SOCK_STREAM, tcp->p_proto)};
	if (control.get() < 0)
		return fail_syscall("socket", "%s cannot open control fd\n");

	const std::uint16_t port = htons(opts.port);
	if (opts.do_delete) {
		const int rc = delete_ip_limit(control.get(), opts.addr, opts.mask, opts.proto,
					       port, opts.direction);
		if (rc < 0 && errno != ENOENT) // nothing to delete is what a delete wants
			return fail_syscall("delete_ip_limit", "%s: cannot delete IP limit\n");
	}
	if (opts.do_set) {
		const int rc = set_ip_limit(control.get(), opts.addr, opts.mask, opts.proto, port,
					    opts.direction, opts.bps);
		if (rc < 0)
			return fail_syscall("set_ip_limit", "%s: cannot set IP limit\n");
	}
	return 0;
}
