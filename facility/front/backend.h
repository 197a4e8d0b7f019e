// SPDX-License-Identifier: ISC
// What a stand-in for the kernel's limit facility plugs into the shared
// front.  The front interposes ioctl, hands every limit request made on a
// socket to backend_receive, refuses bad records with EINVAL, and passes the
// rest on as a key.  Each function returns 0 or the errno to fail the
// request with; none prints.
#ifndef IPRATE_FRONT_BACKEND_H
#define IPRATE_FRONT_BACKEND_H

#include "limit/ip_limit.h"
#include "request.h"

#include <cstdint>

// Sees every request, before it is checked; a nonzero result fails it.
int backend_receive(unsigned long request, const ip_limit &rec);

// Adds the limit, or replaces its rate.
int backend_set(const limit_key &key, std::int32_t bps);

// Removes the limit; ENOENT when there is none.
int backend_delete(const limit_key &key);

#endif
