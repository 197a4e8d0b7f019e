// SPDX-License-Identifier: ISC
#include "links.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/gen_stats.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

nlmsghdr *header(char *buf, std::uint16_t type, std::uint16_t flags)
{
	nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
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

ifinfomsg *link_header(nlmsghdr *nlh, std::uint32_t ifindex)
{
	auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
	ifi->ifi_family = AF_UNSPEC;
	ifi->ifi_index = static_cast<int>(ifindex);
	return ifi;
}

// A string attribute, validated before it is read.
const char *string_of(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0 ? mnl_attr_get_str(attr) : nullptr;
}

bool is_u32(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_U32) == 0;
}

// --- devices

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

const tcmsg *tc_message(const nlmsghdr *nlh)
{
	return mnl_nlmsg_get_payload_len(nlh) < sizeof(tcmsg)
		       ? nullptr
		       : static_cast<const tcmsg *>(mnl_nlmsg_get_payload(nlh));
}

bool read_device(const nlmsghdr *nlh, device_entry &entry)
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
	auto &table = *static_cast<device_table *>(data);
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
		return MNL_CB_ERROR;
	++table.count;
	if (table.kept == max_devices)
		return MNL_CB_OK;
	read_device(nlh, table.devices[table.kept++]);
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

// The segmenter at the root of the frames device: a token bucket far
// faster than any link, which holds nothing back but cuts an offload burst
// into its frames.  A frame larger than its bucket that is not such a
// burst cannot be cut and is dropped, so the bucket takes the largest frame
// of the devices whose traffic is queued.
constexpr std::uint64_t segmenter_rate = std::uint64_t{1} << 40; // bytes/s

nlmsghdr *put_segmenter(char *buf, std::uint32_t ifindex, std::uint32_t mtu)
{
	nlmsghdr *nlh = header(buf, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
	tc_header(nlh, ifindex, std::uint32_t{segmenter_major} << 16, TC_H_ROOT);
	mnl_attr_put_strz(nlh, TCA_KIND, "tbf");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	tc_tbf_qopt opt{};
	opt.rate = ratespec(UINT32_MAX);
	// No FIFO of its own: HTB takes its place at once.
	opt.limit = 0;
	mnl_attr_put(nlh, TCA_TBF_PARMS, sizeof opt, &opt);
	mnl_attr_put_u64(nlh, TCA_TBF_RATE64, segmenter_rate);
	mnl_attr_put_u32(nlh, TCA_TBF_BURST, frame_of_mtu(mtu));
	mnl_attr_nest_end(nlh, opts);
	return nlh;
}

int add_htb(nl_socket &rt, std::uint32_t ifindex, queue_device d)
{
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
	const std::uint32_t parent =
		is_frames(d) ? std::uint32_t{segmenter_major} << 16 | 1 : TC_H_ROOT;
	tc_header(nlh, ifindex, classid(d, 0), parent);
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

// Up, without an IPv6 link-local address: with one the device would send
// router solicitations and listener reports of its own, which other
// owners' rules would count.  The address mode is set while the device is
// down, before going up would make the address.
int bring_up(nl_socket &rt, std::uint32_t ifindex, std::uint32_t mtu)
{
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_NEWLINK, 0);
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
	nlh = header(up.data, RTM_NEWLINK, 0);
	ifinfomsg *ifi = link_header(nlh, ifindex);
	ifi->ifi_flags = IFF_UP;
	ifi->ifi_change = IFF_UP;
	mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
	return nl_query(rt, nlh, nullptr, nullptr);
}

int find_ifindex(nl_socket &rt, const char *name, std::uint32_t &ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_GETLINK, 0);
	link_header(nlh, 0);
	mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
	device_entry found{};
	const int err = nl_query(
		rt, nlh,
		[](const nlmsghdr *msg, void *data) {
			return read_device(msg, *static_cast<device_entry *>(data)) ? MNL_CB_OK
										    : MNL_CB_ERROR;
		},
		&found);
	ifindex = found.ifb ? found.ifindex : 0;
	return err;
}

} // namespace

int list_devices(nl_socket &rt, device_table &table)
{
	int err = EINTR;
	for (int attempt = 0; attempt < max_link_dumps && err == EINTR; ++attempt) {
		nl_request req{};
		nlmsghdr *nlh = header(req.data, RTM_GETLINK, NLM_F_DUMP);
		link_header(nlh, 0);
		table.count = 0;
		table.kept = 0;
		err = nl_query(rt, nlh, parse_entry, &table);
	}
	return err;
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
	nlmsghdr *nlh = header(req.data, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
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
	if (is_frames(d)) {
		nl_request root{};
		if (const int err =
			    nl_query(rt, put_segmenter(root.data, ifindex, mtu), nullptr, nullptr))
			return err;
	}
	if (const int err = add_htb(rt, ifindex, d))
		return err;
	return bring_up(rt, ifindex, is_frames(d) ? mtu : smallest_mtu);
}

int remove_device(nl_socket &rt, std::uint32_t ifindex)
{
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_DELLINK, 0);
	link_header(nlh, ifindex);
	const int err = nl_query(rt, nlh, nullptr, nullptr);
	return err == ENODEV ? 0 : err;
}

int set_frame_size(nl_socket &rt, std::uint32_t ifindex, std::uint32_t mtu)
{
	// The device's MTU records the frame size the segmenter was given.
	nl_request root{};
	if (const int err = nl_query(rt, put_segmenter(root.data, ifindex, mtu), nullptr, nullptr))
		return err;
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_NEWLINK, 0);
	link_header(nlh, ifindex);
	mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
	return nl_query(rt, nlh, nullptr, nullptr);
}

nlmsghdr *put_class(char *buf, std::uint32_t ifindex, std::uint32_t id, std::uint32_t parent,
		    const class_params &p)
{
	// Without NLM_F_EXCL: a class that is there already is changed.
	nlmsghdr *nlh = header(buf, RTM_NEWTCLASS, NLM_F_CREATE);
	tc_header(nlh, ifindex, id, parent);
	mnl_attr_put_strz(nlh, TCA_KIND, "htb");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	tc_htb_opt opt{};
	opt.rate = ratespec(p.rate);
	opt.ceil = ratespec(p.ceil);
	opt.buffer = p.buffer;
	opt.cbuffer = p.cbuffer;
	opt.quantum = p.quantum;
	mnl_attr_put(nlh, TCA_HTB_PARMS, sizeof opt, &opt);
	mnl_attr_nest_end(nlh, opts);
	return nlh;
}

nlmsghdr *put_leaf(char *buf, std::uint32_t ifindex, std::uint32_t id, const leaf_params &p)
{
	// Made in place of the default FIFO HTB gives a new class, or changed.
	nlmsghdr *nlh = header(buf, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
	tc_header(nlh, ifindex, std::uint32_t{minor_of(id)} << 16, id);
	mnl_attr_put_strz(nlh, TCA_KIND, p.head_drop ? "pfifo_head_drop" : "bfifo");
	tc_fifo_qopt opt{};
	opt.limit = p.limit;
	mnl_attr_put(nlh, TCA_OPTIONS, sizeof opt, &opt);
	return nlh;
}

nlmsghdr *put_catch(char *buf, std::uint32_t ifindex, std::uint32_t id, std::uint32_t target)
{
	// One filter a class, by its fixed priority and handle: a second is
	// the first changed.  The program returns the class id itself rather
	// than bind the filter to the class, so that the child can go while
	// the filter stays: a filter bound to a class keeps HTB from deleting
	// it.
	nlmsghdr *nlh = header(buf, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_REPLACE);
	tcmsg *tcm = tc_header(nlh, ifindex, 1, id);
	tcm->tcm_info = TC_H_MAKE(1U << 16, htons(ETH_P_ALL));
	mnl_attr_put_strz(nlh, TCA_KIND, "bpf");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	const sock_filter ret{static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, target};
	mnl_attr_put_u16(nlh, TCA_BPF_OPS_LEN, 1);
	mnl_attr_put(nlh, TCA_BPF_OPS, sizeof ret, &ret);
	mnl_attr_nest_end(nlh, opts);
	return nlh;
}

nlmsghdr *put_class_removal(char *buf, std::uint32_t ifindex, std::uint32_t id)
{
	nlmsghdr *nlh = header(buf, RTM_DELTCLASS, 0);
	tc_header(nlh, ifindex, id, 0);
	return nlh;
}

nlmsghdr *put_leaf_removal(char *buf, std::uint32_t ifindex, std::uint32_t id)
{
	// Whatever qdisc the leaf has: one without a handle of its own is
	// HTB's default, which the kernel refuses to remove (ENOENT).
	nlmsghdr *nlh = header(buf, RTM_DELQDISC, 0);
	tc_header(nlh, ifindex, 0, id);
	return nlh;
}

int apply_link_changes(nl_socket &rt, const std::uint32_t (&device)[queue_device_count],
		       const link_change *links, int count)
{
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
		const link_change &l = made[i];
		if (l.op == link_change_op::put_class &&
		    !undo.push({link_change_op::remove_class, l.id, 0, {}, {}}))
			return ENOMEM;
	}
	return apply_link_changes(rt, device, undo);
}

int class_parent(nl_socket &rt, std::uint32_t ifindex, std::uint32_t id, std::uint32_t &parent)
{
	nl_request req{};
	// The kernel answers a get of one class as it tells listeners of a
	// change: to the asker only when asked to echo it.
	nlmsghdr *nlh = header(req.data, RTM_GETTCLASS, NLM_F_ECHO);
	tc_header(nlh, ifindex, id, 0);
	parent = 0;
	return nl_query(
		rt, nlh,
		[](const nlmsghdr *msg, void *data) {
			const tcmsg *tcm = tc_message(msg);
			if (tcm == nullptr) {
				errno = EBADMSG;
				return MNL_CB_ERROR;
			}
			*static_cast<std::uint32_t *>(data) = tcm->tcm_parent;
			return MNL_CB_OK;
		},
		&parent);
}

namespace {

struct other_class {
	std::uint16_t major;
	std::uint32_t id;
	bool found;
};

} // namespace

int holds_other_class(std::uint32_t ifindex, std::uint16_t major, std::uint32_t id, bool &others)
{
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_GETTCLASS, NLM_F_DUMP);
	tc_header(nlh, ifindex, 0, 0);
	other_class walk{major, id, false};
	const int err = nl_dump_first_page(
		NETLINK_ROUTE, nlh,
		[](const nlmsghdr *msg, void *data) {
			auto &w = *static_cast<other_class *>(data);
			const tcmsg *tcm = tc_message(msg);
			if (tcm != nullptr && tcm->tcm_handle >> 16 == w.major &&
			    tcm->tcm_handle != w.id)
				w.found = true;
			return MNL_CB_OK;
		},
		&walk);
	others = walk.found;
	return err;
}

// --- dumps

namespace {

int parse_stats(const nlattr *attr, void *data)
{
	auto &s = *static_cast<class_stats *>(data);
	const auto len = mnl_attr_get_payload_len(attr);
	const void *p = mnl_attr_get_payload(attr);
	if (mnl_attr_get_type(attr) == TCA_STATS_BASIC && len >= 12) {
		std::memcpy(&s.bytes, p, sizeof s.bytes);
		std::uint32_t packets = 0;
		std::memcpy(&packets, static_cast<const char *>(p) + 8, sizeof packets);
		s.packets = packets;
	} else if (mnl_attr_get_type(attr) == TCA_STATS_PKT64 && len >= 8) {
		std::memcpy(&s.packets, p, sizeof s.packets);
	} else if (mnl_attr_get_type(attr) == TCA_STATS_QUEUE && len >= sizeof(gnet_stats_queue)) {
		gnet_stats_queue q{};
		std::memcpy(&q, p, sizeof q);
		s.qlen = q.qlen;
		s.backlog = q.backlog;
		s.drops = q.drops;
	}
	return MNL_CB_OK;
}

int parse_htb_opts(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == TCA_HTB_PARMS &&
	    mnl_attr_get_payload_len(attr) >= sizeof(tc_htb_opt)) {
		tc_htb_opt opt{};
		std::memcpy(&opt, mnl_attr_get_payload(attr), sizeof opt);
		*static_cast<class_params *>(data) = {opt.rate.rate, opt.ceil.rate, opt.buffer,
						      opt.cbuffer, opt.quantum};
	}
	return MNL_CB_OK;
}

struct tc_parse {
	char kind[16];
	class_params *params;
	std::uint32_t *limit;
	class_stats *stats;
};

int parse_tc_attr(const nlattr *attr, void *data)
{
	auto &t = *static_cast<tc_parse *>(data);
	switch (mnl_attr_get_type(attr)) {
	case TCA_KIND:
		if (const char *kind = string_of(attr))
			std::strncpy(t.kind, kind, sizeof t.kind - 1);
		break;
	case TCA_OPTIONS:
		if (t.params != nullptr && std::strcmp(t.kind, "htb") == 0)
			mnl_attr_parse_nested(attr, parse_htb_opts, t.params);
		else if (t.limit != nullptr &&
			 mnl_attr_get_payload_len(attr) >= sizeof(tc_fifo_qopt) &&
			 (std::strcmp(t.kind, "bfifo") == 0 || std::strcmp(t.kind, "pfifo") == 0 ||
			  std::strcmp(t.kind, "pfifo_head_drop") == 0))
			std::memcpy(t.limit, mnl_attr_get_payload(attr), sizeof *t.limit);
		break;
	case TCA_STATS2: mnl_attr_parse_nested(attr, parse_stats, t.stats); break;
	default: break;
	}
	return MNL_CB_OK;
}

struct dump_filter {
	std::uint32_t ifindex;
	void *table;
};

// A dump whose message is too short for its header fails as damaged.
int short_answer()
{
	errno = EBADMSG;
	return MNL_CB_ERROR;
}

int parse_class(const nlmsghdr *nlh, void *data)
{
	auto &f = *static_cast<dump_filter *>(data);
	auto &table = *static_cast<vec<class_entry> *>(f.table);
	const tcmsg *tcm = tc_message(nlh);
	if (tcm == nullptr)
		return short_answer();
	if (static_cast<std::uint32_t>(tcm->tcm_ifindex) != f.ifindex)
		return MNL_CB_OK;
	class_entry e{};
	e.id = tcm->tcm_handle;
	e.parent = tcm->tcm_parent;
	tc_parse t{{}, &e.params, nullptr, &e.stats};
	mnl_attr_parse(nlh, sizeof *tcm, parse_tc_attr, &t);
	if (std::strcmp(t.kind, "htb") != 0)
		return MNL_CB_OK;
	return table.push(e) ? MNL_CB_OK : MNL_CB_ERROR;
}

// The kernel dumps the qdiscs of every device whatever the request names,
// so one dump serves all the devices asked about.
struct qdisc_filter {
	const std::uint32_t *ifindex;
	vec<qdisc_entry> *tables;
	int count;
};

int parse_qdisc(const nlmsghdr *nlh, void *data)
{
	const auto &f = *static_cast<qdisc_filter *>(data);
	const tcmsg *tcm = tc_message(nlh);
	if (tcm == nullptr)
		return short_answer();
	int i = 0;
	while (i < f.count &&
	       (f.ifindex[i] == 0 || static_cast<std::uint32_t>(tcm->tcm_ifindex) != f.ifindex[i]))
		++i;
	if (i == f.count)
		return MNL_CB_OK;
	vec<qdisc_entry> &table = f.tables[i];
	qdisc_entry e{};
	e.handle = tcm->tcm_handle;
	e.parent = tcm->tcm_parent;
	tc_parse t{{}, nullptr, &e.limit, &e.stats};
	mnl_attr_parse(nlh, sizeof *tcm, parse_tc_attr, &t);
	std::memcpy(e.kind, t.kind, sizeof e.kind);
	return table.push(e) ? MNL_CB_OK : MNL_CB_ERROR;
}

} // namespace

int dump_classes(nl_socket &rt, std::uint32_t ifindex, vec<class_entry> &out)
{
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_GETTCLASS, NLM_F_DUMP);
	tc_header(nlh, ifindex, 0, 0);
	out.clear();
	dump_filter f{ifindex, &out};
	const int err = nl_query(rt, nlh, parse_class, &f);
	return out.failed() ? ENOMEM : err;
}

int dump_qdiscs(nl_socket &rt, const std::uint32_t *ifindex, vec<qdisc_entry> *out, int count)
{
	nl_request req{};
	nlmsghdr *nlh = header(req.data, RTM_GETQDISC, NLM_F_DUMP);
	tc_header(nlh, 0, 0, 0);
	for (int i = 0; i < count; ++i)
		out[i].clear();
	qdisc_filter f{ifindex, out, count};
	const int err = nl_query(rt, nlh, parse_qdisc, &f);
	for (int i = 0; i < count; ++i)
		if (out[i].failed())
			return ENOMEM;
	return err;
}

int leaf_qdisc(nl_socket &rt, std::uint32_t ifindex, std::uint32_t id, qdisc_entry &out,
	       bool &found)
{
	nl_request req{};
	// Answered to the asker only when asked to echo it, as a class's get.
	nlmsghdr *nlh = header(req.data, RTM_GETQDISC, NLM_F_ECHO);
	tc_header(nlh, ifindex, 0, id);
	vec<qdisc_entry> got;
	qdisc_filter f{&ifindex, &got, 1};
	const int err = nl_query(rt, nlh, parse_qdisc, &f);
	found = err == 0 && got.size() > 0;
	if (found)
		out = got[0];
	if (got.failed())
		return ENOMEM;
	return err == ENOENT ? 0 : err;
}

const class_entry *find_class(const vec<class_entry> &classes, std::uint32_t id)
{
	const class_entry *it = std::find_if(classes.begin(), classes.end(),
					     [id](const class_entry &c) { return c.id == id; });
	return it != classes.end() ? it : nullptr;
}
