// SPDX-License-Identifier: ISC
// iprate-shaper top: each limit's traffic now, redrawn every interval,
// busiest first, or in batch mode one block of plain text per interval.
#ifndef IPRATE_ADMIN_TOP_H
#define IPRATE_ADMIN_TOP_H

#include "manage.h"

#include <cstdio>
#include <ctime>

struct top_options {
	long delay_ms; // between readings
	long count;    // blocks to show, 0 for no end
	bool batch;
	bool bits; // rates in bits per second, as iftop shows them
};

// A limit over the last interval.
struct top_row {
	const listed_limit *limit; // as read at its end
	std::uint64_t rate;        // bytes/s passed
	std::uint64_t drops;       // packets/s dropped
	std::uint64_t own_rate;    // of those, by its own queue
	std::uint64_t own_drops;   // and by its own queue and policer
};

// How a block is shown: up to `rows` rows (all of them when negative),
// `width` characters wide, rates in bits with `bits`, and with `keys` a
// line that lists the keys.
struct top_view {
	int rows;
	int width;
	bool bits;
	bool keys;
};

// The rows of `now` over `ms` milliseconds since `before` (both in key
// order, as read_limits gives them), busiest first.  A limit new since
// `before`, or one made again with counters from zero, counts what it has.
bool top_rows(const vec<listed_limit> &before, const vec<listed_limit> &now, long ms,
	      vec<top_row> &out);

// One block: a line with the time `at` and the totals, which count each
// packet once (a limit's own counts, not those of the limits nested below
// it), the column heads, then the rows.  The first lines are cut to the
// width.  A row keeps its key whole: with the keys as save writes them
// and every counter when that fits, else the keys bare (lines.h) and the
// counters that fit beside them, the last column going first; where the
// widest key alone is wider, the rows run past the width.
void print_top_block(std::FILE *out, const vec<top_row> &rows, std::time_t at,
		     const top_view &view);

// The width lines are cut to: COLUMNS when set, else the terminal's on
// standard output, else 80.
int top_width();

// Reads the limits with their counters into `out`: 0 or an errno.  `data`
// is run_top's, passed through.
using top_reader = int (*)(void *data, vec<listed_limit> &out, vec<limit_key> &also);

// Shows blocks until `count` of them, 'q' on the terminal, SIGINT or
// SIGTERM: 0, or the errno of a reading that failed.  Interactive, with a
// terminal on standard input, it redraws the screen, as many rows as fit,
// and 'h' shows or hides the keys.
int run_top(const top_options &opts, top_reader read, void *data);

#endif
