// SPDX-License-Identifier: ISC
// The sets and maps of a side's table, each made by the one builder from
// its record, and what the shaper asks of a set itself.
#include "nft_parts.h"
#include "query.h"

#include <endian.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace {

// The protocols whose first four transport bytes are the two ports.
constexpr std::array<std::uint8_t, 5> port_protocols{IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE,
						     IPPROTO_SCTP, IPPROTO_DCCP};

// Byte orders the nft program reads from a set's user data to show its
// keys and data: host order for a class, network order for the rest.
constexpr std::uint8_t udata_key_byteorder = 0;
constexpr std::uint8_t udata_data_byteorder = 1;
constexpr std::uint32_t byteorder_host = 1;

// Adds user data only where a flag asks for it. The kernel stores these bytes without reading
// them, so they change what a listing shows and not how the set matches.
void show_host_order(nl_batch &batch, nftnl_set *set, const table_set &ts)
{
	if (!ts.host_order_key && !ts.host_order_data)
		return;
	// Each attribute takes 6 bytes, a type byte, a length byte and the 4-byte value, so the two
	// need 12 of the 64.
	udata_ptr ud{nftnl_udata_buf_alloc(64)};
	if (!ud) {
		batch.fail();
		return;
	}
	if (ts.host_order_key)
		nftnl_udata_put_u32(ud.get(), udata_key_byteorder, byteorder_host);
	if (ts.host_order_data)
		nftnl_udata_put_u32(ud.get(), udata_data_byteorder, byteorder_host);
	// The library copies the bytes into the set, so the buffer may be freed on return.
	nftnl_set_set_data(set, NFTNL_SET_USERDATA, nftnl_udata_buf_data(ud.get()),
			   nftnl_udata_buf_len(ud.get()));
}

// The one definition of this set, used for a new table and by `remake_spans`. `spans_stale`
// compares against the same `sizeof(span_count)`.
void add_spans_set(nl_batch &batch, side_id s)
{
	const table_set ts{.name = spans_set,
			   .id = spans_id,
			   .key_type = concat(concat(type_ipv4_addr, type_ipv4_addr), type_mark),
			   .key_len = sizeof(span_count),
			   .host_order_key = true};
	add_set(batch, s, ts);
}

// The parts are joined in the order `match_key` loads its registers: address, protocol, port.
// Changing one order without the other would make the rules look up keys that no element has.
std::uint32_t key_type(shape sh)
{
	std::uint32_t type =
		family_of_prefix(sh.prefix) == family_v6 ? type_ipv6_addr : type_ipv4_addr;
	if (sh.proto)
		type = concat(type, type_inet_proto);
	if (sh.port)
		type = concat(type, type_inet_service);
	return type;
}

// `data` is the array of rank sets, indexed by prefix. A set whose name is not that of a queues
// map gives a negative rank and is passed over.
int note_shape(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) != NFTA_SET_NAME || !valid_string(attr))
		return MNL_CB_OK;
	int prefix = 0;
	const int rank = rank_of_queues_map(mnl_attr_get_str(attr), prefix);
	if (rank >= 0) {
		auto &ranks = *static_cast<rank_set(*)[prefix_count]>(data);
		// One bit for each rank: with rank 0 noted already, rank 2 turns 1 into 5.
		ranks[prefix] = static_cast<rank_set>(ranks[prefix] | 1U << rank);
	}
	return MNL_CB_OK;
}

int parse_set(const nlmsghdr *nlh, void *data)
{
	mnl_attr_parse(nlh, sizeof(nfgenmsg), note_shape, data);
	return MNL_CB_OK;
}

int note_key_len(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == NFTA_SET_KEY_LEN &&
	    mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
		*static_cast<std::uint32_t *>(data) = be32toh(mnl_attr_get_u32(attr));
	return MNL_CB_OK;
}

int parse_set_key_len(const nlmsghdr *nlh, void *data)
{
	mnl_attr_parse(nlh, sizeof(nfgenmsg), note_key_len, data);
	return MNL_CB_OK;
}

} // namespace

// Without `exclusive` a set of that name already in the table is accepted, which lets
// `add_queue_rule` ask for the devices map whether or not it is there. With it the kernel answers
// EEXIST and the batch fails.
void add_set(nl_batch &batch, side_id s, const table_set &ts, bool exclusive)
{
	set_ptr set = set_of(batch, s, ts.name);
	if (!set)
		return;
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, ts.key_type);
	nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, ts.key_len);
	// The id lets rules later in the same batch refer to the set before it is committed.
	nftnl_set_set_u32(set.get(), NFTNL_SET_ID, ts.id);
	if (ts.flags != 0)
		nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, ts.flags);
	if ((ts.flags & NFT_SET_MAP) != 0) {
		nftnl_set_set_u32(set.get(), NFTNL_SET_DATA_TYPE, ts.data_type);
		// Data other than a verdict is declared as 4 bytes, so a map with wider data cannot be
		// built here.
		if (ts.data_type != NFT_DATA_VERDICT)
			nftnl_set_set_u32(set.get(), NFTNL_SET_DATA_LEN, 4);
	}
	if ((ts.flags & NFT_SET_OBJECT) != 0)
		nftnl_set_set_u32(set.get(), NFTNL_SET_OBJ_TYPE, ts.obj_type);
	if ((ts.flags & NFT_SET_TIMEOUT) != 0)
		nftnl_set_set_u64(set.get(), NFTNL_SET_TIMEOUT, ts.timeout_ms);
	if (ts.size != 0)
		nftnl_set_set_u32(set.get(), NFTNL_SET_DESC_SIZE, ts.size);
	show_host_order(batch, set.get(), ts);
	put_set(batch, NFT_MSG_NEWSET, NLM_F_CREATE | (exclusive ? NLM_F_EXCL : 0), set.get());
}

// Each device's major, as a class id of minor 0, to its ifindex.
void add_devices_map(nl_batch &batch, side_id s)
{
	const table_set ts{.name = devices_map,
			   .id = devices_id,
			   .key_type = type_classid,
			   .key_len = 4,
			   .flags = NFT_SET_MAP,
			   .data_type = type_ifindex,
			   .host_order_key = true,
			   .host_order_data = true};
	add_set(batch, s, ts);
}

void add_fixed_sets(nl_batch &batch, side_id s)
{
	const table_set protocols{.name = port_protocols_set,
				  .id = port_protocols_id,
				  .key_type = type_inet_proto,
				  .key_len = 1,
				  .flags = NFT_SET_CONSTANT};
	add_set(batch, s, protocols);
	// The elements must follow their set and precede the rules that look it up: the kernel refuses
	// changes to a constant set once a rule is bound to it.
	add_elements(batch, s, port_protocols_set, port_protocols.data(), 1,
		     static_cast<int>(port_protocols.size()));
	// Each 2-byte port fills a whole 4-byte register in a concatenated key, hence 8 bytes and not
	// 4.
	const table_set same_port{.name = same_port_set,
				  .id = same_port_id,
				  .key_type = concat(type_inet_service, type_inet_service),
				  .key_len = 8};
	add_set(batch, s, same_port);
	const table_set classes{.name = classes_set,
				.id = classes_id,
				.key_type = type_classid,
				.key_len = 4,
				.host_order_key = true};
	add_set(batch, s, classes);
	add_spans_set(batch, s);
}

// The held set's key is the shape's key with a class after it, as the police rule loads the
// priority into the register `match_key` returns: for an IPv4 address alone, the second.
void add_shape_map(nl_batch &batch, side_id s, shape sh, shape_map m)
{
	const name n = m == shape_map::limits  ? limits_map(sh)
		       : m == shape_map::drops ? drops_map(sh)
		       : m == shape_map::held  ? held_set(sh)
					       : queues_map(sh);
	const bool held = m == shape_map::held;
	table_set ts{.name = n.c_str(),
		     .id = map_id(sh, m),
		     .key_type = held ? concat(key_type(sh), type_classid) : key_type(sh),
		     .key_len = key_len(sh) + (held ? 4 : 0)};
	if (m == shape_map::queues) {
		ts.flags = NFT_SET_MAP;
		ts.data_type = type_classid;
		ts.host_order_data = true;
	} else if (!held) {
		ts.flags = NFT_SET_OBJECT;
		ts.obj_type = m == shape_map::limits ? NFT_OBJECT_LIMIT : NFT_OBJECT_COUNTER;
	}
	// A shape taken for absent that is there fails the batch here, before `add_shape` could add
	// its rules a second time.
	add_set(batch, s, ts, true);
}

// The elements go with the old set. The kernel refuses to delete a set that a rule still uses, so
// such rules must be deleted earlier in the batch.
void remake_spans(nl_batch &batch, side_id s)
{
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, spans_set).get());
	add_spans_set(batch, s);
}

// The rules that use these four must be deleted before them, or the kernel answers EBUSY.
void delete_shape(nl_batch &batch, side_id s, shape sh)
{
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, limits_map(sh).c_str()).get());
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, drops_map(sh).c_str()).get());
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, queues_map(sh).c_str()).get());
	put_set(batch, NFT_MSG_DELSET, 0, set_of(batch, s, held_set(sh).c_str()).get());
}

// Returns 0 where the set is there and an error otherwise, ENOENT for one that is absent; it is
// not a truth value.
int set_exists(nl_socket &sock, side_id s, const char *set_name)
{
	nl_request req{};
	nlmsghdr *nlh = ask_header(req, NFT_MSG_GETSET, 0);
	mnl_attr_put_strz(nlh, NFTA_SET_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_SET_NAME, set_name);
	return nl_query(sock, nlh, ignore_answer, nullptr);
}

int spans_stale(nl_socket &sock, side_id s, bool &stale)
{
	nl_request req{};
	nlmsghdr *nlh = ask_header(req, NFT_MSG_GETSET, 0);
	mnl_attr_put_strz(nlh, NFTA_SET_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_SET_NAME, spans_set);
	// An answer that gives no key length leaves 0 here, which counts as stale.
	std::uint32_t len = 0;
	const int err = nl_query(sock, nlh, parse_set_key_len, &len);
	// On an error `stale` is false and says nothing of the set, so the return value must be looked
	// at first. An absent set is such an error.
	stale = err == 0 && len != sizeof(span_count);
	return err;
}

// Only the queues maps are counted, which suffices because `add_shape` makes a shape's four sets
// in one batch. After an error the array may be filled in part.
int shapes_in_use(nl_socket &sock, side_id s, rank_set (&ranks)[prefix_count])
{
	nl_request req{};
	nlmsghdr *nlh = ask_header(req, NFT_MSG_GETSET, NLM_F_DUMP);
	mnl_attr_put_strz(nlh, NFTA_SET_TABLE, side_of(s).name);
	// `note_shape` only adds bits, so what an earlier read left must be cleared first.
	std::fill(std::begin(ranks), std::end(ranks), 0);
	return nl_query(sock, nlh, parse_set, &ranks);
}
