// SPDX-License-Identifier: ISC
#include "snapshot.h"

#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>

// The binary search relies on `rules` standing by rising prefix. With records for 16 and 24, a
// look for 20 stops at 24, and the comparison at the end turns that into null.
const layout_rules *rules_of(const side_layout &l, int prefix)
{
	const layout_rules *end = l.rules + l.rules_count;
	const layout_rules *it = std::lower_bound(
		l.rules, end, prefix, [](const layout_rules &r, int p) { return r.prefix < p; });
	return it != end && it->prefix == prefix ? it : nullptr;
}

// False also where `flowing` was not read, so the answer alone does not tell the two apart.
bool has_flow_queues(const side_state &f, std::uint32_t id)
{
	return f.flowing != nullptr &&
	       std::find(f.flowing->begin(), f.flowing->end(), id) != f.flowing->end();
}

int busy_leaves(const side_state &f, const side_tc &tc, vec<busy_leaf> &out)
{
	out.clear();
	for (int d = 0; d < queue_device_count; ++d) {
		const vec<class_entry> &classes = tc.classes[d];
		// A leaf: no class of its device has it as its parent.
		minor_set parents{};
		// The set is keyed by minor alone, so a parent of another major must stay out, or it would
		// hide an unrelated leaf of the same minor.
		for (const class_entry &e : classes)
			if (e.parent != TC_H_ROOT && (e.parent >> 16) == (e.id >> 16))
				add_minor(parents, minor_of(e.parent));
		for (int i = 0; i < classes.size(); ++i) {
			const class_entry &e = classes[i];
			if (e.stats.qlen >= busy_packets && !has_minor(parents, minor_of(e.id)) &&
			    !has_flow_queues(f, e.parent))
				out.push({d, i, e.stats.qlen});
		}
	}
	// One check here covers the pushes above.
	if (out.failed())
		return ENOMEM;
	// Without a buffer of its own, unlike a stable sort: ties go by place.
	std::sort(out.begin(), out.end(), [](const busy_leaf &a, const busy_leaf &b) {
		if (a.qlen != b.qlen)
			return a.qlen > b.qlen;
		return a.device != b.device ? a.device < b.device : a.index < b.index;
	});
	return 0;
}
