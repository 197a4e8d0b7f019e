// SPDX-License-Identifier: ISC
// Gathering what exists for a key, on each side its direction takes, into
// the record a plan is made from.
#ifndef IPRATE_SHAPER_FACTS_H
#define IPRATE_SHAPER_FACTS_H

#include "classes.h"
#include "links.h"
#include "netlink.h"
#include "planner.h"
#include "query.h"

// The namespace's devices as a change found them, and for each side the
// devices its hooks lack and the names they hold of devices gone, which
// side_state::missing and side_state::gone point into.
struct devices_found {
	device_table present;
	const char *missing[side_count][max_devices + 1];
	vec<gone_device> gone[side_count];
	// Each side's classes with flow queues, which side_state::flowing
	// points to.
	vec<std::uint32_t> flowing[side_count];
};

// `nft` is an nfnetlink socket, `rt` an rtnetlink one; `c` the set (at its
// rate) or delete of one key.  Lists the namespace's devices into `found`,
// then reads each side the key's direction takes into `snap`.  Returns 0
// or the errno of the first question that failed.
int gather_facts(nl_socket &nft, nl_socket &rt, const limit_change &c, devices_found &found,
		 change_snapshot &snap);

// What each side holds whatever the key (side_state), with `hooking` the
// devices its hooks lack and the names of devices gone too, once the
// namespace's devices are listed into `found`.
int gather_states(nl_socket &nft, nl_socket &rt, const bool (&hooking)[side_count],
		  devices_found &found, change_snapshot &snap);

// What a flush takes away: each side's devices, and whether its table is
// there.  Nothing the table holds is read: a table goes whole, so a flush
// needs no answer that a chain or set too big, or an earlier build's, could
// fail.
int gather_owned(nl_socket &nft, nl_socket &rt, devices_found &found, change_snapshot &snap);

// The layout of a side read whole (`sf`'s state and limits) once `changes`
// are made, into `sf.layout`: the shapes its limits use, and the rules of
// the prefix chains where a shape comes or goes, into `rules_store`, which
// the layout points into.
int gather_layout(nl_socket &nft, side_id s, const limit_change *changes, int count, side_facts &sf,
		  vec<layout_rules> &rules_store);

// Hooks that name devices cover those present when they were made: the
// devices of `present` that the side's hooks lack (those not marked
// `hooked` by side_hooks_of), bar IFB devices, whose traffic the shaper
// leaves alone, into `names`, null-terminated.  EFBIG for more devices than
// the hook chains can name.
int missing_devices(const device_table &present, const side_hooks &hooks,
		    const char *(&names)[max_devices + 1]);

#endif
