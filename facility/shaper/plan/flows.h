// SPDX-License-Identifier: ISC
// Planning flow queues (queue.h) onto a limit's leaf class, and taking them
// back, so that every packet the limit matches is held by it at each step.
//
// Given: the class gets its filter to one child first, which does nothing
// while it is a leaf; then its children, that one first: as the first
// child makes the class a parent, HTB drops what its FIFO held and the
// filter sends the limit's packets to that child; then the table names the
// children in the class's flows chain, and each new flow goes to the next.
//
// Taken back: the table stops naming the children, so the filter sends
// every packet to the one child; the others go, then that one, which makes
// the class a leaf again; then it gets its FIFO back.  What the children
// dropped goes into the parent's carry (snapshot.h) in the table's
// transaction, before they go; what they sent the parent counted too.
// The filter child is the children's highest minor, made first and
// removed last, so that taking away in any order that undoes the making,
// or by rising minor as a side brought whole removes classes no table
// names, keeps it till last.
//
// Each child's FIFO, and the one the leaf gets back, is the leaf's as the
// planner sizes it (leaf_params_of for the least ceiling of the limits
// that hold it), worked out from the classes as read.
//
// The monitor's pass (choose_flows) and a change in the way of flow queues
// (plan_change) make the asks; both plan from the side's flow facts,
// read for the attempt.
//
// A side already marked rebuilding keeps its mark; else a giving is marked
// before its classes are made and a taking back in its table's transaction,
// so that a run stopped on the way leaves the side to be brought whole.
#ifndef IPRATE_SHAPER_FLOWS_PLAN_H
#define IPRATE_SHAPER_FLOWS_PLAN_H

#include "planner.h"

// plan_flows, which plans each ask, and choose_flows, the monitor's
// choice of asks, are declared with the planner (planner.h), whose steps
// they are.

#endif
