// SPDX-License-Identifier: ISC
// Every change to a class, carried out in as few requests as it can be.
#include "rt_parts.h"

#include <cerrno>

// Carries out class, leaf and filter changes in list order through one request batch. The upper
// half of this pair does the work: it picks the device by class id, writes a message into the
// batch's buffer, and stops at the first error the batch reports. The undo walks a finished list
// backwards and feeds class removals through the same path.
int apply_link_changes(nl_socket &rt, const std::uint32_t (&device)[queue_device_count],
		       const link_change *links, int count)
{
	// A list too long to be pending as a whole gets a batch of one.
	const bool whole = count <= request_batch::max_pending_changes;
	request_batch batch{rt, whole ? request_batch::max_pending_changes : 1};
	for (int i = 0; i < count; ++i) {
		const link_change &l = links[i];
		const std::uint32_t dev = device[static_cast<int>(device_of(l.id))];
		if (dev == 0)
			return ENODEV;
		char *buf = batch.next();
		switch (l.op) {
		case link_change_op::remove_class:
			put_class_removal(buf, dev, l.id);
			batch.done(ENOENT);
			break;
		case link_change_op::put_class:
			put_class(buf, dev, l.id, l.parent, l.cls);
			batch.done(0);
			break;
		case link_change_op::put_leaf:
			put_leaf(buf, dev, l.id, l.leaf);
			batch.done(0);
			break;
		case link_change_op::put_catch:
			put_catch(buf, dev, l.id, l.parent);
			batch.done(0);
			break;
		case link_change_op::remove_leaf:
			put_leaf_removal(buf, dev, l.id);
			batch.done(ENOENT);
			break;
		}
		if (batch.error() != 0)
			return batch.error();
	}
	// The last changes may still be pending here, so their errors show only now.
	return batch.flush();
}

int apply_link_changes(nl_socket &rt, const std::uint32_t (&device)[queue_device_count],
		       const vec<link_change> &links)
{
	return apply_link_changes(rt, device, links.begin(), links.size());
}

int undo_link_changes(nl_socket &rt, const std::uint32_t (&device)[queue_device_count],
		      const vec<link_change> &made)
{
	// Made parents first, so taken away in the reverse order.
	vec<link_change> undo;
	for (int i = made.size() - 1; i >= 0; --i) {
		// Leaves and filters get no removal of their own.
		const link_change &l = made[i];
		if (l.op == link_change_op::put_class &&
		    !undo.push({link_change_op::remove_class, l.id, 0, {}, {}}))
			return ENOMEM;
	}
	return apply_link_changes(rt, device, undo);
}
