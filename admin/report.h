// SPDX-License-Identifier: ISC
// What every subcommand of iprate-shaper shares: the session it talks to
// the kernel through, under the lock, and the one reporter that tells a
// failure in one line on standard error.  The kernel's side returns an
// errno and prints nothing; only these print.
#ifndef IPRATE_ADMIN_REPORT_H
#define IPRATE_ADMIN_REPORT_H

#include "lock.h"
#include "netlink.h"

#include <cstdio>

// Each file's own copy: the tool's core, which this links, has an extern
// progname of its own.
constexpr const char *progname = "iprate-shaper";

// The tool's own (its report.h, whose progname would clash with ours):
// control characters made '?' in place.
char *printable(char *text);

// The sockets every subcommand talks to the kernel through, and the lock
// runs of the tool take turns on: shared by runs that only read.
struct session {
	explicit session(lock_use use = lock_use::change) : lock(use) {}
	shaper_lock lock;
	nl_socket nft{NETLINK_NETFILTER};
	nl_socket rt{NETLINK_ROUTE};
	int error() const
	{
		if (lock.error() != 0)
			return lock.error();
		return nft.error() != 0 ? nft.error() : rt.error();
	}
};

// What a failure is told with: the session whose requests the kernel may
// have refused, and the lock's own fault when taking it failed for a
// process with CAP_NET_ADMIN (a service without root's rights to the file,
// a file planted there, a read-only /run).  A run without the capability
// is told that instead, whatever the lock's state.
struct failure {
	const session *s = nullptr;
	lock_fault lock = lock_fault::none;
};

failure failure_of(const shaper_lock &lock);
failure failure_of(const session &s);

// One line, "iprate-shaper: what: cause"; returns 1, the status to exit
// with.
int say(const char *what, const char *cause);

// The one reporter: one line for a failure, naming the lock when it was
// the lock that failed, and the request when the kernel refused one of the
// session's.  Returns 1.
int report(const char *what, int err, const failure &why = {});

// Standard output flushed, and a failure to write it reported: the status
// of a subcommand whose output is its result.
int finish_output();

// A subcommand, as main dispatches to it: its name, its usage (a line, or
// two for one with two forms, each after "iprate-shaper "), which both -h
// and its own mistakes print, and what runs it, given its own row and the
// whole command line.
struct subcommand {
	const char *name;
	const char *usage[2];
	int (*run)(const subcommand &self, int argc, char **argv);
};

// `c`'s usage lines, the first after "usage: " when `first`, the others
// under it.
void print_usage_of(std::FILE *out, const subcommand &c, bool first);

// A mistake in `c`'s words: one line naming it, "iprate-shaper: NAME: why",
// then `c`'s usage alone, on standard error.  Returns 1.
[[gnu::format(printf, 2, 3)]] int usage_error(const subcommand &c, const char *fmt, ...);

// usage_error for a word that is none of `c`'s, nor an option's value
// (control characters in it made '?').
int unexpected(const subcommand &c, char *word);

// `op` under a session that changes, reported as `what`: the status.
int run_changing(int (*op)(nl_socket &, nl_socket &), const char *what);

#endif
