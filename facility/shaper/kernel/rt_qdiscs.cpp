// SPDX-License-Identifier: ISC
// The qdiscs of the shaper's devices: the frames device's segmenter (a
// token bucket), each device's HTB, and the leaves' FIFOs; and their dump.
#include "rt_parts.h"

#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

namespace {

// The segmenter at the root of the frames device: a token bucket far
// faster than any link, which holds nothing back but cuts an offload burst
// into its frames.  A frame larger than its bucket that is not such a
// burst cannot be cut and is dropped, so the bucket takes the largest frame
// of the devices whose traffic is queued.
constexpr std::uint64_t segmenter_rate = std::uint64_t{1} << 40; // bytes/s

nlmsghdr *put_segmenter(char *buf, std::uint32_t ifindex, std::uint32_t mtu)
{
	nlmsghdr *nlh = rt_header(buf, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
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
	nlmsghdr *nlh = rt_header(req.data, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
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

} // namespace

int add_root_qdiscs(nl_socket &rt, std::uint32_t ifindex, queue_device d, std::uint32_t mtu)
{
	if (is_frames(d)) {
		nl_request root{};
		if (const int err =
			    nl_query(rt, put_segmenter(root.data, ifindex, mtu), nullptr, nullptr))
			return err;
	}
	return add_htb(rt, ifindex, d);
}

int set_segmenter(nl_socket &rt, std::uint32_t ifindex, std::uint32_t mtu)
{
	nl_request root{};
	return nl_query(rt, put_segmenter(root.data, ifindex, mtu), nullptr, nullptr);
}

nlmsghdr *put_leaf(char *buf, std::uint32_t ifindex, std::uint32_t id, const leaf_params &p)
{
	// Made in place of the default FIFO HTB gives a new class, or changed.
	nlmsghdr *nlh = rt_header(buf, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE);
	tc_header(nlh, ifindex, std::uint32_t{minor_of(id)} << 16, id);
	mnl_attr_put_strz(nlh, TCA_KIND, p.head_drop ? "pfifo_head_drop" : "bfifo");
	tc_fifo_qopt opt{};
	opt.limit = p.limit;
	mnl_attr_put(nlh, TCA_OPTIONS, sizeof opt, &opt);
	return nlh;
}

nlmsghdr *put_leaf_removal(char *buf, std::uint32_t ifindex, std::uint32_t id)
{
	// Whatever qdisc the leaf has: one without a handle of its own is
	// HTB's default, which the kernel refuses to remove (ENOENT).
	nlmsghdr *nlh = rt_header(buf, RTM_DELQDISC, 0);
	tc_header(nlh, ifindex, 0, id);
	return nlh;
}

namespace {

// The kernel dumps the qdiscs of every device whatever the request names,
// so one dump serves all the devices asked about.
struct qdisc_filter {
	const std::uint32_t *ifindex;
	vec<qdisc_entry> *tables;
	int count;
};

// A FIFO's limit, in its own unit; other kinds have none the shaper reads.
std::uint32_t fifo_limit(const tc_parse &t)
{
	std::uint32_t limit = 0;
	if (t.options != nullptr && mnl_attr_get_payload_len(t.options) >= sizeof(tc_fifo_qopt) &&
	    (std::strcmp(t.kind, "bfifo") == 0 || std::strcmp(t.kind, "pfifo") == 0 ||
	     std::strcmp(t.kind, "pfifo_head_drop") == 0))
		std::memcpy(&limit, mnl_attr_get_payload(t.options), sizeof limit);
	return limit;
}

int parse_htb_glob(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == TCA_HTB_INIT &&
	    mnl_attr_get_payload_len(attr) >= sizeof(tc_htb_glob)) {
		tc_htb_glob glob{};
		std::memcpy(&glob, mnl_attr_get_payload(attr), sizeof glob);
		*static_cast<std::uint32_t *>(data) = glob.direct_pkts;
	}
	return MNL_CB_OK;
}

// What an HTB root sent on unqueued (direct_packets_stat): packets whose
// class it did not have; 0 for other kinds.
std::uint32_t htb_direct(const tc_parse &t)
{
	std::uint32_t direct = 0;
	if (t.options != nullptr && std::strcmp(t.kind, "htb") == 0)
		mnl_attr_parse_nested(t.options, parse_htb_glob, &direct);
	return direct;
}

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
	tc_parse t{{}, nullptr, &e.stats};
	parse_tc(nlh, t);
	e.limit = fifo_limit(t);
	e.direct = htb_direct(t);
	std::memcpy(e.kind, t.kind, sizeof e.kind);
	return table.push(e) ? MNL_CB_OK : MNL_CB_ERROR;
}

} // namespace

int dump_qdiscs(nl_socket &rt, const std::uint32_t *ifindex, vec<qdisc_entry> *out, int count)
{
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_GETQDISC, NLM_F_DUMP);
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
	nlmsghdr *nlh = rt_header(req.data, RTM_GETQDISC, NLM_F_ECHO);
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
