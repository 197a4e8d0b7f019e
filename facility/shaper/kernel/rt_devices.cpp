// SPDX-License-Identifier: ISC
// The shaper's IFB devices, and the namespace's devices read back.
#include "rt_parts.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int parse_kind(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == IFLA_INFO_KIND) {
		const char *kind = string_of(attr);
		static_cast<device_entry *>(data)->ifb =
			kind != nullptr && std::strcmp(kind, "ifb") == 0;
	}
	return MNL_CB_OK;
}

int parse_entry_attr(const nlattr *attr, void *data)
{
	auto &entry = *static_cast<device_entry *>(data);
	switch (mnl_attr_get_type(attr)) {
	case IFLA_IFNAME:
		if (const char *name = string_of(attr))
			std::strncpy(entry.name, name, sizeof entry.name - 1);
		break;
	case IFLA_MTU:
		if (is_u32(attr))
			entry.mtu = mnl_attr_get_u32(attr);
		break;
	case IFLA_LINKINFO: mnl_attr_parse_nested(attr, parse_kind, data); break;
	default: break;
	}
	return MNL_CB_OK;
}

} // namespace

bool parse_link(const nlmsghdr *nlh, device_entry &entry)
{
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
		return false;
	entry = {};
	const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
	entry.ifindex = static_cast<std::uint32_t>(ifi->ifi_index);
	entry.loopback = ifi->ifi_type == ARPHRD_LOOPBACK;
	mnl_attr_parse(nlh, sizeof *ifi, parse_entry_attr, &entry);
	return true;
}

namespace {

int parse_entry(const nlmsghdr *nlh, void *data)
{
	const auto &reader = *static_cast<const link_reader *>(data);
	device_entry link{};
	if (!parse_link(nlh, link))
		return MNL_CB_ERROR;
	if (reader.take(link, reader.arg))
		return MNL_CB_OK;
	errno = ENOMEM;
	return MNL_CB_ERROR;
}

// Up, without an IPv6 link-local address: with one the device would send
// router solicitations and listener reports of its own, which other
// owners' rules would count.  The address mode is set while the device is
// down, before going up would make the address.
int bring_up(nl_socket &rt, std::uint32_t ifindex, std::uint32_t mtu)
{
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_NEWLINK, 0);
	link_header(nlh, ifindex);
	nlattr *af = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
	nlattr *inet6 = mnl_attr_nest_start(nlh, AF_INET6);
	mnl_attr_put_u8(nlh, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
	mnl_attr_nest_end(nlh, inet6);
	mnl_attr_nest_end(nlh, af);
	// A kernel without IPv6 has no address to keep from being made.
	if (const int err = nl_query(rt, nlh, nullptr, nullptr); err != 0 && err != EAFNOSUPPORT)
		return err;
	nl_request up{};
	nlh = rt_header(up.data, RTM_NEWLINK, 0);
	ifinfomsg *ifi = link_header(nlh, ifindex);
	ifi->ifi_flags = IFF_UP;
	ifi->ifi_change = IFF_UP;
	mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
	return nl_query(rt, nlh, nullptr, nullptr);
}

int find_ifindex(nl_socket &rt, const char *name, std::uint32_t &ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_GETLINK, 0);
	link_header(nlh, 0);
	mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
	device_entry found{};
	const int err = nl_query(
		rt, nlh,
		[](const nlmsghdr *msg, void *data) {
			return parse_link(msg, *static_cast<device_entry *>(data)) ? MNL_CB_OK
										   : MNL_CB_ERROR;
		},
		&found);
	ifindex = found.ifb ? found.ifindex : 0;
	return err;
}

} // namespace

int dump_links(nl_socket &rt, link_reader reader)
{
	int err = EINTR;
	for (int attempt = 0; attempt < max_link_dumps && err == EINTR; ++attempt) {
		nl_request req{};
		nlmsghdr *nlh = rt_header(req.data, RTM_GETLINK, NLM_F_DUMP);
		link_header(nlh, 0);
		reader.restart(reader.arg);
		err = nl_query(rt, nlh, parse_entry, &reader);
	}
	return err;
}

int list_devices(nl_socket &rt, device_table &table)
{
	const link_reader keep{[](void *arg) {
				       auto &t = *static_cast<device_table *>(arg);
				       t.count = 0;
				       t.kept = 0;
			       },
			       [](const device_entry &link, void *arg) {
				       auto &t = *static_cast<device_table *>(arg);
				       ++t.count;
				       if (t.kept < max_devices)
					       t.devices[t.kept++] = link;
				       return true;
			       },
			       &table};
	return dump_links(rt, keep);
}

const device_entry *find_in(const device_table &table, const char *name)
{
	for (int i = 0; i < table.kept; ++i)
		if (std::strcmp(table.devices[i].name, name) == 0)
			return &table.devices[i];
	return nullptr;
}

std::uint32_t frame_mtu(const device_table &table)
{
	std::uint32_t mtu = smallest_mtu;
	for (int i = 0; i < table.kept; ++i) {
		const device_entry &d = table.devices[i];
		if (!d.loopback && !d.ifb)
			mtu = std::max(mtu, d.mtu);
	}
	return mtu;
}

constexpr std::uint32_t ifb_queue_packets = 1000;

int make_ifb(nl_socket &rt, const char *name, queue_device d, std::uint32_t mtu,
	     std::uint32_t &ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	link_header(nlh, 0);
	mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
	// What HTB has let out waits here for the device's tasklet; IFB's own
	// 32 packets hold back what many busy limits on one device send at
	// once: 8 of 50 MiB/s got 0.34 of their sum so, and 0.64 with 1,000.
	mnl_attr_put_u32(nlh, IFLA_TXQLEN, ifb_queue_packets);
	nlattr *info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
	mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "ifb");
	mnl_attr_nest_end(nlh, info);
	if (const int err = nl_query(rt, nlh, nullptr, nullptr))
		return err;
	if (const int err = find_ifindex(rt, name, ifindex))
		return err;
	if (ifindex == 0)
		return ENODEV; // gone, or replaced, at once
	if (const int err = add_root_qdiscs(rt, ifindex, d, mtu))
		return err;
	return bring_up(rt, ifindex, is_frames(d) ? mtu : smallest_mtu);
}

int remove_device(nl_socket &rt, std::uint32_t ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_DELLINK, 0);
	link_header(nlh, ifindex);
	const int err = nl_query(rt, nlh, nullptr, nullptr);
	return err == ENODEV ? 0 : err;
}

int set_frame_size(nl_socket &rt, std::uint32_t ifindex, std::uint32_t mtu)
{
	// The device's MTU records the frame size the segmenter was given.
	if (const int err = set_segmenter(rt, ifindex, mtu))
		return err;
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_NEWLINK, 0);
	link_header(nlh, ifindex);
	mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
	return nl_query(rt, nlh, nullptr, nullptr);
}
