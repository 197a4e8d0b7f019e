// SPDX-License-Identifier: ISC
#include "links.h"

#include "queue.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

namespace {

nlmsghdr *header(nl_request &req, std::uint16_t type, std::uint16_t flags)
{
	nlmsghdr *nlh = mnl_nlmsg_put_header(req.data);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
	return nlh;
}

tcmsg *tc_header(nlmsghdr *nlh, std::uint32_t ifindex, std::uint32_t handle, std::uint32_t parent)
{
	auto *tcm = static_cast<tcmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
	tcm->tcm_family = AF_UNSPEC;
	tcm->tcm_ifindex = static_cast<int>(ifindex);
	tcm->tcm_handle = handle;
	tcm->tcm_parent = parent;
	return tcm;
}

struct device_found {
	std::uint32_t ifindex;
	bool ifb;
};

int parse_kind(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == IFLA_INFO_KIND &&
	    std::strcmp(mnl_attr_get_str(attr), "ifb") == 0)
		static_cast<device_found *>(data)->ifb = true;
	return MNL_CB_OK;
}

int parse_link_attr(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == IFLA_LINKINFO)
		mnl_attr_parse_nested(attr, parse_kind, data);
	return MNL_CB_OK;
}

int parse_link(const nlmsghdr *nlh, void *data)
{
	const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
	static_cast<device_found *>(data)->ifindex = static_cast<std::uint32_t>(ifi->ifi_index);
	mnl_attr_parse(nlh, sizeof *ifi, parse_link_attr, data);
	return MNL_CB_OK;
}

int parse_entry_attr(const nlattr *attr, void *data)
{
	auto &entry = *static_cast<device_entry *>(data);
	if (mnl_attr_get_type(attr) == IFLA_IFNAME) {
		std::strncpy(entry.name, mnl_attr_get_str(attr), sizeof entry.name - 1);
	} else if (mnl_attr_get_type(attr) == IFLA_LINKINFO) {
		device_found found{0, false};
		mnl_attr_parse_nested(attr, parse_kind, &found);
		entry.ifb = found.ifb;
	}
	return MNL_CB_OK;
}

int parse_entry(const nlmsghdr *nlh, void *data)
{
	auto &table = *static_cast<device_table *>(data);
	++table.count;
	if (table.kept == max_devices)
		return MNL_CB_OK;
	device_entry &entry = table.devices[table.kept++];
	entry = {};
	const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
	entry.ifindex = static_cast<std::uint32_t>(ifi->ifi_index);
	mnl_attr_parse(nlh, sizeof *ifi, parse_entry_attr, &entry);
	return MNL_CB_OK;
}

tc_ratespec ratespec(std::uint32_t rate)
{
	tc_ratespec r{};
	r.rate = rate;
	// Rates count whole frames, as the device sees them; HTB computes
	// transmit times itself, without a rate table.
	r.linklayer = TC_LINKLAYER_ETHERNET;
	return r;
}

// The root of each IFB device: a token bucket far faster than any link,
// which holds nothing back but cuts an offload burst (a packet that stands
// for many frames, from a sender's segmentation offload or the receive
// path's merging) into its frames before the queues.  Whole, such a burst
// would leave its class at once, tens of frames every few tens of ms, and a
// TCP sender that estimates the bandwidth from its acknowledgements (BBR)
// would take the burst's pace for the path's and overrun the queue.  A frame
// larger than the bucket that is not such a burst is dropped, so the
// bucket takes the largest jumbo frame.
constexpr std::uint64_t segmenter_rate = std::uint64_t{1} << 40; // bytes/s
constexpr std::uint32_t segmenter_burst = 9216 + 22;             // IP, Ethernet, two VLAN tags

int add_segmenter_root(nl_socket &rt, std::uint32_t ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
	tc_header(nlh, ifindex, std::uint32_t{segmenter_major} << 16, TC_H_ROOT);
	mnl_attr_put_strz(nlh, TCA_KIND, "tbf");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	tc_tbf_qopt opt{};
	opt.rate = ratespec(UINT32_MAX);
	// No FIFO of its own: HTB takes its place at once.
	opt.limit = 0;
	mnl_attr_put(nlh, TCA_TBF_PARMS, sizeof opt, &opt);
	mnl_attr_put_u64(nlh, TCA_TBF_RATE64, segmenter_rate);
	mnl_attr_put_u32(nlh, TCA_TBF_BURST, segmenter_burst);
	mnl_attr_nest_end(nlh, opts);
	return nl_query(rt, nlh, nullptr, nullptr);
}

int add_htb(nl_socket &rt, std::uint32_t ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
	tc_header(nlh, ifindex, classid(0), std::uint32_t{segmenter_major} << 16 | 1);
	mnl_attr_put_strz(nlh, TCA_KIND, "htb");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	// Packets without a class of their own go out unshaped, as HTB's
	// direct queue lets them: only a class in the middle of being made or
	// removed leaves a packet so.
	tc_htb_glob glob{};
	glob.version = 3;
	glob.rate2quantum = 10;
	glob.defcls = 0;
	mnl_attr_put(nlh, TCA_HTB_INIT, sizeof glob, &glob);
	mnl_attr_nest_end(nlh, opts);
	return nl_query(rt, nlh, nullptr, nullptr);
}

nlmsghdr *setlink_header(nl_request &req, std::uint32_t ifindex, unsigned flags)
{
	nlmsghdr *nlh = header(req, RTM_NEWLINK, 0);
	auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
	ifi->ifi_family = AF_UNSPEC;
	ifi->ifi_index = static_cast<int>(ifindex);
	ifi->ifi_flags = flags;
	ifi->ifi_change = flags;
	return nlh;
}

// Up, without an IPv6 link-local address: with one the device would send
// router solicitations and listener reports of its own, which other
// owners' rules would count.  The address mode is set while the device is
// down, before going up would make the address.
int bring_up(nl_socket &rt, std::uint32_t ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = setlink_header(req, ifindex, 0);
	nlattr *af = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
	nlattr *inet6 = mnl_attr_nest_start(nlh, AF_INET6);
	mnl_attr_put_u8(nlh, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
	mnl_attr_nest_end(nlh, inet6);
	mnl_attr_nest_end(nlh, af);
	// A kernel without IPv6 has no address to keep from being made.
	if (const int err = nl_query(rt, nlh, nullptr, nullptr); err != 0 && err != EAFNOSUPPORT)
		return err;
	nl_request up{};
	return nl_query(rt, setlink_header(up, ifindex, IFF_UP), nullptr, nullptr);
}

int set_fifo(nl_socket &rt, std::uint32_t ifindex, std::uint16_t minor, std::uint32_t limit)
{
	nl_request req{};
	// Made in place of the default FIFO HTB gives a new class, or changed.
	nlmsghdr *nlh = header(req, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
	tc_header(nlh, ifindex, std::uint32_t{minor} << 16, classid(minor));
	mnl_attr_put_strz(nlh, TCA_KIND, "bfifo");
	tc_fifo_qopt opt{};
	opt.limit = limit;
	mnl_attr_put(nlh, TCA_OPTIONS, sizeof opt, &opt);
	return nl_query(rt, nlh, nullptr, nullptr);
}

} // namespace

int find_device(nl_socket &rt, const char *name, std::uint32_t &ifindex, bool &ifb)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, RTM_GETLINK, 0);
	auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
	ifi->ifi_family = AF_UNSPEC;
	mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
	device_found found{0, false};
	const int err = nl_query(rt, nlh, parse_link, &found);
	if (err == ENODEV) {
		ifindex = 0;
		ifb = false;
		return 0;
	}
	ifindex = found.ifindex;
	ifb = found.ifb;
	return err;
}

int list_devices(nl_socket &rt, device_table &table)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, RTM_GETLINK, NLM_F_DUMP);
	auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
	ifi->ifi_family = AF_UNSPEC;
	table.count = 0;
	table.kept = 0;
	return nl_query(rt, nlh, parse_entry, &table);
}

const device_entry *find_in(const device_table &table, const char *name)
{
	for (int i = 0; i < table.kept; ++i)
		if (std::strcmp(table.devices[i].name, name) == 0)
			return &table.devices[i];
	return nullptr;
}

int make_ifb(nl_socket &rt, const char *name, std::uint32_t &ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
	ifi->ifi_family = AF_UNSPEC;
	mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
	nlattr *info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
	mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "ifb");
	mnl_attr_nest_end(nlh, info);
	if (const int err = nl_query(rt, nlh, nullptr, nullptr))
		return err;
	bool ifb = false;
	if (const int err = find_device(rt, name, ifindex, ifb))
		return err;
	if (ifindex == 0 || !ifb)
		return ENODEV; // gone, or replaced, at once
	if (const int err = add_segmenter_root(rt, ifindex))
		return err;
	if (const int err = add_htb(rt, ifindex))
		return err;
	return bring_up(rt, ifindex);
}

int remove_device(nl_socket &rt, std::uint32_t ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, RTM_DELLINK, 0);
	auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
	ifi->ifi_family = AF_UNSPEC;
	ifi->ifi_index = static_cast<int>(ifindex);
	const int err = nl_query(rt, nlh, nullptr, nullptr);
	return err == ENODEV ? 0 : err;
}

int set_class(nl_socket &rt, std::uint32_t ifindex, std::uint16_t minor, std::int32_t bps)
{
	const class_params p = class_params_of(bps);
	nl_request req{};
	// Without NLM_F_EXCL: a class that is there already is changed.
	nlmsghdr *nlh = header(req, RTM_NEWTCLASS, NLM_F_CREATE);
	tc_header(nlh, ifindex, classid(minor), classid(0));
	mnl_attr_put_strz(nlh, TCA_KIND, "htb");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	tc_htb_opt opt{};
	opt.rate = ratespec(p.rate);
	opt.ceil = ratespec(p.rate);
	opt.buffer = p.buffer;
	opt.cbuffer = p.buffer;
	opt.quantum = p.quantum;
	mnl_attr_put(nlh, TCA_HTB_PARMS, sizeof opt, &opt);
	mnl_attr_nest_end(nlh, opts);
	if (const int err = nl_query(rt, nlh, nullptr, nullptr))
		return err;
	return set_fifo(rt, ifindex, minor, p.fifo_limit);
}

int remove_class(nl_socket &rt, std::uint32_t ifindex, std::uint16_t minor)
{
	nl_request req{};
	nlmsghdr *nlh = header(req, RTM_DELTCLASS, 0);
	tc_header(nlh, ifindex, classid(minor), classid(0));
	const int err = nl_query(rt, nlh, nullptr, nullptr);
	return err == ENOENT ? 0 : err;
}
