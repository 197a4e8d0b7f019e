// SPDX-License-Identifier: ISC
// The run sequence after a successful scan.
#ifndef IPRATE_RUN_H
#define IPRATE_RUN_H

#include "options.h"

// Checks the option state, opens the control descriptor and makes at most
// one request.  Reports any failure and returns the exit status, 0 or 1.
int apply_options(const limit_options &opts);

#endif
