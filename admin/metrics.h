// SPDX-License-Identifier: ISC
// iprate-shaper metrics: every limit's counters in Prometheus' text
// exposition format, for a textfile collector to pick up.
#ifndef IPRATE_ADMIN_METRICS_H
#define IPRATE_ADMIN_METRICS_H

#include "manage.h"

#include <cstdio>

// What metrics writes: the limits with their counters, and the packets
// each side's devices (reads, writes) sent on unqueued (read_limits).
struct metrics_input {
	const vec<listed_limit> *limits;
	const std::uint64_t *unqueued;
};

// Writes the families, each with its HELP and TYPE lines, one sample per
// limit labelled with its key: address, mask, protocol and port as
// numbers (0 for any), as list -j gives them, and direction r, w or rw;
// then the unqueued packets, a sample per direction.  `what` is a
// metrics_input, for write_whole.
void print_metrics(std::FILE *out, const void *what);

#endif
