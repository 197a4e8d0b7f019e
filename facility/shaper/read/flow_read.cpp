// SPDX-License-Identifier: ISC
#include "flow_read.h"

#include "query.h"
#include "side_read.h"

#include <cerrno>

namespace {

// The classes of the side's devices `wanted` names: the flow queues are
// decided, and their FIFOs sized, from the classes alone.
int read_devices(nl_socket &rt, const side_state &f, const bool (&wanted)[queue_device_count],
		 side_tc &tc)
{
	// A device left at 0 is not dumped, yet read_tc still clears its lists, so nothing from an
	// earlier read stays behind for a device that is not wanted.
	for (int d = 0; d < queue_device_count; ++d)
		tc.device[d] = wanted[d] ? f.device[d] : 0;
	side_tc *const one[] = {&tc};
	return read_tc(rt, one, 1, false);
}

} // namespace

int gather_flow_pass(nl_socket &nft, nl_socket &rt, side_id s, side_facts &sf, flow_store &out)
{
	const side_state &f = sf.state;
	// Cleared first and set only after the last read succeeds, so a side passed over or a failed
	// read leaves no pointers to half-filled stores.
	sf.flows = {};
	if (!f.table || f.rebuilding != 0 || f.flowing == nullptr)
		return 0;
	bool every[queue_device_count];
	for (bool &d : every)
		d = true;
	if (const int err = read_devices(rt, f, every, out.tc))
		return err;
	if (const int err = get_carries(nft, s, f.flowing->begin(), f.flowing->size(), out.carries))
		return err;
	vec<busy_leaf> busy;
	if (const int err = busy_leaves(f, out.tc, busy))
		return err;
	out.blocks.clear();
	if (busy.size() > 0)
		if (const int err = block_classes(nft, s, out.blocks))
			return err;
	// A null block list means the queues maps were not read, which differs from a list that was
	// read and came back empty.
	sf.flows = {&out.tc, &out.carries, busy.size() > 0 ? &out.blocks : nullptr};
	return 0;
}

int gather_key_flows(nl_socket &nft, nl_socket &rt, side_id s, std::uint32_t leaf, side_facts &sf,
		     flow_store &out)
{
	bool wanted[queue_device_count]{};
	// Only the device that holds the leaf's class is dumped; the others keep id 0.
	wanted[static_cast<int>(device_of(leaf))] = true;
	if (const int err = read_devices(rt, sf.state, wanted, out.tc))
		return err;
	if (const int err = get_carries(nft, s, &leaf, 1, out.carries))
		return err;
	sf.flows = {&out.tc, &out.carries, nullptr};
	return 0;
}
