// SPDX-License-Identifier: ISC
#include "commands.h"
#include "files.h"
#include "metrics.h"
#include "top.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Readings of the limits with their counters, and whether the last one
// failed at the lock, for its report.
struct counted_reading {
	failure last;              // of the lock alone: the session is gone
	std::uint64_t unqueued[2]; // by side, as read_limits gives it
};

// One reading, under the lock for its length only, so that a long watch
// holds up no change.
int read_counted(void *data, vec<listed_limit> &out, vec<limit_key> &also)
{
	counted_reading &r = *static_cast<counted_reading *>(data);
	session s{lock_use::read};
	r.last = failure_of(s);
	r.last.s = nullptr;
	if (s.error() != 0)
		return s.error();
	out.clear();
	return read_limits(s.nft, s.rt, true, out, also, r.unqueued);
}

// A number in full, within [least, most]; false for anything else.
bool number_in(const char *text, double least, double most, double &out)
{
	char *end = nullptr;
	errno = 0;
	out = std::strtod(text, &end);
	return errno == 0 && end != text && *end == '\0' && out >= least && out <= most;
}

} // namespace

int top_command(const subcommand &self, int argc, char **argv)
{
	top_options opts{1000, 0, false, false};
	for (int i = 2; i < argc; ++i) {
		double v = 0;
		if (std::strcmp(argv[i], "-b") == 0) {
			opts.batch = true;
		} else if (std::strcmp(argv[i], "--bits") == 0) {
			opts.bits = true;
		} else if (i + 1 == argc &&
			   (std::strcmp(argv[i], "-d") == 0 || std::strcmp(argv[i], "-n") == 0)) {
			return usage_error(self, "option %s needs a value", argv[i]);
		} else if (std::strcmp(argv[i], "-d") == 0) {
			if (!number_in(argv[++i], 0.1, 86400, v)) {
				std::fprintf(stderr,
					     "%s: top: -d takes seconds from 0.1 to 86400\n",
					     progname);
				return 1;
			}
			opts.delay_ms = std::lround(v * 1000);
		} else if (std::strcmp(argv[i], "-n") == 0) {
			if (!number_in(argv[++i], 1, 1e9, v) || v != std::floor(v)) {
				std::fprintf(stderr, "%s: top: -n takes a count from 1\n",
					     progname);
				return 1;
			}
			opts.count = static_cast<long>(v);
		} else {
			return unexpected(self, argv[i]);
		}
	}
	counted_reading r;
	const int err = run_top(opts, read_counted, &r);
	return err != 0 ? report("top", err, r.last) : 0;
}

int metrics_command(const subcommand &self, int argc, char **argv)
{
	const char *path = nullptr;
	for (int i = 2; i < argc; ++i) {
		if (std::strcmp(argv[i], "-o") != 0 || path != nullptr)
			return unexpected(self, argv[i]);
		if (i + 1 == argc)
			return usage_error(self, "option -o needs a value");
		path = argv[++i];
	}
	vec<listed_limit> limits;
	vec<limit_key> also;
	counted_reading r;
	if (const int err = read_counted(&r, limits, also))
		return report("metrics", err, r.last);
	const metrics_input in{&limits, r.unqueued};
	if (path != nullptr) {
		const file_fault f = write_whole(path, 0644, print_metrics, &in);
		if (f.err == 0)
			return 0;
		char what[4200];
		std::snprintf(what, sizeof what, "%s: not written", path);
		return say(what, f.cause());
	}
	print_metrics(stdout, &in);
	return finish_output();
}
