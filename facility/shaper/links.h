// SPDX-License-Identifier: ISC
// The shaper's IFB devices and the HTB classes on them, over rtnetlink.
// Each function is one request, or two for a class and its FIFO, and
// returns 0 or an errno.  Nothing here touches another device.
#ifndef IPRATE_SHAPER_LINKS_H
#define IPRATE_SHAPER_LINKS_H

#include "netlink.h"

#include <cstdint>

// The device named `name`: its ifindex, 0 when there is none, and whether
// it is an IFB device.
int find_device(nl_socket &rt, const char *name, std::uint32_t &ifindex, bool &ifb);

// The devices of the namespace, from one dump.  More than `max_devices`
// are counted but not kept.
constexpr int max_devices = 1024;
struct device_entry {
	char name[16];
	std::uint32_t ifindex;
	bool ifb;
};
struct device_table {
	int count;
	int kept;
	device_entry devices[max_devices];
};
int list_devices(nl_socket &rt, device_table &table);
const device_entry *find_in(const device_table &table, const char *name);

// Makes the IFB device `name`, up, with the HTB qdisc as its root; its
// ifindex in `ifindex`.
int make_ifb(nl_socket &rt, const char *name, std::uint32_t &ifindex);

// Removes a device, and with it its qdiscs; one that is gone already is
// not an error.
int remove_device(nl_socket &rt, std::uint32_t ifindex);

// Makes the class of `minor`, or changes it, to hold `bps`, and gives it
// its FIFO.
int set_class(nl_socket &rt, std::uint32_t ifindex, std::uint16_t minor, std::int32_t bps);

// Removes the class of `minor` and its FIFO; one that is gone already is
// not an error.
int remove_class(nl_socket &rt, std::uint32_t ifindex, std::uint16_t minor);

#endif
