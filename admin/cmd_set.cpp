// SPDX-License-Identifier: ISC
#include "change.h"
#include "commands.h"
#include "lines.h"
#include "manage.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace {

// What set's and delete's -h print under their usage, one option a line.
const char *const limit_options_help[]{
	"-i addr_spec: host or address, optional '/mask' (32 if not given)",
	"-p proto_spec: protocol, optional '/port'",
	"-t rw: direction, 'r', 'w' or 'rw' ('w' if not given)",
	"-b bps: bytes a second, optional K or M suffix",
};

// `set` and `delete` read their words as restore reads a line (lines.h),
// with the same messages after the subcommand's name, and make their one
// change under the lock, reported as every other subcommand's.
int one_limit(const subcommand &self, int argc, char **argv, bool set)
{
	const char *what = self.name;
	parsed_limit p{};
	char why[320];
	const int got = parse_words(argv + 2, argc - 2, set ? limit_use::set : limit_use::remove, p,
				    why, sizeof why);
	if (got == words_help) {
		print_usage_of(stdout, self, true);
		// A delete takes no rate, the last of them.
		const std::size_t lines = std::size(limit_options_help) - (set ? 0 : 1);
		for (std::size_t i = 0; i < lines; ++i)
			std::printf("\t%s\n", limit_options_help[i]);
		return finish_output();
	}
	if (got != words_limit)
		return say(what, why);
	session s;
	if (s.error() != 0)
		return report(what, s.error(), failure_of(s));
	const limit_entry &e = p.entry;
	int err = e.key.joint ? change_joint(s.nft, s.rt, e, p.also, set)
			      : change_limit(s.nft, s.rt, e.key, set, e.bps);
	if (!set && err == ENOENT)
		err = 0; // nothing to delete is what a delete wants
	return err != 0 ? report(what, err, failure_of(s)) : 0;
}

} // namespace

int set_command(const subcommand &self, int argc, char **argv)
{
	return one_limit(self, argc, argv, true);
}

int delete_command(const subcommand &self, int argc, char **argv)
{
	return one_limit(self, argc, argv, false);
}
