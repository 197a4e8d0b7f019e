// SPDX-License-Identifier: ISC
#include "side_read.h"

#include "layout.h"
#include "query.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// A shape's queues map as read: each entry's key and class.
struct queues_read {
	shape sh;
	side_id side;
	// Borrowed from the caller and appended to, so the entries of several shapes gather in one
	// list.
	vec<limit_rec> *limits;
};

void take_queue_entry(const void *key, std::uint32_t key_len, const void *data,
		      std::uint32_t data_len, void *arg)
{
	auto &r = *static_cast<queues_read *>(arg);
	limit_rec rec{};
	// An entry without data, with data of another size or with a key that does not decode for this
	// shape is skipped, and the dump goes on.
	if (data == nullptr || data_len != sizeof rec.leaf ||
	    !key_of_bytes(r.sh, r.side, key, key_len, rec.key))
		return;
	std::memcpy(&rec.leaf, data, sizeof rec.leaf);
	// The callback returns nothing, so a push that runs out of memory shows only in the list's
	// failed(), which the callers check after their dumps.
	r.limits->push(rec);
}

// The one reader of a shape's queues map: its limits, each with its class
// and no rate yet, after those `out` holds.
int read_queues(nl_socket &nft, side_id s, shape sh, vec<limit_rec> &out)
{
	queues_read q{sh, s, &out};
	return dump_elements(nft, s, queues_map(sh).c_str(), take_queue_entry, &q);
}

struct held_read {
	shape sh;
	vec<held_key> *held;
};

void take_held(const void *key, std::uint32_t key_len, const void * /*data*/,
	       std::uint32_t /*data_len*/, void *arg)
{
	auto &r = *static_cast<held_read *>(arg);
	held_key h{};
	if (held_from_bytes(r.sh, key, key_len, h))
		r.held->push(h);
}

void take_policer(const limit_key &key, std::int32_t bps, void *arg)
{
	// The class stays 0 here: these records only carry rates, which join_rates matches to the
	// queue entries by key.
	static_cast<vec<limit_rec> *>(arg)->push({key, bps, 0});
}

// Both object callbacks get the same `arg`, so this pairs the lists that the rates and the drop
// counts go into.
struct objects_read {
	vec<limit_rec> policers;
	vec<policed_count> policed;
};

void take_object_policer(const limit_key &key, std::int32_t bps, void *arg)
{
	static_cast<objects_read *>(arg)->policers.push({key, bps, 0});
}

void take_object_counter(const limit_key &key, std::uint64_t packets, std::uint64_t bytes,
			 void *arg)
{
	static_cast<objects_read *>(arg)->policed.push({key, packets, bytes});
}

template <typename T>
void take_fixed(const void *key, std::uint32_t len, const void * /*data*/,
		std::uint32_t /*data_len*/, void *arg)
{
	T v{};
	// A key of any other length than T is dropped instead of being copied in part.
	if (len == sizeof v) {
		std::memcpy(&v, key, sizeof v);
		static_cast<vec<T> *>(arg)->push(v);
	}
}

// A joint limit's prefixes are entries of one class: the least is the
// limit's key, the others its `also`, into `also` by the class.
bool join_prefixes(vec<limit_rec> &limits, vec<limit_key> &also)
{
	also.clear();
	auto joint_last = [](const limit_rec &a, const limit_rec &b) {
		if (a.key.joint != b.key.joint)
			return b.key.joint;
		return a.key.joint ? a.leaf < b.leaf || (a.leaf == b.leaf && a.key < b.key) : false;
	};
	// Plain limits come first, then joint ones by class and key, which puts a joint limit's
	// prefixes side by side with the least in front. Plain S and joint B and A of class 7 become
	// S, A, B: S and A are kept, B goes to `also`, and the spans are {0, 0} and {0, 1}.
	std::sort(limits.begin(), limits.end(), joint_last);
	int kept = 0;
	struct span {
		// An offset and not a pointer, because `also` may move its storage while it still grows.
		int at;
		int count;
	};
	vec<span> spans;
	for (int i = 0; i < limits.size(); ++i) {
		const limit_rec &l = limits[i];
		if (kept > 0 && l.key.joint && limits[kept - 1].key.joint &&
		    limits[kept - 1].leaf == l.leaf) {
			also.push(l.key);
			++spans[kept - 1].count;
			continue;
		}
		// Compacts in place: `kept` never passes `i`, so no record is overwritten before it was
		// read.
		limits[kept] = l;
		spans.push({also.size(), 0});
		++kept;
	}
	while (limits.size() > kept)
		limits.pop();
	if (also.failed() || spans.failed())
		return false;
	for (int i = 0; i < kept; ++i) {
		// These pointers reach into the caller's `also`, which must outlive the limits and not
		// grow after this; a copy of the limits has to aim them at its own list.
		limits[i].also = also.begin() + spans[i].at;
		limits[i].also_count = static_cast<std::uint16_t>(spans[i].count);
	}
	return true;
}

// Gives each queue entry its policer's rate.  An entry and its policer are
// made and removed in one transaction, so each has the other.
void join_rates(vec<limit_rec> &limits, vec<limit_rec> &policers)
{
	auto by_key = [](const limit_rec &a, const limit_rec &b) { return a.key < b.key; };
	std::sort(limits.begin(), limits.end(), by_key);
	std::sort(policers.begin(), policers.end(), by_key);
	const limit_rec *p = policers.begin();
	for (limit_rec &l : limits) {
		// Both lists rise by key, so one pass joins them. With limits A and C and policers A, B
		// and C, A takes the first rate, then `p` steps over B to reach C. A limit without a
		// policer gets 0.
		while (p != policers.end() && p->key < l.key)
			++p;
		l.bps = p != policers.end() && p->key == l.key ? p->bps : 0;
	}
}

} // namespace

int block_classes(nl_socket &nft, side_id s, vec<std::uint32_t> &out)
{
	out.clear();
	rank_set ranks[prefix_count];
	if (const int err = shapes_in_use(nft, s, ranks))
		return err;
	vec<limit_rec> blocks;
	for (int p = 0; p < prefix_count; ++p)
		for (int r = 0; r < rank_count; ++r)
			if ((ranks[p] >> r & 1U) != 0 &&
			    length_of_prefix(p) < family_bits(family_of_prefix(p)))
				if (const int err = read_queues(
					    nft, s, shape_of_rank(static_cast<std::uint8_t>(p), r),
					    blocks))
					return err;
	for (const limit_rec &l : blocks)
		out.push(l.leaf);
	if (blocks.failed() || out.failed())
		return ENOMEM;
	// Prefixes of a joint limit are not merged here, so one class may stand in the list more than
	// once.
	std::sort(out.begin(), out.end());
	return 0;
}

int read_tc(nl_socket &rt, side_tc *const *sides, int count, bool with_qdiscs)
{
	// The arrays below have room for side_count sides, so a larger count is refused before
	// anything is indexed.
	if (count > side_count)
		return EINVAL;
	std::uint32_t dev[side_count * queue_device_count]{};
	vec<qdisc_entry> qdiscs[side_count * queue_device_count];
	bool any = false;
	for (int i = 0; i < count; ++i) {
		side_tc &tc = *sides[i];
		for (int d = 0; d < queue_device_count; ++d) {
			tc.classes[d].clear();
			tc.qdiscs[d].clear();
			// Sides lie one after another in the flat array: with two devices a side, device 1 of
			// side 1 is slot 3. The loop that hands the qdiscs back must use the same index.
			dev[i * queue_device_count + d] = tc.device[d];
			if (tc.device[d] == 0)
				continue;
			any = true;
			if (const int err = dump_classes(rt, tc.device[d], tc.classes[d]))
				return err;
		}
	}
	if (!any || !with_qdiscs)
		return 0;
	if (const int err = dump_qdiscs(rt, dev, qdiscs, count * queue_device_count))
		return err;
	// Moved out only after the whole dump succeeded; on failure the sides keep the empty qdisc
	// lists set above.
	for (int i = 0; i < count; ++i)
		for (int d = 0; d < queue_device_count; ++d)
			sides[i]->qdiscs[d] = std::move(qdiscs[i * queue_device_count + d]);
	return 0;
}

int read_side(nl_socket &nft, nl_socket &rt, side_id s,
	      const std::uint32_t (&device)[queue_device_count], side_snapshot &out, bool sets)
{
	out.limits.clear();
	out.classes.clear();
	out.held.clear();
	out.spans.clear();
	// A reference into the snapshot, so the shapes found here stay with it for later readers.
	rank_set(&ranks)[prefix_count] = out.ranks;
	if (const int err = shapes_in_use(nft, s, ranks))
		return err;
	for (int p = 0; p < prefix_count; ++p) {
		for (int r = 0; r < rank_count; ++r) {
			if ((ranks[p] >> r & 1U) == 0)
				continue;
			held_read h{shape_of_rank(static_cast<std::uint8_t>(p), r), &out.held};
			if (const int err = read_queues(nft, s, h.sh, out.limits))
				return err;
			if (const int err = sets ? dump_elements(nft, s, held_set(h.sh).c_str(),
								 take_held, &h)
						 : 0)
				return err;
		}
	}
	// Must come before the objects are asked for and the rates joined, as both work on one record
	// per limit, a joint one under its least key.
	if (!join_prefixes(out.limits, out.also))
		return ENOMEM;
	out.policed.clear();
	objects_read objects;
	vec<limit_rec> &policers = objects.policers;
	// With the sets, only rates are wanted and go straight into `policers`; a listing takes the
	// drop counts as well, through the pair of lists.
	int err = sets ? get_objects(nft, s, out.limits, take_policer, nullptr, &policers)
		       : get_objects(nft, s, out.limits, take_object_policer, take_object_counter,
				     &objects);
	if (err == 0 && sets)
		err = dump_elements(nft, s, classes_set, take_fixed<std::uint32_t>, &out.classes);
	out.spans_stale = false;
	if (err == 0 && sets)
		err = spans_stale(nft, s, out.spans_stale);
	// A stale spans set is not read: `spans` stays empty and the flag tells why.
	if (err == 0 && sets && !out.spans_stale)
		err = dump_elements(nft, s, spans_set, take_fixed<span_count>, &out.spans);
	if (err != 0)
		return err;
	// One check for the pushes of the callbacks above, which could not report a failure
	// themselves.
	if (out.limits.failed() || policers.failed() || out.classes.failed() || out.held.failed() ||
	    out.spans.failed() || objects.policed.failed() || !out.policed.append(objects.policed))
		return ENOMEM;
	join_rates(out.limits, policers);
	// The limits' carries, which a change moves or removes with their
	// classes and the counts add to what the classes count now.
	vec<std::uint32_t> leaves;
	for (const limit_rec &l : out.limits)
		leaves.push(l.leaf);
	if (leaves.failed())
		return ENOMEM;
	if ((err = get_carries(nft, s, leaves.begin(), leaves.size(), out.carries)) != 0)
		return err;
	// read_tc takes the device ids from the side_tc itself, so they are put there before the call.
	std::copy(std::begin(device), std::end(device), out.tc.device);
	side_tc *const tc[] = {&out.tc};
	return read_tc(rt, tc, 1);
}
