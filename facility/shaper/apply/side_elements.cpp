// SPDX-License-Identifier: ISC
#include "side_elements.h"

#include "layout.h"

#include <algorithm>
#include <cstring>

namespace {

// Held elements sorted by their set go to the kernel a set at a time,
// added or (without `add`) deleted.
void put_held(nl_batch &batch, side_id s, const vec<held_key> &held, bool add)
{
	vec<std::uint8_t> keys;
	// Each pass takes one run of neighbours with the same prefix and rank, so runs of 24/1, 24/1
	// and 16/0 make two calls, with counts 2 and 1. The inner loop takes at least the element at
	// `first`, so the outer one moves on.
	for (int first = 0; first < held.size();) {
		const held_key &h = held[first];
		int last = first;
		keys.clear();
		while (last < held.size() && held[last].prefix == h.prefix &&
		       held[last].rank == h.rank) {
			// Packed end to end at the first key's length, so all keys of one set must have that
			// length.
			keys.append(held[last].bytes.data(), held[last].bytes.data() + h.len);
			++last;
		}
		// One check after the run covers its appends, before `keys` is read.
		if (keys.failed()) {
			batch.fail();
			return;
		}
		const name set = held_set(shape_of_rank(h.prefix, h.rank));
		if (add)
			add_elements(batch, s, set.c_str(), keys.begin(), h.len, last - first);
		else
			delete_elements(batch, s, set.c_str(), keys.begin(), h.len, last - first);
		first = last;
	}
}

} // namespace

// Must run before add_side_elements in the same batch, since names and elements dropped here may
// come again there.
void remove_side_elements(nl_batch &batch, side_id s, const side_changes &c)
{
	// Carries that go before those put, which may take their names.
	for (const carry_change &k : c.carries)
		if (k.was != 0)
			delete_carry(batch, s, k.was);
	for (const flow_queues &f : c.flows_del)
		put_flows(batch, s, f, false);
	delete_elements(batch, s, classes_set, c.classes_del.begin(), sizeof(std::uint32_t),
			c.classes_del.size());
	put_held(batch, s, c.held_del, false);
	delete_spans(batch, s, c.spans_del.begin(), c.spans_del.size());
	// The set is deleted whole and made again empty, so what it is to hold afterwards has to come
	// in `spans_add`.
	if (c.remake_spans)
		remake_spans(batch, s);
}

void add_side_elements(nl_batch &batch, side_id s, const side_changes &c)
{
	for (const entry_change &e : c.entries) {
		// Entries share one array of prefixes, each with its own slice. A rejoin has its `gone`
		// keys right behind: at 5 with 2 prefixes and 3 gone, `also` covers 5 and 6, the gone ones
		// 7 to 9.
		const limit_key *also = c.prefixes.begin() + e.prefixes_at;
		switch (e.op) {
		case entry_op::add:
			add_limit(batch, s, e.key, e.bps, e.id, also, e.prefixes);
			break;
		case entry_op::remove: delete_limit(batch, s, e.key, e.id, also, e.prefixes); break;
		case entry_op::repolice:
			// The old policer goes first, because the new limit object takes the same name and is
			// made with NLM_F_EXCL.
			delete_policer(batch, s, e.key, also, e.prefixes);
			add_policer(batch, s, e.key, e.bps, also, e.prefixes);
			break;
		case entry_op::rejoin:
			rejoin_limit(batch, s, e.key, e.id, also, e.prefixes, also + e.prefixes,
				     e.gone);
			break;
		}
	}
	for (const requeue &r : c.requeues)
		requeue_limit(batch, s, r.key, r.id, c.prefixes.begin() + r.prefixes_at,
			      r.prefixes);
	add_elements(batch, s, classes_set, c.classes_add.begin(), sizeof(std::uint32_t),
		     c.classes_add.size());
	put_held(batch, s, c.held_add, true);
	add_spans(batch, s, c.spans_add.begin(), c.spans_add.size());
	for (const flow_queues &f : c.flows_add)
		put_flows(batch, s, f, true);
	// A change with both `was` and `now.leaf` moves a carry: its old name went in
	// remove_side_elements. A leaf of 0 means there is none to put.
	for (const carry_change &k : c.carries)
		if (k.now.leaf != 0)
			add_carry(batch, s, k.now.leaf, k.now.bytes, k.now.packets, k.now.drops);
}
