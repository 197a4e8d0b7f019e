// SPDX-License-Identifier: ISC
#include "tc_records.h"

#include <algorithm>

const class_entry *find_class(const vec<class_entry> &classes, std::uint32_t id)
{
	const class_entry *it = std::find_if(classes.begin(), classes.end(),
					     [id](const class_entry &c) { return c.id == id; });
	return it != classes.end() ? it : nullptr;
}
