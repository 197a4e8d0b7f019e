// SPDX-License-Identifier: ISC
// The monitor's pass over the flow queues (queue.h): a limit whose FIFO
// holds a standing queue gets them, up to `flow_budget` limits a side, and
// a limit whose flow queues sent nothing for a while gives them back.  The
// pass is a change like any other (change.h): read, planned by the one
// planner (choose_flows, plan_flows in planner.h), carried out, under the
// lock the caller holds.
#ifndef IPRATE_SHAPER_FLOW_WATCH_H
#define IPRATE_SHAPER_FLOW_WATCH_H

#include "netlink.h"
#include "planner.h"

// One pass over both sides, remembering in `memory` what the next needs.
// A side that a stopped run left rebuilding is left alone: the next change
// brings it whole.  0, or the errno of the first reading or change that
// failed.
int tend_flows(nl_socket &nft, nl_socket &rt, flow_memory &memory, flow_pass &done);

#endif
