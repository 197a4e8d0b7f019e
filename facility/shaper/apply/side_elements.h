// SPDX-License-Identifier: ISC
// Carrying out the table's part of a side's changes (classes.h): its
// limits' own entries, the elements of its classes, held and spans sets,
// and its queue entries, in the change's nf_tables batch.
#ifndef IPRATE_SHAPER_SIDE_ELEMENTS_H
#define IPRATE_SHAPER_SIDE_ELEMENTS_H

#include "classes.h"
#include "netlink.h"

// The table's part, in two: the elements to go, before the plan's
// structure (which may remove the sets they were in), and the limits' own
// entries and objects, the elements and queue entries to come, after the
// structure that comes (which may make the sets).
void remove_side_elements(nl_batch &batch, side_id s, const side_changes &c);
void add_side_elements(nl_batch &batch, side_id s, const side_changes &c);

#endif
