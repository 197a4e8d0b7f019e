// SPDX-License-Identifier: ISC
// Carrying out the table's part of a whole side's changes (reconcile.h):
// the elements of its classes, held and spans sets, and its queue entries,
// in the change's nf_tables batch.
#ifndef IPRATE_SHAPER_SIDE_ELEMENTS_H
#define IPRATE_SHAPER_SIDE_ELEMENTS_H

#include "netlink.h"
#include "reconcile.h"

// The table's part, in two: the elements to go, before the request's own
// steps (which may remove the sets they were in), and the elements and
// queue entries to come, after them (which may make the sets).  The
// limits' own entries and objects, their classes' elements among them, are
// the request's.
void remove_side_elements(nl_batch &batch, side_id s, const side_changes &c);
void add_side_elements(nl_batch &batch, side_id s, const side_changes &c);

#endif
