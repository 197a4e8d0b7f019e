// SPDX-License-Identifier: ISC
// Gathering what exists for a key, on each side its direction takes, into
// the record a plan is made from.
#ifndef IPRATE_SHAPER_FACTS_H
#define IPRATE_SHAPER_FACTS_H

#include "links.h"
#include "netlink.h"
#include "plan.h"
#include "query.h"

// `nft` is an nfnetlink socket, `rt` an rtnetlink one; `bps` is the rate a
// set asks for.  Returns 0 or the errno of the first question that
// failed.
int gather_facts(nl_socket &nft, nl_socket &rt, const limit_key &key, bool set, std::int32_t bps,
		 side_facts (&facts)[side_count]);

// A hook that names devices covers those present when it was made: the
// devices of `present` that `hooked` lacks, bar IFB devices, whose traffic
// the shaper leaves alone, into `names`, null-terminated.  EFBIG for more
// devices than a hook takes, as the kernel would fail them.
int missing_devices(const device_table &present, const hooked_devices &hooked,
		    const char *(&names)[max_devices + 1]);

#endif
