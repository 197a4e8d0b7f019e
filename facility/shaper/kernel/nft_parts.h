// SPDX-License-Identifier: ISC
// What the files that build and read a side's table share.  They keep a
// file an object, each object's building beside its reading: the table
// and its hook chains (nft_table.cpp), sets (nft_sets.cpp), their elements
// (nft_elements.cpp), rules (nft_rules.cpp), a limit's objects and the
// carries (nft_objects.cpp), and a class's flows chain with its maps
// (nft_flows.cpp).  Only those files include this one.
#ifndef IPRATE_SHAPER_NFT_PARTS_H
#define IPRATE_SHAPER_NFT_PARTS_H

#include "layout.h"
#include "nft_build.h"

#include <arpa/inet.h>
#include <libnftnl/common.h>
#include <linux/netfilter.h>

#include <cerrno>
#include <cstdint>

// Data type numbers the nft program shows sets by; concatenations pack
// them six bits apart.
constexpr std::uint32_t type_ipv4_addr = 7;
constexpr std::uint32_t type_ipv6_addr = 8;
constexpr std::uint32_t type_inet_proto = 12;
constexpr std::uint32_t type_inet_service = 13;
constexpr std::uint32_t type_mark = 19; // a 32-bit number in host order
constexpr std::uint32_t type_ifindex = 20;
constexpr std::uint32_t type_classid = 23;
constexpr std::uint32_t concat(std::uint32_t a, std::uint32_t b)
{
	return a << 6 | b;
}

// Set ids within one batch, by which rules made in the same batch find
// their sets.
constexpr std::uint32_t port_protocols_id = 1;
constexpr std::uint32_t same_port_id = 2;
constexpr std::uint32_t classes_id = 3;
constexpr std::uint32_t spans_id = 4;
constexpr std::uint32_t devices_id = 5;
constexpr std::uint32_t flowing_id = 6;

// The maps and the set of one shape, each with an id of its own.
enum class shape_map : std::uint32_t { limits, drops, queues, held };
inline std::uint32_t map_id(shape s, shape_map m)
{
	return 64 + (s.prefix * rank_count + static_cast<std::uint32_t>(rank_of(s))) * 4 +
	       static_cast<std::uint32_t>(m);
}

// What a set of the table is made with.  A map (NFT_SET_MAP) has data of
// `data_type`, four bytes or a verdict; one of objects (NFT_SET_OBJECT)
// refers to objects of `obj_type`.  With NFT_SET_TIMEOUT an element goes
// `timeout_ms` after it was last added or updated, and `size` bounds the
// elements.  The nft program shows class ids (in the keys or the data)
// by the byte order the set's user data gives them: host order.
struct table_set {
	const char *name;
	std::uint32_t id;
	std::uint32_t key_type;
	std::uint32_t key_len;
	std::uint32_t flags = 0;
	std::uint32_t data_type = 0;
	std::uint32_t obj_type = 0;
	bool host_order_key = false;
	bool host_order_data = false;
	std::uint64_t timeout_ms = 0;
	std::uint32_t size = 0;
};

// The one builder of every set of the table, from its record.  Made with
// NLM_F_CREATE, and `exclusive` with NLM_F_EXCL too: one of a limit's own,
// which no set of that name may hold already.
void add_set(nl_batch &batch, side_id s, const table_set &ts, bool exclusive = false);

// The sets a table is made with, and the rules of its main chain
// before the jumps.
void add_fixed_sets(nl_batch &batch, side_id s);
void add_fixed_rules(nl_batch &batch, side_id s);
// The rule that passes every packet but IPv4 and IPv6, and the one that
// passes neighbour discovery, before `position` (0: at the end).
void add_ip_rules(nl_batch &batch, side_id s, std::uint64_t position);
// Each device's major, as a class id of minor 0, to its ifindex.
void add_devices_map(nl_batch &batch, side_id s);
// One of a shape's maps, or its held set.
void add_shape_map(nl_batch &batch, side_id s, shape sh, shape_map m);
// The map from each class with flow queues to its flows chain.
void add_flowing_map(nl_batch &batch, side_id s);
// A packet whose class has flow queues goes through the class's flows
// chain, which picks one of them.
void add_flows_rule(nl_batch &batch, side_id s);

// Requests are written attribute by attribute: a question allocates
// nothing.
inline nlmsghdr *ask_header(nl_request &req, std::uint16_t type, std::uint16_t flags)
{
	return nftnl_nlmsg_build_hdr(req.data, type, NFPROTO_NETDEV,
				     static_cast<std::uint16_t>(NLM_F_ACK | flags), 0);
}

// An answer that only tells that the object is there.
inline int ignore_answer(const nlmsghdr * /*nlh*/, void * /*data*/)
{
	return MNL_CB_OK;
}

// A callback that cannot go on: the exchange fails with `err`.
inline int fail_with(int err)
{
	errno = err;
	return MNL_CB_ERROR;
}

inline bool valid_string(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0;
}

#endif
