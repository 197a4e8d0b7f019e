// SPDX-License-Identifier: ISC
#include "executor.h"

#include "layout.h"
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
		const side_state &f = ctx.snap.sides[st.side].state;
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
		}
		if (err != 0)
			return err;
	}
	return 0;
}

void add_step(const apply_context &ctx, const plan &p, const ifindexes &device, nl_batch &batch,
	      const nft_step &st)
{
	const side_id s = st.side;
	const shape sh = shape_of_rank(st.prefix, st.rank);
	switch (st.op) {
	case nft_op::add_table:
		add_table(batch, s, p.prefix_hooks ? nullptr : ctx.snap.sides[s].state.missing);
		break;
	case nft_op::drop_devices:
		drop_devices(batch, s, ctx.snap.sides[s].state.gone->begin(),
			     ctx.snap.sides[s].state.gone->size());
		break;
	case nft_op::add_devices:
		add_devices(batch, s, ctx.snap.sides[s].state.hooks,
			    ctx.snap.sides[s].state.missing);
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
	case nft_op::delete_prefix_rule:
		delete_rule(batch, s, prefix_chain(sh.prefix).c_str(), st.handle);
		break;
	case nft_op::delete_shape: delete_shape(batch, s, sh); break;
	case nft_op::delete_prefix: delete_prefix(batch, s, sh.prefix); break;
	case nft_op::delete_table: delete_table(batch, s); break;
	case nft_op::renew_ip_rules: renew_ip_rules(batch, s, st.handle); break;
	case nft_op::renew_jump: renew_jump(batch, s, sh.prefix, st.handle); break;
	}
}

// The first transaction of a change that makes classes on sides with a
// table: the marks its plan puts alone.  `any`: whether it marked a side.
int mark_rebuilding(const apply_context &ctx, const plan &p, bool &any)
{
	nl_batch batch{ctx.genid};
	any = false;
	for (const side_id s : {side_read, side_write}) {
		if (p.order[s].mark_alone)
			add_rebuilding_mark(batch, s);
		any = any || p.order[s].mark_alone;
	}
	return any ? batch.commit(ctx.nft) : 0;
}

// Takes a side's mark away.  The plan names a mark that was there before
// it; the handle of one it put only the kernel knows once the mark's
// transaction is committed, so that alone is read back here.
int unmark(nl_socket &nft, side_id s, std::uint64_t handle)
{
	if (handle == 0) {
		base_rules rules{};
		if (const int err = main_chain_rules(nft, s, rules))
			return err;
		handle = rules.rebuilding;
	}
	if (handle == 0)
		return 0;
	// Whatever else changed meanwhile, the classes are whole: a mark
	// already gone is as good as taken away.
	nl_batch batch{0};
	delete_rule(batch, s, side_of(s).main_chain, handle);
	const int err = batch.commit(nft);
	return err == ENOENT ? 0 : err;
}

// The generation after one commit of ours; 0 would ask for no check.
std::uint32_t next_generation(std::uint32_t genid)
{
	return genid == UINT32_MAX ? 1 : genid + 1;
}

// A change refused before its table's: the new classes go, and the marks
// it put alone, so that the side is as it was.  What fails here is left to
// the next run, which the mark sends to bring the side whole.
void undo_classes(apply_context &ctx, const plan &p, const ifindexes &device)
{
	for (const side_id s : {side_read, side_write}) {
		const side_order &o = p.order[s];
		if (!o.undo_on_refusal)
			continue;
		if (undo_link_changes(ctx.rt, device[s], p.sides[s].before_table) == 0 &&
		    o.mark_alone)
			unmark(ctx.nft, s, 0);
	}
}

// The nf_tables batch: the sides' elements that go, the structure that
// comes, each side's entries and elements, with the marks the plan puts
// there, then the structure that goes.
int commit_table(apply_context &ctx, const plan &p, const ifindexes &device, std::uint32_t genid)
{
	nl_batch batch{genid};
	for (const side_id s : {side_read, side_write})
		remove_side_elements(batch, s, p.sides[s]);
	for (int i = 0; i < p.late_from; ++i)
		add_step(ctx, p, device, batch, p.batch[i]);
	for (const side_id s : {side_read, side_write}) {
		add_side_elements(batch, s, p.sides[s]);
		if (p.order[s].mark_in_batch)
			add_rebuilding_mark(batch, s);
	}
	for (int i = p.late_from; i < p.batch.size(); ++i)
		add_step(ctx, p, device, batch, p.batch[i]);
	return batch.commit(ctx.nft);
}

// The classes each side changes before its table.
int change_classes_first(apply_context &ctx, const plan &p, const ifindexes &device)
{
	if (const int err =
		    apply_link_changes(ctx.rt, device[side_read], p.sides[side_read].before_table))
		return err;
	return apply_link_changes(ctx.rt, device[side_write], p.sides[side_write].before_table);
}

// The classes each side changes after its table, and its mark taken away.
int change_classes_after(apply_context &ctx, const plan &p, const ifindexes &device)
{
	for (const side_id s : {side_read, side_write}) {
		const side_changes &c = p.sides[s];
		const side_order &o = p.order[s];
		if (const int err = apply_link_changes(ctx.rt, device[s], c.after_table))
			return err;
		if (o.unmark)
			if (const int err = unmark(ctx.nft, s, o.mark))
				return err;
	}
	return 0;
}

} // namespace

int apply_plan(apply_context &ctx, const plan &p)
{
	ifindexes device{};
	for (const side_id s : {side_read, side_write})
		for (int d = 0; d < queue_device_count; ++d)
			device[s][d] = ctx.snap.sides[s].state.device[d];
	if (const int err = run_link_steps(ctx, device, p.before, p.before_count))
		return err;
	bool marked = false;
	if (const int err = mark_rebuilding(ctx, p, marked))
		return err;
	int err = change_classes_first(ctx, p, device);
	if (err == 0)
		err = commit_table(ctx, p, device, marked ? next_generation(ctx.genid) : ctx.genid);
	if (err != 0) {
		undo_classes(ctx, p, device);
		return err;
	}
	if ((err = change_classes_after(ctx, p, device)) != 0)
		return err;
	return run_link_steps(ctx, device, p.after, p.after_count);
}
