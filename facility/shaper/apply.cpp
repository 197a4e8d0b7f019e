// SPDX-License-Identifier: ISC
#include "apply.h"

#include "links.h"
#include "queue.h"

#include <cerrno>

namespace {

int run_link_steps(apply_context &ctx, std::uint32_t (&device)[side_count], const link_step *steps,
		   int count)
{
	for (int i = 0; i < count; ++i) {
		const link_step &st = steps[i];
		const char *name = side_of(st.side).name;
		std::uint32_t &dev = device[st.side];
		int err = 0;
		switch (st.op) {
		case link_op::make_device: err = make_ifb(ctx.rt, name, dev); break;
		case link_op::remove_device:
			err = remove_device(ctx.rt, dev);
			dev = 0;
			break;
		case link_op::set_class: err = set_class(ctx.rt, dev, st.minor, st.bps); break;
		case link_op::remove_class: err = remove_class(ctx.rt, dev, st.minor); break;
		}
		if (err != 0)
			return err;
	}
	return 0;
}

void add_step(const apply_context &ctx, const std::uint32_t (&device)[side_count], nl_batch &batch,
	      const nft_step &st)
{
	const side_id s = st.side;
	const limit_key &key = ctx.key;
	const shape sh = shape_of(key);
	switch (st.op) {
	case nft_op::add_table:
		add_table(batch, s, ctx.prefix_hooks ? nullptr : ctx.facts[s].missing);
		break;
	case nft_op::add_devices: add_devices(batch, s, ctx.facts[s].missing); break;
	case nft_op::add_queue_rule: add_queue_rule(batch, s, device[s]); break;
	case nft_op::delete_rule: delete_rule(batch, s, side_of(s).base_chain, st.handle); break;
	case nft_op::add_prefix: add_prefix(batch, s, sh.prefix, st.handle); break;
	case nft_op::add_shape: add_shape(batch, s, sh, st.handle); break;
	case nft_op::add_limit: add_limit(batch, s, key, ctx.bps, classid(st.minor)); break;
	case nft_op::add_policer: add_policer(batch, s, key, ctx.bps); break;
	case nft_op::delete_policer: delete_policer(batch, s, key); break;
	case nft_op::delete_limit: delete_limit(batch, s, key, classid(st.minor)); break;
	case nft_op::delete_prefix_rule:
		delete_rule(batch, s, prefix_chain(sh.prefix).c_str(), st.handle);
		break;
	case nft_op::delete_shape: delete_shape(batch, s, sh); break;
	case nft_op::delete_prefix: delete_prefix(batch, s, sh.prefix); break;
	case nft_op::delete_table: delete_table(batch, s); break;
	}
}

} // namespace

bool makes_table(const plan &p)
{
	for (int i = 0; i < p.batch_count; ++i)
		if (p.batch[i].op == nft_op::add_table)
			return true;
	return false;
}

int apply_plan(apply_context &ctx, const plan &p)
{
	std::uint32_t device[side_count]{ctx.facts[side_read].device, ctx.facts[side_write].device};
	if (const int err = run_link_steps(ctx, device, p.before, p.before_count))
		return err;
	nl_batch batch{ctx.genid};
	for (int i = 0; i < p.batch_count; ++i)
		add_step(ctx, device, batch, p.batch[i]);
	if (const int err = batch.commit(ctx.nft))
		return err;
	return run_link_steps(ctx, device, p.after, p.after_count);
}
