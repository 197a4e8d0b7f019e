// SPDX-License-Identifier: ISC
#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The request of `s`'s that the kernel last refused with `err`, by name;
// null when none is known.
const char *refused_request(const session *s, int err)
{
	if (s == nullptr)
		return nullptr;
	for (const nl_socket *sock : {&s->nft, &s->rt}) {
		const nl_socket::refusal &r = sock->last_refusal();
		if (r.error == err)
			if (const char *name = request_name(sock->protocol(), r.type))
				return name;
	}
	return nullptr;
}

// The lock's fault in words: what the path is, or the errno of opening or
// locking it.
const char *lock_cause(lock_fault fault, int err)
{
	switch (fault) {
	case lock_fault::link: return "is a symbolic link";
	case lock_fault::folder: return "is a folder";
	case lock_fault::not_regular: return "not a regular file";
	case lock_fault::foreign: return "not root's file of mode 0600";
	case lock_fault::none:
	case lock_fault::capability:
	case lock_fault::system: break;
	}
	return std::strerror(err);
}

} // namespace

failure failure_of(const shaper_lock &lock)
{
	return {nullptr, lock.fault() == lock_fault::capability ? lock_fault::none : lock.fault()};
}

failure failure_of(const session &s)
{
	return {&s, failure_of(s.lock).lock};
}

int say(const char *what, const char *cause)
{
	std::fprintf(stderr, "%s: %s: %s\n", progname, what, cause);
	return 1;
}

// Without CAP_NET_ADMIN nf_tables answers every request with EPERM; with
// it, an EPERM is the kernel's word on one request, or the lock's (an
// immutable file) when it failed at the lock.
int report(const char *what, int err, const failure &why)
{
	const char *request = refused_request(why.s, err);
	char cause[320];
	if (why.lock != lock_fault::none)
		std::snprintf(cause, sizeof cause, "cannot take the lock %s: %s", shaper_lock_path,
			      lock_cause(why.lock, err));
	else if (err == EPERM && !has_net_admin())
		std::snprintf(cause, sizeof cause,
			      "permission denied: the shaper needs CAP_NET_ADMIN");
	else if (err == ENOSPC)
		std::snprintf(cause, sizeof cause, "no free class left on a side's devices");
	else if (err == EADDRINUSE)
		std::snprintf(cause, sizeof cause,
			      "a prefix would be in two joint limits of one protocol, port and "
			      "direction");
	else if (request != nullptr)
		std::snprintf(cause, sizeof cause, "%s: %s", request, std::strerror(err));
	else
		std::snprintf(cause, sizeof cause, "%s", std::strerror(err));
	return say(what, cause);
}

int finish_output()
{
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
		return report("standard output", errno != 0 ? errno : EIO);
	return 0;
}

int run_changing(int (*op)(nl_socket &, nl_socket &), const char *what)
{
	session s;
	if (s.error() != 0)
		return report(what, s.error(), failure_of(s));
	const int err = op(s.nft, s.rt);
	return err != 0 ? report(what, err, failure_of(s)) : 0;
}

void print_usage_of(std::FILE *out, const subcommand &c, bool first)
{
	for (const char *line : c.usage) {
		if (line == nullptr)
			break;
		std::fprintf(out, "%s%s %s\n", first ? "usage: " : "       ", progname, line);
		first = false;
	}
}

int usage_error(const subcommand &c, const char *fmt, ...)
{
	char why[320];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(why, sizeof why, fmt, ap);
	va_end(ap);
	say(c.name, why);
	print_usage_of(stderr, c, true);
	return 1;
}

int unexpected(const subcommand &c, char *word)
{
	return usage_error(c, "unexpected '%s'", printable(word));
}
