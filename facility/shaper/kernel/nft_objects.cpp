// SPDX-License-Identifier: ISC
// A limit's objects, its policer and its counter, with its entries in
// the shape's maps; and the carries, counters that keep what a limit's
// class counted before it was replaced.  Built, and read back by hand.
#include "nft_parts.h"
#include "query.h"
#include "snapshot.h"

#include <arpa/inet.h>
#include <endian.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace {

void put_limit_object(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps)
{
	const bucket b = bucket_of(bps);
	obj_ptr o = object_of(batch, s, key, NFT_OBJECT_LIMIT);
	if (!o)
		return;
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_RATE, b.rate);
	nftnl_obj_set_u64(o.get(), NFTNL_OBJ_LIMIT_UNIT, 1);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_BURST, b.burst);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_TYPE, NFT_LIMIT_PKT_BYTES);
	nftnl_obj_set_u32(o.get(), NFTNL_OBJ_LIMIT_FLAGS, NFT_LIMIT_F_INV);
	put_object(batch, NFT_MSG_NEWOBJ, NLM_F_CREATE | NLM_F_EXCL, o.get());
}

// What a limit's element in a map gives: 4 bytes of data, or an object.
struct key_value {
	const void *data;
	const char *objref;
};

void put_key_elem(nl_batch &batch, set_change op, side_id s, const name &map, const limit_key &key,
		  key_value v)
{
	const map_key k = key_bytes(key);
	put_elem(batch, op, s, map.c_str(),
		 {k.bytes.data(), k.len, v.data, v.data != nullptr ? 4U : 0U, v.objref});
}

struct object_view {
	const char *name;
	std::uint32_t type;
	std::uint64_t values[2]; // rate and burst, or packets and bytes
};

std::uint64_t be_u64(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_U64) == 0 ? be64toh(mnl_attr_get_u64(attr)) : 0;
}

std::uint64_t be_u32(const nlattr *attr)
{
	return mnl_attr_validate(attr, MNL_TYPE_U32) == 0 ? be32toh(mnl_attr_get_u32(attr)) : 0;
}

int parse_object_data(const nlattr *attr, void *data)
{
	auto &o = *static_cast<object_view *>(data);
	const auto type = mnl_attr_get_type(attr);
	if (o.type == NFT_OBJECT_LIMIT) {
		if (type == NFTA_LIMIT_RATE)
			o.values[0] = be_u64(attr);
		else if (type == NFTA_LIMIT_BURST)
			o.values[1] = be_u32(attr);
	} else if (o.type == NFT_OBJECT_COUNTER) {
		if (type == NFTA_COUNTER_PACKETS)
			o.values[0] = be_u64(attr);
		else if (type == NFTA_COUNTER_BYTES)
			o.values[1] = be_u64(attr);
	}
	return MNL_CB_OK;
}

int parse_object_attr(const nlattr *attr, void *data)
{
	auto &o = *static_cast<object_view *>(data);
	switch (mnl_attr_get_type(attr)) {
	case NFTA_OBJ_NAME:
		if (valid_string(attr))
			o.name = mnl_attr_get_str(attr);
		break;
	case NFTA_OBJ_TYPE: o.type = static_cast<std::uint32_t>(be_u32(attr)); break;
	default: break;
	}
	return MNL_CB_OK;
}

// An object's values, read once its type is known: its data is read by
// its type.
void parse_object_values(const nlmsghdr *nlh, object_view &o)
{
	mnl_attr_parse(
		nlh, sizeof(nfgenmsg),
		[](const nlattr *attr, void *view) {
			if (mnl_attr_get_type(attr) == NFTA_OBJ_DATA)
				mnl_attr_parse_nested(attr, parse_object_data, view);
			return MNL_CB_OK;
		},
		&o);
}

struct object_walk {
	policer_fn policer;
	counter_fn counter;
	void *arg;
};

int parse_object(const nlmsghdr *nlh, void *data)
{
	auto &walk = *static_cast<object_walk *>(data);
	object_view o{};
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_object_attr, &o);
	limit_key key{};
	if (o.name == nullptr || !key_of_object_name(o.name, key))
		return MNL_CB_OK;
	// The type is known only once the object's attributes are read.
	parse_object_values(nlh, o);
	if (o.type == NFT_OBJECT_LIMIT && walk.policer != nullptr)
		walk.policer(key,
			     bps_of_bucket(o.values[0], static_cast<std::uint32_t>(o.values[1])),
			     walk.arg);
	else if (o.type == NFT_OBJECT_COUNTER && walk.counter != nullptr)
		walk.counter(key, o.values[0], o.values[1], walk.arg);
	return MNL_CB_OK;
}

// The class and the part a carry's name gives; false for another name.
bool carry_of_name(const char *text, std::uint32_t &leaf, bool &dropped)
{
	for (const bool d : {false, true}) {
		const name prefix = carry_name(0, d);
		const std::size_t len = std::strlen(prefix.c_str()) - 8;
		if (std::strncmp(text, prefix.c_str(), len) != 0 || std::strlen(text + len) != 8)
			continue;
		char *end = nullptr;
		const unsigned long id = std::strtoul(text + len, &end, 16);
		// Eight hex digits, which a class id always fills.
		if (end != text + len + 8)
			return false;
		leaf = static_cast<std::uint32_t>(id);
		dropped = d;
		return true;
	}
	return false;
}

// The carries read, and the next one whose drops may come.
struct carries_read {
	vec<carry_count> *out;
	int next;
};

int parse_carry(const nlmsghdr *nlh, void *data)
{
	auto &r = *static_cast<carries_read *>(data);
	object_view o{};
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_object_attr, &o);
	std::uint32_t leaf = 0;
	bool dropped = false;
	if (o.name == nullptr || o.type != NFT_OBJECT_COUNTER ||
	    !carry_of_name(o.name, leaf, dropped))
		return MNL_CB_OK;
	parse_object_values(nlh, o);
	vec<carry_count> &out = *r.out;
	if (!dropped) {
		out.push({leaf, o.values[1], o.values[0], 0});
		return MNL_CB_OK;
	}
	// The drops are asked for in the order the carries were found.
	while (r.next < out.size() && out[r.next].leaf != leaf)
		++r.next;
	if (r.next < out.size())
		out[r.next].drops = o.values[0];
	return MNL_CB_OK;
}

int ask_carries(nl_socket &sock, side_id s, const std::uint32_t *leaves, int count, bool dropped,
		carries_read &r)
{
	request_batch batch{sock, parse_carry, &r};
	for (int i = 0; i < count && batch.error() == 0; ++i) {
		const std::uint32_t leaf = dropped ? (*r.out)[i].leaf : leaves[i];
		nlmsghdr *nlh =
			nftnl_nlmsg_build_hdr(batch.next(), NFT_MSG_GETOBJ, NFPROTO_NETDEV, 0, 0);
		mnl_attr_put_strz(nlh, NFTA_OBJ_TABLE, side_of(s).name);
		mnl_attr_put_strz(nlh, NFTA_OBJ_NAME, carry_name(leaf, dropped).c_str());
		mnl_attr_put_u32(nlh, NFTA_OBJ_TYPE, htobe32(NFT_OBJECT_COUNTER));
		batch.done(ENOENT);
	}
	return batch.flush();
}

} // namespace

void add_policer(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps,
		 const limit_key *also, int count)
{
	put_limit_object(batch, s, key, bps);
	const name owner = object_name(key);
	for (int i = -1; i < count; ++i) {
		const limit_key &k = i < 0 ? key : also[i];
		put_key_elem(batch, elements_new, s, limits_map(shape_of(k)), k,
			     {nullptr, owner.c_str()});
	}
}

void delete_policer(nl_batch &batch, side_id s, const limit_key &key, const limit_key *also,
		    int count)
{
	// The elements first: they hold references to the object.
	for (int i = -1; i < count; ++i) {
		const limit_key &k = i < 0 ? key : also[i];
		put_key_elem(batch, elements_gone, s, limits_map(shape_of(k)), k,
			     {nullptr, nullptr});
	}
	put_object(batch, NFT_MSG_DELOBJ, 0, object_of(batch, s, key, NFT_OBJECT_LIMIT).get());
}

namespace {

// The entries of one prefix `k` of the limit whose policer and counter are
// named `owner`, but for its policer's: its counter's and its queue's, and
// the block and port pair a new one shares with other limits.
void put_prefix_entries(nl_batch &batch, side_id s, const limit_key &k, const name &owner,
			std::uint32_t id, bool add)
{
	const shape sh = shape_of(k);
	if (!add) {
		put_key_elem(batch, elements_gone, s, drops_map(sh), k, {nullptr, nullptr});
		put_key_elem(batch, elements_gone, s, queues_map(sh), k, {nullptr, nullptr});
		return;
	}
	put_key_elem(batch, elements_new, s, drops_map(sh), k, {nullptr, owner.c_str()});
	put_key_elem(batch, elements_new, s, queues_map(sh), k, {&id, nullptr});
	// Without NLM_F_EXCL from here on: other limits may share the block and
	// the port pair.
	std::uint8_t block[16];
	const std::uint32_t len = addr_bytes(k, block);
	put_elem(batch, elements_shared, s, block_set(sh.prefix).c_str(), {block, len});
	if (k.port != 0) {
		std::array<std::uint8_t, 8> pair{};
		const std::uint16_t p = htons(k.port);
		std::memcpy(pair.data(), &p, sizeof p);
		std::memcpy(pair.data() + 4, &p, sizeof p);
		put_elem(batch, elements_shared, s, same_port_set,
			 {pair.data(), static_cast<std::uint32_t>(pair.size())});
	}
}

} // namespace

void add_limit(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps, std::uint32_t id,
	       const limit_key *also, int count)
{
	add_policer(batch, s, key, bps, also, count);
	put_object(batch, NFT_MSG_NEWOBJ, NLM_F_CREATE | NLM_F_EXCL,
		   object_of(batch, s, key, NFT_OBJECT_COUNTER).get());
	put_elem(batch, elements_new, s, classes_set, {&id, sizeof id});
	const name owner = object_name(key);
	for (int i = -1; i < count; ++i)
		put_prefix_entries(batch, s, i < 0 ? key : also[i], owner, id, true);
}

void delete_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id,
		  const limit_key *also, int count)
{
	delete_policer(batch, s, key, also, count);
	const name owner = object_name(key);
	for (int i = -1; i < count; ++i)
		put_prefix_entries(batch, s, i < 0 ? key : also[i], owner, id, false);
	put_object(batch, NFT_MSG_DELOBJ, 0, object_of(batch, s, key, NFT_OBJECT_COUNTER).get());
	put_elem(batch, elements_gone, s, classes_set, {&id, sizeof id});
}

void rejoin_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id,
		  const limit_key *gain, int gains, const limit_key *lose, int losses)
{
	const name owner = object_name(key);
	for (int i = 0; i < losses; ++i) {
		put_key_elem(batch, elements_gone, s, limits_map(shape_of(lose[i])), lose[i],
			     {nullptr, nullptr});
		put_prefix_entries(batch, s, lose[i], owner, id, false);
	}
	for (int i = 0; i < gains; ++i) {
		put_key_elem(batch, elements_new, s, limits_map(shape_of(gain[i])), gain[i],
			     {nullptr, owner.c_str()});
		put_prefix_entries(batch, s, gain[i], owner, id, true);
	}
}

void add_carry(nl_batch &batch, side_id s, std::uint32_t leaf, std::uint64_t bytes,
	       std::uint64_t packets, std::uint64_t drops)
{
	// A counter object takes the values it starts from; nothing counts
	// into a carry, which no rule names.  Without NLM_F_EXCL: a carry
	// left by an earlier build would refuse every change of the side.
	for (const bool dropped : {false, true}) {
		obj_ptr o = object_named(batch, s, carry_name(leaf, dropped).c_str(),
					 NFT_OBJECT_COUNTER);
		if (!o)
			return;
		nftnl_obj_set_u64(o.get(), NFTNL_OBJ_CTR_PKTS, dropped ? drops : packets);
		nftnl_obj_set_u64(o.get(), NFTNL_OBJ_CTR_BYTES, dropped ? 0 : bytes);
		put_object(batch, NFT_MSG_NEWOBJ, NLM_F_CREATE, o.get());
	}
}

void delete_carry(nl_batch &batch, side_id s, std::uint32_t leaf)
{
	for (const bool dropped : {false, true})
		put_object(batch, NFT_MSG_DELOBJ, 0,
			   object_named(batch, s, carry_name(leaf, dropped).c_str(),
					NFT_OBJECT_COUNTER)
				   .get());
}

void requeue_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id,
		   const limit_key *also, int count)
{
	for (int i = -1; i < count; ++i) {
		const limit_key &k = i < 0 ? key : also[i];
		const name map = queues_map(shape_of(k));
		put_key_elem(batch, elements_gone, s, map, k, {nullptr, nullptr});
		put_key_elem(batch, elements_new, s, map, k, {&id, nullptr});
	}
}

int get_objects(nl_socket &sock, side_id s, const vec<limit_rec> &limits, policer_fn policer,
		counter_fn counter, void *arg)
{
	object_walk walk{policer, counter, arg};
	request_batch batch{sock, parse_object, &walk};
	for (int i = 0; i < limits.size() && batch.error() == 0; ++i) {
		const name n = object_name(limits[i].key);
		for (const int type : {NFT_OBJECT_LIMIT, NFT_OBJECT_COUNTER}) {
			if ((type == NFT_OBJECT_LIMIT ? policer == nullptr : counter == nullptr))
				continue;
			nlmsghdr *nlh = nftnl_nlmsg_build_hdr(batch.next(), NFT_MSG_GETOBJ,
							      NFPROTO_NETDEV, 0, 0);
			mnl_attr_put_strz(nlh, NFTA_OBJ_TABLE, side_of(s).name);
			mnl_attr_put_strz(nlh, NFTA_OBJ_NAME, n.c_str());
			mnl_attr_put_u32(nlh, NFTA_OBJ_TYPE,
					 htobe32(static_cast<std::uint32_t>(type)));
			batch.done(ENOENT);
		}
	}
	return batch.flush();
}

int get_carries(nl_socket &sock, side_id s, const std::uint32_t *leaves, int count,
		vec<carry_count> &out)
{
	out.clear();
	// A carry's two counters come and go together: each limit costs one
	// request, and only a limit that has a carry a second.
	carries_read r{&out, 0};
	if (const int err = ask_carries(sock, s, leaves, count, false, r))
		return err;
	if (out.failed())
		return ENOMEM;
	if (const int err = ask_carries(sock, s, nullptr, out.size(), true, r))
		return err;
	std::sort(out.begin(), out.end(),
		  [](const carry_count &a, const carry_count &b) { return a.leaf < b.leaf; });
	return 0;
}
