// SPDX-License-Identifier: ISC
#include "rt_parts.h"

#include <linux/gen_stats.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

// Holds the small pieces from which rtnetlink requests are built and their answers read. A request
// starts with rt_header, then one family header, then attributes, since libmnl appends at the
// message's current end. Reading goes the other way: tc_message checks the length, then parse_tc
// walks the attributes and fills a tc_parse whose statistics go straight to the caller's
// class_stats.
nlmsghdr *rt_header(char *buf, std::uint16_t type, std::uint16_t flags)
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

const char *string_of(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0 ? mnl_attr_get_str(attr) : nullptr;
}

bool is_u32(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_U32) == 0;
}

int short_answer()
{
	// The callback's error reaches the caller of libmnl through errno.
	errno = EBADMSG;
	return MNL_CB_ERROR;
}

const tcmsg *tc_message(const nlmsghdr *nlh)
{
	return mnl_nlmsg_get_payload_len(nlh) < sizeof(tcmsg)
		       ? nullptr
		       : static_cast<const tcmsg *>(mnl_nlmsg_get_payload(nlh));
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

namespace {

int parse_stats(const nlattr *attr, void *data)
{
	auto &s = *static_cast<class_stats *>(data);
	const auto len = mnl_attr_get_payload_len(attr);
	const void *p = mnl_attr_get_payload(attr);
	// The struct's fields fill 12 bytes, 8 of bytes and 4 of packets; its sizeof may be larger
	// through padding.
	if (mnl_attr_get_type(attr) == TCA_STATS_BASIC && len >= 12) {
		std::memcpy(&s.bytes, p, sizeof s.bytes);
		std::uint32_t packets = 0;
		std::memcpy(&packets, static_cast<const char *>(p) + 8, sizeof packets);
		s.packets = packets;
	} else if (mnl_attr_get_type(attr) == TCA_STATS_PKT64 && len >= 8) {
		// The 64-bit count replaces the 32-bit one read before it.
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

int parse_tc_attr(const nlattr *attr, void *data)
{
	auto &t = *static_cast<tc_parse *>(data);
	switch (mnl_attr_get_type(attr)) {
	case TCA_KIND:
		// The copy stops a byte short of the array, so the caller must zero `kind` for it to end
		// in a null.
		if (const char *kind = string_of(attr))
			std::strncpy(t.kind, kind, sizeof t.kind - 1);
		break;
	// Points into the message, so it is good only while the receive buffer is.
	case TCA_OPTIONS: t.options = attr; break;
	case TCA_STATS2: mnl_attr_parse_nested(attr, parse_stats, t.stats); break;
	default: break;
	}
	return MNL_CB_OK;
}

} // namespace

void parse_tc(const nlmsghdr *nlh, tc_parse &t)
{
	mnl_attr_parse(nlh, sizeof(tcmsg), parse_tc_attr, &t);
}
