// SPDX-License-Identifier: ISC
// Diagnostics: every line the tool writes goes to standard error.
#ifndef IPRATE_REPORT_H
#define IPRATE_REPORT_H

// The last path component of the name the program was started under.
extern const char *progname; // NOLINT(bugprone-dynamic-static-initializers): a declaration

void set_progname(char *argv0);

// Replaces control characters, which could break a diagnostic's one line or
// drive the terminal showing it, with '?', in place.
char *printable(char *text);

// Writes one formatted line to standard error and returns 1, the failure
// status, so that callers can `return fail(...)`.  With a sink set, the
// line goes to the sink instead: a caller that scans many command lines
// reports each failure its own way.
[[gnu::format(printf, 1, 2)]] int fail(const char *fmt, ...);

using report_sink = void (*)(void *data, const char *line);
void set_report_sink(report_sink sink, void *data);

#endif
