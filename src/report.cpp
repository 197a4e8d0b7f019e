#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char *progname = "iprate";

void set_progname(const char *argv0)
{
	// An exec with an empty argument vector leaves argv[0] null.
	if (argv0 == nullptr) {
		progname = "iprate";
		return;
	}
	const char *slash = std::strrchr(argv0, '/');
	progname = slash != nullptr ? slash + 1 : argv0;
}

int fail(const char *fmt, ...)
{
	// stderr is unbuffered: one call, one write, so lines from concurrent
	// runs sharing a log do not interleave mid-line.
	va_list ap;
	va_start(ap, fmt);
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	return 1;
}
