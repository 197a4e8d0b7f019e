// SPDX-License-Identifier: ISC
// The HTB classes of the shaper's devices: made, changed and removed, and
// read back.
#include "rt_parts.h"

#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

// One request both makes and changes a class, so `p` has to carry every parameter: a field left at
// zero is sent as zero, not kept from the class that is there.
nlmsghdr *put_class(char *buf, std::uint32_t ifindex, std::uint32_t id, std::uint32_t parent,
		    const class_params &p)
{
	// Without NLM_F_EXCL: a class that is there already is changed.
	nlmsghdr *nlh = rt_header(buf, RTM_NEWTCLASS, NLM_F_CREATE);
	tc_header(nlh, ifindex, id, parent);
	mnl_attr_put_strz(nlh, TCA_KIND, "htb");
	nlattr *opts = mnl_attr_nest_start(nlh, TCA_OPTIONS);
	// Zeroed first, so `prio` stays 0: the classes made here all share HTB's highest priority.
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

nlmsghdr *put_class_removal(char *buf, std::uint32_t ifindex, std::uint32_t id)
{
	nlmsghdr *nlh = rt_header(buf, RTM_DELTCLASS, 0);
	// Parent 0 leaves the class to be found by its handle alone.
	tc_header(nlh, ifindex, id, 0);
	return nlh;
}

int class_parent(nl_socket &rt, std::uint32_t ifindex, std::uint32_t id, std::uint32_t &parent)
{
	nl_request req{};
	// The kernel answers a get of one class as it tells listeners of a
	// change: to the asker only when asked to echo it.
	nlmsghdr *nlh = rt_header(req.data, RTM_GETTCLASS, NLM_F_ECHO);
	tc_header(nlh, ifindex, id, 0);
	// Zeroed before the query, so a failed one leaves 0. A class directly under the qdisc gives
	// TC_H_ROOT, not 0.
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

int holds_other_class(nl_socket &rt, std::uint32_t ifindex, std::uint16_t major, std::uint32_t id,
		      bool &others)
{
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_GETTCLASS, NLM_F_DUMP);
	tc_header(nlh, ifindex, 0, 0);
	other_class walk{major, id, false};
	const int err = nl_dump_first_page(
		rt, nlh,
		[](const nlmsghdr *msg, void *data) {
			auto &w = *static_cast<other_class *>(data);
			const tcmsg *tcm = tc_message(msg);
			// The major is the handle's upper 16 bits: with major 1 and id 0x10005, 0x10006
			// counts, while 0x10005 itself and 0x20006 do not.
			if (tcm != nullptr && tcm->tcm_handle >> 16 == w.major &&
			    tcm->tcm_handle != w.id)
				w.found = true;
			return MNL_CB_OK;
		},
		&walk);
	others = walk.found;
	return err;
}

namespace {

int parse_htb_opts(const nlattr *attr, void *data)
{
	// A longer payload is accepted and its tail ignored; a shorter one leaves the parameters at
	// zero.
	if (mnl_attr_get_type(attr) == TCA_HTB_PARMS &&
	    mnl_attr_get_payload_len(attr) >= sizeof(tc_htb_opt)) {
		tc_htb_opt opt{};
		std::memcpy(&opt, mnl_attr_get_payload(attr), sizeof opt);
		*static_cast<class_params *>(data) = {opt.rate.rate, opt.ceil.rate, opt.buffer,
						      opt.cbuffer, opt.quantum};
	}
	return MNL_CB_OK;
}

// `table` has lost its type: parse_class casts it back to vec<class_entry>, so it must point to
// one.
struct dump_filter {
	std::uint32_t ifindex;
	void *table;
};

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
	// The statistics are parsed straight into `e`, so this has to come before `e` is pushed.
	tc_parse t{{}, nullptr, &e.stats};
	parse_tc(nlh, t);
	if (std::strcmp(t.kind, "htb") != 0)
		return MNL_CB_OK;
	// The layout of the options depends on the kind, so they are read only once it is known to be
	// htb.
	if (t.options != nullptr)
		mnl_attr_parse_nested(t.options, parse_htb_opts, &e.params);
	return table.push(e) ? MNL_CB_OK : MNL_CB_ERROR;
}

} // namespace

int dump_classes(nl_socket &rt, std::uint32_t ifindex, vec<class_entry> &out)
{
	nl_request req{};
	nlmsghdr *nlh = rt_header(req.data, RTM_GETTCLASS, NLM_F_DUMP);
	tc_header(nlh, ifindex, 0, 0);
	out.clear();
	dump_filter f{ifindex, &out};
	const int err = nl_query(rt, nlh, parse_class, &f);
	// A failed push ends the walk without setting errno, so ENOMEM takes the place of whatever the
	// query returned. After another error, `out` may hold the classes read before it.
	return out.failed() ? ENOMEM : err;
}
