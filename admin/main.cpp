// SPDX-License-Identifier: ISC
// iprate-shaper: the shaper's limits as a whole, in the network namespace
// it runs in.  It lists them with their counters, shows their traffic as it
// goes, writes their counters for monitoring, saves them as lines that
// restore reads back, restores many at once, flushes them, and hooks the
// devices that appeared since the last change.  This file only dispatches:
// each subcommand is in a file of its own (commands.h).
#include "commands.h"

#include <cstdio>
#include <cstring>

namespace {

// The subcommands, in the order the usage lists them.  set's and delete's
// lines are the words of a limit (lines.h), which their -h prints too.
constexpr subcommand subcommands[]{
	{"list", {"list [-s] [-j]", nullptr}, list_command},
	{"top", {"top [-b] [--bits] [-d SECONDS] [-n COUNT]", nullptr}, top_command},
	{"metrics", {"metrics [-o FILE]", nullptr}, metrics_command},
	{"save", {"save", nullptr}, save_command},
	{"restore",
	 {"restore [--flush] [--last-good PATH] [FILE|-]", "restore --check [--flush] [FILE|-]"},
	 restore_command},
	{"set", {"set -i addr_spec [-p proto_spec] [-t rw] -b bps", nullptr}, set_command},
	{"delete", {"delete -i addr_spec [-p proto_spec] [-t rw]", nullptr}, delete_command},
	{"flush", {"flush", nullptr}, flush_command},
	{"refresh", {"refresh", nullptr}, refresh_command},
	{"monitor", {"monitor", nullptr}, monitor_command},
};

// The whole usage, on `out`: standard output when asked for, standard
// error after a mistake that names no subcommand.
void print_usage(std::FILE *out)
{
	bool first = true;
	for (const subcommand &c : subcommands) {
		print_usage_of(out, c, first);
		first = false;
	}
	std::fprintf(out, "       %s -h\n", progname);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		print_usage(stderr);
		return 1;
	}
	char *cmd = argv[1];
	if (std::strcmp(cmd, "-h") == 0 || std::strcmp(cmd, "--help") == 0) {
		print_usage(stdout);
		return std::fflush(stdout) == 0 ? 0 : 1;
	}
	for (const subcommand &c : subcommands)
		if (std::strcmp(cmd, c.name) == 0)
			return c.run(c, argc, argv);
	std::fprintf(stderr, "%s: unknown command '%s'\n", progname, printable(cmd));
	print_usage(stderr);
	return 1;
}
