// SPDX-License-Identifier: ISC
// iprate-shaper metrics: every limit's counters in Prometheus' text
// exposition format, for a textfile collector to pick up.
#ifndef IPRATE_ADMIN_METRICS_H
#define IPRATE_ADMIN_METRICS_H

#include "manage.h"

#include <cstdio>

// Writes the families, each with its HELP and TYPE lines, one sample per
// limit labelled with its key: address, mask, protocol and port as
// numbers (0 for any), as list -j gives them, and direction r, w or rw.
void print_metrics(std::FILE *out, const vec<listed_limit> &limits);

#endif
