// SPDX-License-Identifier: ISC
// iprate-shaper: the shaper's limits as a whole, in the network namespace
// it runs in.  It lists them with their counters, saves them as lines that
// restore reads back, restores many at once, flushes them, and hooks the
// devices that appeared since the last change.
#include "change.h"
#include "lines.h"
#include "manage.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const progname = "iprate-shaper";

int usage()
{
	std::fprintf(stderr,
		     "usage: %s list [-s] [-j]\n"
		     "       %s save\n"
		     "       %s restore [--flush] [FILE|-]\n"
		     "       %s flush\n"
		     "       %s refresh\n"
		     "       %s -h\n",
		     progname, progname, progname, progname, progname, progname);
	return 1;
}

// One line for a failure the kernel answered.  Without CAP_NET_ADMIN
// nf_tables answers every request with EPERM.
int report(const char *what, int err)
{
	if (err == EPERM)
		std::fprintf(stderr, "%s: %s: permission denied: the shaper needs CAP_NET_ADMIN\n",
			     progname, what);
	else if (err == ENOSPC)
		std::fprintf(stderr, "%s: %s: no free class left on a side's devices\n", progname,
			     what);
	else
		std::fprintf(stderr, "%s: %s: %s\n", progname, what, std::strerror(err));
	return 1;
}

// The sockets every subcommand talks to the kernel through, and the lock
// runs of the tool take turns on.
struct session {
	shaper_lock lock;
	nl_socket nft{NETLINK_NETFILTER};
	nl_socket rt{NETLINK_ROUTE};
	int error() const { return nft.error() != 0 ? nft.error() : rt.error(); }
};

// --- list and save

void print_json(const listed_limit &l, bool stats, bool first)
{
	const char *d = l.key.direction == LIMIT_READ    ? "r"
			: l.key.direction == LIMIT_WRITE ? "w"
							 : "rw";
	const std::uint32_t a = l.key.addr;
	std::printf("%s{\"address\":\"%u.%u.%u.%u\",\"mask\":%u,\"protocol\":%u,\"port\":%u,"
		    "\"direction\":\"%s\",\"rate\":%d",
		    first ? "" : ",", a >> 24, a >> 16 & 255U, a >> 8 & 255U, a & 255U, l.key.mask,
		    l.key.proto, l.key.port, d, l.bps);
	if (stats)
		std::printf(",\"passed_bytes\":%" PRIu64 ",\"passed_packets\":%" PRIu64
			    ",\"dropped_packets\":%" PRIu64 ",\"policed_bytes\":%" PRIu64
			    ",\"queued_bytes\":%" PRIu64,
			    l.stats.passed_bytes, l.stats.passed_packets, l.stats.dropped_packets,
			    l.stats.policed_bytes, l.stats.queued_bytes);
	std::printf("}");
}

void print_text(const listed_limit &l, bool stats)
{
	char line[128];
	format_line(l.key, l.bps, line, sizeof line);
	std::printf("%s\n", line);
	if (stats)
		std::printf("\tpassed %" PRIu64 " bytes %" PRIu64 " packets, dropped %" PRIu64
			    " packets (policed %" PRIu64 " bytes), queued %" PRIu64 " bytes\n",
			    l.stats.passed_bytes, l.stats.passed_packets, l.stats.dropped_packets,
			    l.stats.policed_bytes, l.stats.queued_bytes);
}

int finish_output()
{
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
		return report("standard output", errno != 0 ? errno : EIO);
	return 0;
}

int list(bool stats, bool json, bool save)
{
	session s;
	if (const int err = s.error())
		return report("list", err);
	vec<listed_limit> limits;
	if (const int err = read_limits(s.nft, s.rt, stats, limits))
		return report(save ? "save" : "list", err);
	if (save)
		std::printf("# iprate-shaper save: restore with iprate-shaper restore FILE\n");
	if (json)
		std::printf("[");
	for (int i = 0; i < limits.size(); ++i) {
		if (json)
			print_json(limits[i], stats, i == 0);
		else
			print_text(limits[i], stats);
	}
	if (json)
		std::printf("]\n");
	return finish_output();
}

// --- restore

// Reads every line before anything changes: one bad line and nothing does.
int read_entries(std::FILE *in, const char *name, vec<limit_entry> &out)
{
	char *line = nullptr;
	std::size_t cap = 0;
	int status = 0;
	for (long number = 1; status == 0; ++number) {
		errno = 0;
		const ssize_t len = getline(&line, &cap, in);
		if (len < 0) {
			if (errno != 0)
				status = report(name, errno);
			break;
		}
		line[std::strcspn(line, "\n")] = '\0';
		limit_entry e{};
		char why[320];
		const int got = parse_line(line, e, why, sizeof why);
		if (got < 0) {
			std::fprintf(stderr, "%s:%ld: %s\n", name, number, why);
			status = 1;
		} else if (got > 0 && !out.push(e)) {
			status = report(name, ENOMEM);
		}
	}
	std::free(line);
	return status;
}

int restore(const char *path, bool flush)
{
	const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
	std::FILE *in = from_stdin ? stdin : std::fopen(path, "re");
	if (in == nullptr)
		return report(path, errno);
	vec<limit_entry> entries;
	const int status = read_entries(in, from_stdin ? "-" : path, entries);
	if (!from_stdin)
		std::fclose(in);
	if (status != 0)
		return status;
	session s;
	if (const int err = s.error())
		return report("restore", err);
	if (const int err = restore_limits(s.nft, s.rt, entries.begin(), entries.size(), flush))
		return report("restore", err);
	return 0;
}

// --- the rest

int simple(int (*op)(nl_socket &, nl_socket &), const char *what)
{
	session s;
	int err = s.error();
	if (err == 0)
		err = op(s.nft, s.rt);
	return err != 0 ? report(what, err) : 0;
}

int list_command(int argc, char **argv, bool save)
{
	bool stats = false;
	bool json = false;
	for (int i = 2; i < argc; ++i) {
		if (!save && std::strcmp(argv[i], "-s") == 0)
			stats = true;
		else if (!save && std::strcmp(argv[i], "-j") == 0)
			json = true;
		else
			return usage();
	}
	return list(stats, json, save);
}

int restore_command(int argc, char **argv)
{
	bool flush = false;
	const char *path = nullptr;
	for (int i = 2; i < argc; ++i) {
		if (std::strcmp(argv[i], "--flush") == 0 && path == nullptr)
			flush = true;
		else if (path == nullptr && (argv[i][0] != '-' || std::strcmp(argv[i], "-") == 0))
			path = argv[i];
		else
			return usage();
	}
	return restore(path, flush);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	const char *cmd = argv[1];
	if (std::strcmp(cmd, "-h") == 0 || std::strcmp(cmd, "--help") == 0) {
		usage();
		return 0;
	}
	if (std::strcmp(cmd, "list") == 0)
		return list_command(argc, argv, false);
	if (std::strcmp(cmd, "save") == 0)
		return list_command(argc, argv, true);
	if (std::strcmp(cmd, "restore") == 0)
		return restore_command(argc, argv);
	if (argc != 2)
		return usage();
	if (std::strcmp(cmd, "flush") == 0)
		return simple(flush_limits, "flush");
	if (std::strcmp(cmd, "refresh") == 0)
		return simple(refresh_hooks, "refresh");
	return usage();
}
