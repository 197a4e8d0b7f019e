// SPDX-License-Identifier: ISC
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char *progname = "iprate";

namespace {
report_sink sink_now = nullptr;
void *sink_data = nullptr;
} // namespace

void set_report_sink(report_sink sink, void *data)
{
	sink_now = sink;
	sink_data = data;
}

void set_progname(char *argv0)
{
	// An exec with an empty argument vector leaves argv[0] null.
	if (argv0 == nullptr) {
		progname = "iprate";
		return;
	}
	char *slash = std::strrchr(argv0, '/');
	progname = printable(slash != nullptr ? slash + 1 : argv0);
}

char *printable(char *text)
{
	for (char *p = text; *p != '\0'; ++p)
		if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
			*p = '?';
	return text;
}

int fail(const char *fmt, ...)
{
	// stderr is unbuffered: one call, one write, so lines from concurrent
	// runs sharing a log do not interleave mid-line.
	va_list ap;
	va_start(ap, fmt);
	if (sink_now != nullptr) {
		char line[512];
		std::vsnprintf(line, sizeof line, fmt, ap);
		sink_now(sink_data, line);
	} else {
		std::vfprintf(stderr, fmt, ap);
	}
	va_end(ap);
	return 1;
}
