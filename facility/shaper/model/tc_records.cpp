// SPDX-License-Identifier: ISC
#include "tc_records.h"

#include <linux/pkt_sched.h>

#include <algorithm>
#include <cerrno>

// Searches a device's classes by linear scan; a pointer it returns holds only until the array
// grows or is freed.
const class_entry *find_class(const vec<class_entry> &classes, std::uint32_t id)
{
	const class_entry *it = std::find_if(classes.begin(), classes.end(),
					     [id](const class_entry &c) { return c.id == id; });
	return it != classes.end() ? it : nullptr;
}

int children_of(const vec<class_entry> &classes, std::uint32_t parent, vec<std::uint32_t> &out)
{
	out.clear();
	for (const class_entry &c : classes)
		if (c.parent == parent && c.parent != TC_H_ROOT)
			out.push(c.id);
	// A failed push only marks `out`, and clear() keeps that mark, so one check covers the loop.
	if (out.failed())
		return ENOMEM;
	std::sort(out.begin(), out.end());
	return 0;
}
