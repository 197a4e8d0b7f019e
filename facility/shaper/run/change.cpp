// SPDX-License-Identifier: ISC
#include "change.h"

#include "executor.h"
#include "facts.h"
#include "flow_read.h"
#include "layout.h"
#include "side_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Whether the kernel refused a base chain hooked by device prefix: kernels
// before 6.17 know device names only.
bool prefix_refused(int err)
{
	return err == EINVAL || err == EOPNOTSUPP;
}

// What one attempt reads and plans: all that apply_plan carries out.
struct attempt {
	change_ask ask;
	change_snapshot snap;
	side_snapshot now[side_count];        // the sides read whole
	vec<limit_change> wanted[side_count]; // a replace's changes, removals and all
	flow_store flows[side_count];         // a side's flow facts, where read alone
	vec<layout_rules> rules[side_count];  // the prefix chains' rules a layout names
	plan p;
};

// Reads the side whole, for its classes to be brought whole.
int read_whole(nl_socket &nft, nl_socket &rt, side_id s, attempt &a)
{
	side_facts &sf = a.snap.sides[s];
	if (sf.state.table)
		if (const int err = read_side(nft, rt, s, sf.state.device, a.now[s]))
			return err;
	sf.whole = &a.now[s];
	sf.flows = {&a.now[s].tc, &a.now[s].carries, nullptr};
	return 0;
}

// One limit: its part of each side its direction takes, and each side the
// facts call to bring whole read whole.
int prepare_one(nl_socket &nft, nl_socket &rt, const change_request &req, devices_found &found,
		attempt &a)
{
	const limit_key &key = req.key;
	a.ask.one = {key, req.bps, !req.set};
	if (const int err = gather_facts(nft, rt, a.ask.one, found, a.snap))
		return err;
	for (const side_id s : {side_read, side_write}) {
		side_facts &sf = a.snap.sides[s];
		if (!takes_side(key.direction, s) || !sf.state.table)
			continue;
		int err = 0;
		if (sf.key.whole)
			err = read_whole(nft, rt, s, a);
		else if (!req.check && has_flow_queues(sf.state, sf.key.leaf))
			err = gather_key_flows(nft, rt, s, sf.key.leaf, sf, a.flows[s]);
		if (err != 0)
			return err;
	}
	return 0;
}

bool asks(const change_request &req, side_id s)
{
	return req.changes[s] != nullptr && req.changes[s]->size() > 0;
}

// Many limits, or none with `upkeep`: each side they change, or that a
// stopped run left rebuilding, is read whole, with the layout of shapes and
// prefix lengths its limits then call for; every side gets the upkeep a set
// gives its side.
int prepare_many(nl_socket &nft, nl_socket &rt, const change_request &req, devices_found &found,
		 attempt &a)
{
	bool sides[side_count]{};
	for (const side_id s : {side_read, side_write}) {
		sides[s] = req.kind == change_kind::upkeep || req.replace || asks(req, s);
		a.ask.sides[s].asked = sides[s];
	}
	if (const int err = gather_states(nft, rt, sides, found, a.snap))
		return err;
	for (const side_id s : {side_read, side_write}) {
		const side_state &f = a.snap.sides[s].state;
		if (!asks(req, s) && !(f.table && (req.replace || f.rebuilding != 0)))
			continue;
		if (const int err = read_whole(nft, rt, s, a))
			return err;
		const vec<limit_change> *changes = req.changes[s];
		if (req.replace) {
			if (const int err = replace_changes(a.now[s].limits, changes, a.wanted[s]))
				return err;
			changes = &a.wanted[s];
		}
		const int count = changes != nullptr ? changes->size() : 0;
		const limit_change *first = count > 0 ? changes->begin() : nullptr;
		a.ask.sides[s].changes = first;
		a.ask.sides[s].count = count;
		if (count == 0 && (!f.table || f.rebuilding == 0)) {
			// Nothing to bring whole: the side gets its upkeep alone.
			a.snap.sides[s].whole = nullptr;
			continue;
		}
		if (const int err =
			    gather_layout(nft, s, first, count, a.snap.sides[s], a.rules[s]))
			return err;
	}
	return 0;
}

// What the sides held, for a caller that asked.
bool keep_installed(const attempt &a, installed_limits *was)
{
	if (was == nullptr)
		return true;
	was->read = true;
	for (const side_id s : {side_read, side_write}) {
		was->limits[s].clear();
		was->limits[s].append(a.now[s].limits);
		was->also[s].clear();
		if (!was->also[s].append(a.now[s].also))
			return false;
		// The joint limits' prefixes, in the copy.
		for (limit_rec &l : was->limits[s])
			if (l.also_count > 0)
				l.also = was->also[s].begin() + (l.also - a.now[s].also.begin());
	}
	return !was->limits[side_read].failed() && !was->limits[side_write].failed();
}

// Reads what the request touches, then plans it.
int prepare(nl_socket &nft, nl_socket &rt, const change_request &req, devices_found &found,
	    attempt &a)
{
	a.ask.kind = req.kind;
	a.ask.check = req.check;
	int err = EINVAL;
	switch (req.kind) {
	case change_kind::one: err = prepare_one(nft, rt, req, found, a); break;
	case change_kind::many:
	case change_kind::upkeep: err = prepare_many(nft, rt, req, found, a); break;
	case change_kind::flush: err = gather_owned(nft, rt, found, a.snap); break;
	case change_kind::flows: {
		const bool sides[side_count]{};
		a.ask.memory = req.memory;
		err = gather_states(nft, rt, sides, found, a.snap);
		for (const side_id s : {side_read, side_write})
			if (err == 0)
				err = gather_flow_pass(nft, rt, s, a.snap.sides[s], a.flows[s]);
		break;
	}
	}
	return err != 0 ? err : plan_change(a.ask, a.snap, a.p);
}

} // namespace

bool want_prefix_hooks()
{
	const char *value = std::getenv("IPRATE_SHAPER_HOOKS");
	if (value != nullptr && std::strcmp(value, "prefix") == 0)
		return true;
	if (value != nullptr && std::strcmp(value, "devices") == 0)
		return false;
	return library_reads_prefix_hooks();
}

int run_change(nl_socket &nft, nl_socket &rt, const change_request &req)
{
	bool prefix_hooks = want_prefix_hooks();
	// Filled by each attempt's gathering: too big to clear for each.
	devices_found found;
	for (int attempt_no = 0; attempt_no < max_commit_attempts; ++attempt_no) {
		std::uint32_t genid = 0;
		if (const int err = nl_generation(nft, genid))
			return err;
		attempt a{};
		a.ask.prefix_hooks = prefix_hooks;
		// A dump that links or a commit of another's interrupted: what
		// was read may mix two states, so it is read again.
		if (const int err = prepare(nft, rt, req, found, a)) {
			if (err == EINTR)
				continue;
			return err;
		}
		if (!a.p.again && !keep_installed(a, req.was))
			return ENOMEM;
		if (req.check)
			return 0;
		apply_context ctx{nft, rt, a.snap, genid};
		const int err = apply_plan(ctx, a.p);
		if (err == ERESTART)
			continue;
		if (prefix_refused(err) && prefix_hooks && makes_table(a.p)) {
			prefix_hooks = false;
			continue;
		}
		if (err != 0)
			return err;
		// What the plan took back was in the way of the change asked
		// for, which is read and planned again on what it left.
		if (a.p.again)
			continue;
		if (req.memory != nullptr)
			for (const side_id s : {side_read, side_write})
				req.memory->seen[s] = std::move(a.p.remembered.seen[s]);
		if (req.done != nullptr)
			*req.done = a.p.flows_done;
		return a.p.result;
	}
	return EBUSY;
}

int change_limit(nl_socket &nft, nl_socket &rt, const limit_key &key, bool set, std::int32_t bps)
{
	change_request req{};
	req.kind = change_kind::one;
	req.key = key;
	req.set = set;
	req.bps = bps;
	return run_change(nft, rt, req);
}
