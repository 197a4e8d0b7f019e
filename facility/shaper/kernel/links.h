// SPDX-License-Identifier: ISC
// The shaper's IFB devices and the HTB classes on them, over rtnetlink.
// A change to a class or its FIFO is one request, built into a message that
// goes to the kernel alone (the functions that return an errno) or in a row
// with others (request_batch); none touches another device.  Making a device
// takes a few: the link, its state, its qdiscs.
// Each object's messages and the reading of its dump are in a file of
// their own (rt_parts.h lists them).
#ifndef IPRATE_SHAPER_LINKS_H
#define IPRATE_SHAPER_LINKS_H

#include "netlink.h"
#include "queue.h"
#include "tc_records.h"
#include "vec.h"

#include <linux/rtnetlink.h>

#include <cstdint>

// --- devices

// The devices of the namespace, from one dump that no link made or
// removed meanwhile interrupted: one that was is read again, up to
// `max_link_dumps` times, then EINTR.  More than `max_devices` are counted
// but not kept.
constexpr int max_devices = 4096;
constexpr int max_link_dumps = 50;
struct device_entry {
	char name[16];
	std::uint32_t ifindex;
	std::uint32_t mtu;
	bool ifb;
	bool loopback;
	bool hooked; // named by a side's hooks (query.h), for one side at a time
};
struct device_table {
	int count;
	int kept;
	device_entry devices[max_devices];
};
int list_devices(nl_socket &rt, device_table &table);
// The one reader of the namespace's links, which list_devices keeps in its
// table and the monitor in its own: `take` runs on each link of one dump,
// after `restart`, which a dump read again calls first.  A `take` that
// finds no room for the link ends the reading, with ENOMEM.
struct link_reader {
	void (*restart)(void *arg);
	bool (*take)(const device_entry &link, void *arg);
	void *arg;
};
int dump_links(nl_socket &rt, link_reader reader);
const device_entry *find_in(const device_table &table, const char *name);
// The link an RTM_NEWLINK or RTM_DELLINK message describes; false for a
// message too short to hold one.
bool parse_link(const nlmsghdr *nlh, device_entry &entry);
// The traffic-control header of a qdisc's or class's message; null for a
// message too short to hold one.
const tcmsg *tc_message(const nlmsghdr *nlh);

// The MTU that the frames device's segmenter passes whole: the largest of
// the devices whose traffic the shaper queues (none of loopback's, nor an
// IFB device's), and the Ethernet MTU at least.
std::uint32_t frame_mtu(const device_table &table);

// Makes the IFB device `name` for `d`, up, with its root qdiscs; its
// ifindex in `ifindex`.  `mtu` is the frames device's frame size.
int make_ifb(nl_socket &rt, const char *name, queue_device d, std::uint32_t mtu,
	     std::uint32_t &ifindex);

// Removes a device, and with it its qdiscs; one that is gone already is
// not an error.
int remove_device(nl_socket &rt, std::uint32_t ifindex);

// Sets the frames device's MTU and the frame size its segmenter passes
// whole.
int set_frame_size(nl_socket &rt, std::uint32_t ifindex, std::uint32_t mtu);

// --- classes and their FIFOs, as messages

// Makes the class `id`, below `parent` (the HTB qdisc's own handle for a
// class at the top), or changes it.
nlmsghdr *put_class(char *buf, std::uint32_t ifindex, std::uint32_t id, std::uint32_t parent,
		    const class_params &p);
// Gives the leaf class `id` its FIFO, in place of what it had.
nlmsghdr *put_leaf(char *buf, std::uint32_t ifindex, std::uint32_t id, const leaf_params &p);
// Gives the class `id` a filter that sends every packet HTB hands it to
// the class `target`: a class with children takes a packet only through a
// filter, and one that finds none sends the packet past every class.  A
// leaf's filter does nothing until the class has children.
nlmsghdr *put_catch(char *buf, std::uint32_t ifindex, std::uint32_t id, std::uint32_t target);
// Removes the class `id`, and its FIFO with it.
nlmsghdr *put_class_removal(char *buf, std::uint32_t ifindex, std::uint32_t id);
nlmsghdr *put_leaf_removal(char *buf, std::uint32_t ifindex, std::uint32_t id);

// --- changes to classes (link_change, tc_records.h), carried out

// Carries out `links` in order, on the devices `device` names by slot,
// in as few requests as request_batch allows: one when they fit in a message,
// else one a change, so that a run stopped between two requests leaves
// each change whole.  A removal of a class that is gone already is no
// error.  ENODEV for a change on a device the side lacks.
int apply_link_changes(nl_socket &rt, const std::uint32_t (&device)[queue_device_count],
		       const link_change *links, int count);
int apply_link_changes(nl_socket &rt, const std::uint32_t (&device)[queue_device_count],
		       const vec<link_change> &links);

// Takes away the classes that `made` makes, children first: for a change
// refused after they were made.
int undo_link_changes(nl_socket &rt, const std::uint32_t (&device)[queue_device_count],
		      const vec<link_change> &made);

// The parent of the class `id`: the HTB qdisc's handle for a class at the
// top; ENOENT when there is no such class.
int class_parent(nl_socket &rt, std::uint32_t ifindex, std::uint32_t id, std::uint32_t &parent);

// Whether the HTB of major `major` on a device holds a class besides `id`.
// Reads only the first page of the device's classes, however many it has.
int holds_other_class(nl_socket &rt, std::uint32_t ifindex, std::uint16_t major, std::uint32_t id,
		      bool &others);

// --- what a device holds, read back (class_entry, qdisc_entry:
// tc_records.h)

// The qdisc below the leaf class `id`, in `out`; `found` false where the
// class has none of its own (an inner class) or is not there.
int leaf_qdisc(nl_socket &rt, std::uint32_t ifindex, std::uint32_t id, qdisc_entry &out,
	       bool &found);

// Every HTB class of a device.
int dump_classes(nl_socket &rt, std::uint32_t ifindex, vec<class_entry> &out);
// Every qdisc of each of `count` devices (an ifindex of 0 gets none), in
// one dump.
int dump_qdiscs(nl_socket &rt, const std::uint32_t *ifindex, vec<qdisc_entry> *out, int count);

#endif
