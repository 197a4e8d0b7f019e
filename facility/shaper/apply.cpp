// SPDX-License-Identifier: ISC
#include "apply.h"

#include "links.h"
#include "query.h"
#include "queue.h"
#include "side_elements.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// Each side's devices, by ifindex; 0 for one not there.
using ifindexes = std::uint32_t[side_count][queue_device_count];

int run_link_steps(apply_context &ctx, ifindexes &device, const link_step *steps, int count)
{
	for (int i = 0; i < count; ++i) {
		const link_step &st = steps[i];
		const side_state &f = ctx.state[st.side];
		std::uint32_t &dev = device[st.side][static_cast<int>(st.device)];
		int err = 0;
		switch (st.op) {
		case link_op::make_device:
			err = make_ifb(ctx.rt, device_name(st.side, st.device), st.device,
				       f.want_mtu, dev);
			break;
		case link_op::remove_device:
			err = remove_device(ctx.rt, dev);
			dev = 0;
			break;
		case link_op::set_frame_size: err = set_frame_size(ctx.rt, dev, f.want_mtu); break;
		case link_op::set_class: {
			link_change queue[2];
			flat_queue(st.id, st.bps, queue);
			err = apply_link_changes(ctx.rt, device[st.side], queue, 2);
			break;
		}
		case link_op::remove_class: {
			const link_change gone{link_change_op::remove_class, st.id, 0, {}, {}};
			err = apply_link_changes(ctx.rt, device[st.side], &gone, 1);
			break;
		}
		}
		if (err != 0)
			return err;
	}
	return 0;
}

void add_step(const apply_context &ctx, const ifindexes &device, nl_batch &batch,
	      const nft_step &st)
{
	const side_id s = st.side;
	const limit_key &key = ctx.key;
	const shape sh = shape_of_rank(st.prefix, st.rank);
	switch (st.op) {
	case nft_op::add_table:
		add_table(batch, s, ctx.prefix_hooks ? nullptr : ctx.state[s].missing);
		break;
	case nft_op::drop_devices:
		drop_devices(batch, s, ctx.state[s].gone->begin(), ctx.state[s].gone->size());
		break;
	case nft_op::add_devices:
		add_devices(batch, s, ctx.state[s].hooks, ctx.state[s].missing);
		break;
	case nft_op::add_queue_rule: add_queue_rule(batch, s); break;
	case nft_op::map_device:
		map_device(batch, s, static_cast<queue_device>(st.id), device[s][st.id], true);
		break;
	case nft_op::unmap_device:
		map_device(batch, s, static_cast<queue_device>(st.id), 0, false);
		break;
	case nft_op::delete_rule: delete_rule(batch, s, side_of(s).main_chain, st.handle); break;
	case nft_op::add_prefix: add_prefix(batch, s, sh.prefix, st.handle); break;
	case nft_op::add_shape: add_shape(batch, s, sh, st.handle); break;
	case nft_op::add_limit: add_limit(batch, s, key, ctx.bps, st.id); break;
	case nft_op::count_in: count_spans(batch, s, key, ctx.facts[s].span_counts, 1); break;
	case nft_op::count_out: count_spans(batch, s, key, ctx.facts[s].span_counts, -1); break;
	case nft_op::add_policer: add_policer(batch, s, key, ctx.bps); break;
	case nft_op::delete_policer: delete_policer(batch, s, key); break;
	case nft_op::delete_limit: delete_limit(batch, s, key, st.id); break;
	case nft_op::delete_prefix_rule:
		delete_rule(batch, s, prefix_chain(sh.prefix).c_str(), st.handle);
		break;
	case nft_op::delete_shape: delete_shape(batch, s, sh); break;
	case nft_op::delete_prefix: delete_prefix(batch, s, sh.prefix); break;
	case nft_op::delete_table: delete_table(batch, s); break;
	}
}

// Each limit's own entries and policer: a new limit's, with the class the
// side's plan gave it; a removed one's gone; a new rate's policer anew.
void add_limit_steps(nl_batch &batch, side_id s, const side_limits &l, const side_changes &c)
{
	// Compares keys alone, so the search record can leave its other fields 0. `was` must be in key
	// order for the search to hold.
	auto by_key = [](const limit_rec &a, const limit_rec &b) { return a.key < b.key; };
	for (int i = 0; i < l.count; ++i) {
		const limit_change &ch = l.changes[i];
		const limit_rec want{ch.key, 0, 0};
		const limit_rec *it = std::lower_bound(l.was->begin(), l.was->end(), want, by_key);
		// lower_bound gives the first limit not below the key, which may be another one or the
		// end, hence the second look.
		const limit_rec *old = it != l.was->end() && it->key == ch.key ? it : nullptr;
		// Removing a limit the side does not hold queues nothing.
		if (ch.remove) {
			if (old != nullptr)
				delete_limit(batch, s, ch.key, old->leaf);
		} else if (old == nullptr) {
			// `leaves` runs parallel to `changes`: entry i is the class planned for change i.
			add_limit(batch, s, ch.key, ch.bps, c.leaves[i]);
		} else if (old->bps != ch.bps) {
			// Only the policer is replaced here; the limit's entries stay. A limit asked for at
			// the rate it already has queues nothing.
			delete_policer(batch, s, ch.key);
			add_policer(batch, s, ch.key, ch.bps);
		}
	}
}

// The sides whose classes are brought whole, but for one whose table goes:
// its classes go with its devices.
const side_changes *rebuilt(const apply_context &ctx, const plan &p, side_id s)
{
	return deletes_table(p, s) ? nullptr : ctx.rebuild[s];
}

// Whether a side's new classes are made before its table changes: so
// they are where it has a table already, which the mark then covers.
bool classes_first(const apply_context &ctx, side_id s, const side_changes &c)
{
	return ctx.state[s].table && c.before_table.size() > 0;
}

// The first transaction of a change that makes classes on sides with a
// table: it only marks them rebuilding, so that a run stopped while the
// classes are made leaves them to the next.  `marked`: the sides it marked.
int mark_rebuilding(const apply_context &ctx, const plan &p, bool (&marked)[side_count])
{
	nl_batch batch{ctx.genid};
	bool any = false;
	for (const side_id s : {side_read, side_write}) {
		const side_changes *c = rebuilt(ctx, p, s);
		marked[s] =
			c != nullptr && classes_first(ctx, s, *c) && ctx.state[s].rebuilding == 0;
		if (marked[s])
			add_rebuilding_mark(batch, s);
		any = any || marked[s];
	}
	return any ? batch.commit(ctx.nft) : 0;
}

// The generation after one commit of ours; 0 would ask for no check.
std::uint32_t next_generation(std::uint32_t genid)
{
	return genid == UINT32_MAX ? 1 : genid + 1;
}

// A change refused before its table's: the new classes go, and the marks
// it left, so that the side is as it was.  What fails here is left to the
// next run, which the mark sends to bring the side whole.
void undo_classes(apply_context &ctx, const plan &p, const ifindexes &device,
		  const bool (&marked)[side_count])
{
	for (const side_id s : {side_read, side_write}) {
		const side_changes *c = rebuilt(ctx, p, s);
		if (c == nullptr || !classes_first(ctx, s, *c))
			continue;
		if (undo_link_changes(ctx.rt, device[s], c->before_table) == 0 && marked[s])
			clear_rebuilding_mark(ctx.nft, s);
	}
}

// The nf_tables batch: the sides' elements that go, the plan's steps, each
// rebuilt side's limits and elements, and the mark on a side not marked yet.
int commit_table(apply_context &ctx, const plan &p, const ifindexes &device, std::uint32_t genid)
{
	nl_batch batch{genid};
	for (const side_id s : {side_read, side_write})
		if (const side_changes *c = rebuilt(ctx, p, s))
			remove_side_elements(batch, s, *c);
	for (int i = 0; i < p.late_from; ++i)
		add_step(ctx, device, batch, p.batch[i]);
	for (const side_id s : {side_read, side_write}) {
		if (const side_changes *c = rebuilt(ctx, p, s)) {
			if (ctx.limits[s] != nullptr)
				add_limit_steps(batch, s, *ctx.limits[s], *c);
			add_side_elements(batch, s, *c);
			if (ctx.state[s].rebuilding == 0 && !classes_first(ctx, s, *c))
				add_rebuilding_mark(batch, s);
		}
	}
	for (int i = p.late_from; i < p.batch_count; ++i)
		add_step(ctx, device, batch, p.batch[i]);
	return batch.commit(ctx.nft);
}

// The new classes of the sides that have a table, once they are marked.
int make_classes_first(apply_context &ctx, const plan &p, const ifindexes &device)
{
	for (const side_id s : {side_read, side_write}) {
		const side_changes *c = rebuilt(ctx, p, s);
		if (c != nullptr && classes_first(ctx, s, *c))
			if (const int err = apply_link_changes(ctx.rt, device[s], c->before_table))
				return err;
	}
	return 0;
}

} // namespace

bool makes_table(const plan &p)
{
	for (int i = 0; i < p.batch_count; ++i)
		if (p.batch[i].op == nft_op::add_table)
			return true;
	return false;
}

int clear_rebuilding_mark(nl_socket &nft, side_id s)
{
	base_rules rules{};
	if (const int err = main_chain_rules(nft, s, rules))
		return err;
	// A handle of 0 means there is no mark, so there is nothing to commit.
	if (rules.rebuilding == 0)
		return 0;
	// Whatever else changed meanwhile, the classes are whole.
	nl_batch batch{0};
	delete_rule(batch, s, side_of(s).main_chain, rules.rebuilding);
	return batch.commit(nft);
}

int apply_plan(apply_context &ctx, const plan &p)
{
	ifindexes device{};
	for (const side_id s : {side_read, side_write})
		for (int d = 0; d < queue_device_count; ++d)
			device[s][d] = ctx.state[s].device[d];
	if (const int err = run_link_steps(ctx, device, p.before, p.before_count))
		return err;
	bool marked[side_count]{};
	if (const int err = mark_rebuilding(ctx, p, marked))
		return err;
	int err = make_classes_first(ctx, p, device);
	const bool any = marked[side_read] || marked[side_write];
	if (err == 0)
		err = commit_table(ctx, p, device, any ? next_generation(ctx.genid) : ctx.genid);
	if (err != 0) {
		undo_classes(ctx, p, device, marked);
		return err;
	}
	if ((err = run_link_steps(ctx, device, p.after, p.after_count)) != 0)
		return err;
	for (const side_id s : {side_read, side_write}) {
		if (const side_changes *c = rebuilt(ctx, p, s)) {
			if (!classes_first(ctx, s, *c))
				if ((err = apply_link_changes(ctx.rt, device[s],
							      c->before_table)) != 0)
					return err;
			if ((err = apply_link_changes(ctx.rt, device[s], c->after_table)) != 0)
				return err;
			if ((err = clear_rebuilding_mark(ctx.nft, s)) != 0)
				return err;
		}
	}
	return 0;
}
