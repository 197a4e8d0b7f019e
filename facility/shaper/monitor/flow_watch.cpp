// SPDX-License-Identifier: ISC
#include "flow_watch.h"

#include "change.h"

// Wraps the pass in one change request for run_change, resetting `done` first so nothing of an
// earlier pass remains.
int tend_flows(nl_socket &nft, nl_socket &rt, flow_memory &memory, flow_pass &done)
{
	done = {};
	change_request req{};
	req.kind = change_kind::flows;
	req.memory = &memory;
	req.done = &done;
	return run_change(nft, rt, req);
}
