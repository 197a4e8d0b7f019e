// SPDX-License-Identifier: ISC
#include "plan.h"

#include <cerrno>

namespace {

struct builder {
	plan &p;
	bool overflow = false;

	void link(link_step *steps, int &count, link_op op, side_id s, std::uint16_t minor,
		  std::int32_t bps)
	{
		if (count == max_link_steps) {
			overflow = true;
			return;
		}
		steps[count++] = {op, s, minor, bps};
	}
	void before(link_op op, side_id s, std::uint16_t minor = 0, std::int32_t bps = 0)
	{
		link(p.before, p.before_count, op, s, minor, bps);
	}
	void after(link_op op, side_id s, std::uint16_t minor = 0, std::int32_t bps = 0)
	{
		link(p.after, p.after_count, op, s, minor, bps);
	}
	void nft(nft_op op, side_id s, std::uint64_t handle = 0, std::uint16_t minor = 0)
	{
		if (p.batch_count == max_nft_steps) {
			overflow = true;
			return;
		}
		p.batch[p.batch_count++] = {op, s, handle, minor};
	}
};

// Where a new prefix length's jump goes: before the jump of the next
// shorter prefix length in use, else before the queue rule, so that longer
// prefixes are met first and the queue rule stays last.  0 appends it.
std::uint64_t jump_position(const side_facts &f, std::uint8_t prefix, bool queue_rule_kept)
{
	for (int p = prefix - 1; p >= 0; --p)
		if (f.jump[p] != 0)
			return f.jump[p];
	return queue_rule_kept ? f.queue_rule : 0;
}

// Where a new shape's rules go in their prefix chain: before the rules of
// the next less specific shape in use.  0 appends them.
std::uint64_t shape_position(const side_facts &f, int rank)
{
	for (int r = rank + 1; r < rank_count; ++r)
		if (f.rule_count[r] > 0)
			return f.rules[r][0];
	return 0;
}

void plan_new_side(std::int32_t bps, side_id s, const side_facts &f, builder &b)
{
	// A device without a table is what a stopped run left: nothing sends
	// into it, so it is made anew.
	if (f.device != 0)
		b.before(link_op::remove_device, s);
	b.before(link_op::make_device, s);
	b.nft(nft_op::add_table, s);
	b.nft(nft_op::add_prefix, s);
	b.nft(nft_op::add_shape, s);
	b.nft(nft_op::add_limit, s, 0, f.free_minor);
	b.nft(nft_op::add_queue_rule, s);
	b.after(link_op::set_class, s, f.free_minor, bps);
}

int plan_set(const limit_key &key, std::int32_t bps, side_id s, const side_facts &f, builder &b)
{
	if (f.device_not_ifb)
		return EEXIST;
	if (!f.table) {
		if (f.free_minor == 0)
			return ENOSPC;
		plan_new_side(bps, s, f, b);
		return 0;
	}
	if (f.minor == 0 && f.free_minor == 0)
		return ENOSPC;
	// The device went, or is not the one the queue rule sends into: make
	// it, and the rule anew.  Limits other than this key's find their
	// classes gone and pass unqueued until they are set again.
	const bool new_device = f.device == 0;
	const bool fix_queue = new_device || f.queue_rule == 0 || f.queue_target != f.device;
	if (new_device)
		b.before(link_op::make_device, s);
	if (fix_queue && f.queue_rule != 0)
		b.nft(nft_op::delete_rule, s, f.queue_rule);
	if (!f.prefix_hook && f.missing != nullptr && *f.missing != nullptr)
		b.nft(nft_op::add_devices, s);
	const shape sh = shape_of(key);
	if (!f.prefix)
		b.nft(nft_op::add_prefix, s, jump_position(f, sh.prefix, !fix_queue));
	if (!f.shape)
		b.nft(nft_op::add_shape, s, f.prefix ? shape_position(f, rank_of(sh)) : 0);
	if (f.minor != 0) {
		b.before(link_op::set_class, s, f.minor, bps);
		b.nft(nft_op::delete_policer, s);
		b.nft(nft_op::add_policer, s);
	} else {
		b.nft(nft_op::add_limit, s, 0, f.free_minor);
		b.after(link_op::set_class, s, f.free_minor, bps);
	}
	if (fix_queue)
		b.nft(nft_op::add_queue_rule, s);
	return 0;
}

// ENOENT when the side holds no limit for the key.
int plan_delete(const limit_key &key, side_id s, const side_facts &f, builder &b)
{
	if (!f.table) {
		if (f.device != 0 && !f.device_not_ifb)
			b.after(link_op::remove_device, s);
		return ENOENT;
	}
	if (f.minor == 0)
		return ENOENT;
	const shape sh = shape_of(key);
	const int rank = rank_of(sh);
	int shapes_left = 0;
	for (int r = 0; r < rank_count; ++r)
		shapes_left += f.shapes[r] && r != rank ? 1 : 0;
	if (!f.others && shapes_left == 0 && f.prefixes <= 1) {
		// The side's last limit: the table goes, then the device with
		// every class on it.
		b.nft(nft_op::delete_table, s);
		if (f.device != 0)
			b.after(link_op::remove_device, s);
		return 0;
	}
	if (f.device != 0)
		b.before(link_op::remove_class, s, f.minor);
	b.nft(nft_op::delete_limit, s, 0, f.minor);
	if (f.others)
		return 0;
	for (int i = 0; i < f.rule_count[rank]; ++i)
		b.nft(nft_op::delete_prefix_rule, s, f.rules[rank][i]);
	b.nft(nft_op::delete_shape, s);
	if (shapes_left == 0) {
		b.nft(nft_op::delete_rule, s, f.jump[sh.prefix]);
		b.nft(nft_op::delete_prefix, s);
	}
	return 0;
}

} // namespace

bool takes_side(const limit_key &key, side_id s)
{
	return key.direction == LIMIT_RW ||
	       (s == side_read ? key.direction == LIMIT_READ : key.direction == LIMIT_WRITE);
}

int make_plan(const limit_key &key, bool set, std::int32_t bps,
	      const side_facts (&facts)[side_count], plan &out)
{
	out = {};
	builder b{out};
	int sides = 0;
	int missing = 0;
	for (const side_id s : {side_read, side_write}) {
		if (!takes_side(key, s))
			continue;
		++sides;
		const int err =
			set ? plan_set(key, bps, s, facts[s], b) : plan_delete(key, s, facts[s], b);
		if (err == ENOENT && !set)
			++missing;
		else if (err != 0)
			return err;
	}
	if (b.overflow)
		return E2BIG;
	// A delete is ENOENT only when no side held the limit.
	out.result = missing == sides ? ENOENT : 0;
	return 0;
}
