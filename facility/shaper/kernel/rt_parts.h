// SPDX-License-Identifier: ISC
// What the files that speak rtnetlink for the shaper share.  They keep a
// file an object, each object's messages beside the reading of its dump:
// devices (rt_devices.cpp), qdiscs (rt_qdiscs.cpp), classes
// (rt_classes.cpp), the filter that catches a class's packets
// (rt_filters.cpp), and the executor of class changes
// (rt_link_changes.cpp).  Only those files include this one.
#ifndef IPRATE_SHAPER_RT_PARTS_H
#define IPRATE_SHAPER_RT_PARTS_H

#include "links.h"

#include <linux/pkt_sched.h>

#include <cstdint>

// A request that the kernel acknowledges.
nlmsghdr *rt_header(char *buf, std::uint16_t type, std::uint16_t flags);
tcmsg *tc_header(nlmsghdr *nlh, std::uint32_t ifindex, std::uint32_t handle, std::uint32_t parent);
ifinfomsg *link_header(nlmsghdr *nlh, std::uint32_t ifindex);

// A string attribute, validated before it is read; null for one that is
// not.
const char *string_of(const nlattr *attr);
bool is_u32(const nlattr *attr);
// A dump whose message is too short for its header fails as damaged.
int short_answer();

// A rate, as HTB and TBF take one.
tc_ratespec ratespec(std::uint32_t rate);

// The parts of a class's or qdisc's message that every kind has: its
// kind, its statistics, and its options for the reader of that kind.
struct tc_parse {
	char kind[16];
	const nlattr *options;
	class_stats *stats;
};
void parse_tc(const nlmsghdr *nlh, tc_parse &t);

// The root qdiscs of a new device (rt_qdiscs.cpp): the frames device's
// segmenter, for frames of `mtu`, and HTB.
int add_root_qdiscs(nl_socket &rt, std::uint32_t ifindex, queue_device d, std::uint32_t mtu);
// The frames device's segmenter, given a new frame size.
int set_segmenter(nl_socket &rt, std::uint32_t ifindex, std::uint32_t mtu);

#endif
