// SPDX-License-Identifier: ISC
// The elements of a side's sets and maps, added and deleted in as few
// messages as they fit, and read back by hand: a dump may hold tens of
// thousands.
#include "nft_parts.h"
#include "query.h"

#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

// Changes and reads the elements of a side's sets and maps. Changes are queued on a batch, while
// reads ask the kernel at once and so do not see what is still queued. An answer is unpacked one
// nesting level per callback, from parse_elements() down to parse_data_value(). The element_walk
// given to the query passes through to parse_elem_list(), which calls its function once per keyed
// element, with pointers into the received message that hold only during that call.
struct element_view {
	const void *key;
	std::uint32_t key_len;
	const void *data;
	std::uint32_t data_len;
};

int parse_data_value(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == NFTA_DATA_VALUE) {
		auto &v = *static_cast<std::pair<const void *, std::uint32_t> *>(data);
		v = {mnl_attr_get_payload(attr), mnl_attr_get_payload_len(attr)};
	}
	return MNL_CB_OK;
}

int parse_elem_attr(const nlattr *attr, void *data)
{
	auto &el = *static_cast<element_view *>(data);
	// Stays null and 0 when the attribute holds no plain value, as with a verdict map's data.
	std::pair<const void *, std::uint32_t> value{nullptr, 0};
	switch (mnl_attr_get_type(attr)) {
	case NFTA_SET_ELEM_KEY:
		mnl_attr_parse_nested(attr, parse_data_value, &value);
		el.key = value.first;
		el.key_len = value.second;
		break;
	case NFTA_SET_ELEM_DATA:
		mnl_attr_parse_nested(attr, parse_data_value, &value);
		el.data = value.first;
		el.data_len = value.second;
		break;
	default: break;
	}
	return MNL_CB_OK;
}

struct element_walk {
	element_fn each;
	void *arg;
};

int parse_elem_list(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) != NFTA_LIST_ELEM)
		return MNL_CB_OK;
	element_view el{};
	mnl_attr_parse_nested(attr, parse_elem_attr, &el);
	// An element without a key, such as a catch-all, is not reported.
	if (el.key != nullptr) {
		const auto &walk = *static_cast<element_walk *>(data);
		walk.each(el.key, el.key_len, el.data, el.data_len, walk.arg);
	}
	return MNL_CB_OK;
}

int parse_elements_attr(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_LIST_ELEMENTS)
		mnl_attr_parse_nested(attr, parse_elem_list, data);
	return MNL_CB_OK;
}

int parse_elements(const nlmsghdr *nlh, void *data)
{
	// The attributes start after the nfgenmsg header. One message can hold many elements, and a
	// dump many messages, so this may run repeatedly with the same walk.
	mnl_attr_parse(nlh, sizeof(nfgenmsg), parse_elements_attr, data);
	return MNL_CB_OK;
}

// A map element's 32-bit datum: a class, or a count.
void take_queue_data(const void * /*key*/, std::uint32_t /*key_len*/, const void *data,
		     std::uint32_t data_len, void *arg)
{
	// A datum that is absent or of another size leaves the caller's preset value, such as the 0
	// from queue_of().
	if (data != nullptr && data_len == sizeof(std::uint32_t))
		std::memcpy(arg, data, data_len);
}

void count_element(const void * /*key*/, std::uint32_t /*key_len*/, const void * /*data*/,
		   std::uint32_t /*data_len*/, void *arg)
{
	++*static_cast<int *>(arg);
}

// With NLM_F_DUMP the request asks for the whole set; without it, for the elements the caller
// nests in it.
nlmsghdr *elements_request(nl_request &req, std::uint16_t flags, side_id s, const char *set)
{
	nlmsghdr *nlh = ask_header(req, NFT_MSG_GETSETELEM, flags);
	mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, side_of(s).name);
	mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set);
	return nlh;
}

// One element, by its key: the kernel answers with it, or ENOENT.
int get_element(nl_socket &sock, side_id s, const char *set, const void *key, std::uint32_t len,
		element_walk walk)
{
	nl_request req{};
	nlmsghdr *nlh = elements_request(req, 0, s, set);
	// The nests mirror what the parser unpacks: list, element, key, value. They close innermost
	// first, since each end fills in its own nest's length from where the message then stops.
	nlattr *list = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_LIST_ELEMENTS);
	nlattr *elem = mnl_attr_nest_start(nlh, NFTA_LIST_ELEM);
	nlattr *k = mnl_attr_nest_start(nlh, NFTA_SET_ELEM_KEY);
	mnl_attr_put(nlh, NFTA_DATA_VALUE, len, key);
	mnl_attr_nest_end(nlh, k);
	mnl_attr_nest_end(nlh, elem);
	mnl_attr_nest_end(nlh, list);
	return nl_query(sock, nlh, parse_elements, &walk);
}

} // namespace

void add_elements(nl_batch &batch, side_id s, const char *set, const void *keys, std::uint32_t len,
		  int count)
{
	// Without NLM_F_EXCL, an element that is already there is no error.
	put_elements(batch, elements_shared, s, set, {keys, len, count});
}

void delete_elements(nl_batch &batch, side_id s, const char *set, const void *keys,
		     std::uint32_t len, int count)
{
	// Deleting an element the set lacks is an error to nf_tables, and one error undoes the whole
	// transaction.
	put_elements(batch, elements_gone, s, set, {keys, len, count});
}

void add_spans(nl_batch &batch, side_id s, const span_count *spans, int count)
{
	// The whole span_count is the key, span and number together, so each count of a span is an
	// element of its own.
	put_elements(batch, elements_new, s, spans_set, {spans, sizeof *spans, count});
}

void delete_spans(nl_batch &batch, side_id s, const span_count *spans, int count)
{
	put_elements(batch, elements_gone, s, spans_set, {spans, sizeof *spans, count});
}

void map_device(nl_batch &batch, side_id s, queue_device d, std::uint32_t ifindex, bool add)
{
	// The key is a class id with minor 0, and the datum the interface index. A delete goes by key
	// alone, so it sends no datum.
	const std::uint32_t major = classid(d, 0);
	put_elem(batch, add ? elements_new : elements_gone, s, devices_map,
		 {&major, sizeof major, add ? &ifindex : nullptr, add ? 4U : 0U});
}

namespace {

void take_device(const void *key, std::uint32_t key_len, const void *data, std::uint32_t data_len,
		 void *arg)
{
	std::uint32_t major = 0;
	std::uint32_t ifindex = 0;
	if (key_len != sizeof major || data_len != sizeof ifindex)
		return;
	std::memcpy(&major, key, sizeof major);
	std::memcpy(&ifindex, data, sizeof ifindex);
	// Undoes map_device(): a key of 0x00120000 gives major 0x12. Entries with an unknown major or
	// a nonzero minor are passed over, which also keeps the index within the array.
	const int d = slot_of_major(major >> 16);
	if (d >= 0 && minor_of(major) == 0)
		static_cast<std::uint32_t *>(arg)[d] = ifindex;
}

} // namespace

int mapped_devices(nl_socket &sock, side_id s, std::uint32_t (&ifindex)[queue_device_count])
{
	// A device without an element reads as 0.
	std::fill(std::begin(ifindex), std::end(ifindex), 0U);
	return dump_elements(sock, s, devices_map, take_device, ifindex);
}

int queue_of(nl_socket &sock, side_id s, const limit_key &key, std::uint32_t &classid)
{
	const map_key k = key_bytes(key);
	// Cleared first, so that a missing key gives ENOENT and a class id of 0.
	classid = 0;
	return get_element(sock, s, queues_map(shape_of(key)).c_str(), k.bytes.data(), k.len,
			   {take_queue_data, &classid});
}

// Whether a span has its element `n`.
int has_span_element(nl_socket &sock, side_id s, const span_key &span, std::uint32_t n, bool &has)
{
	const span_count el{span, n};
	const int err = element_exists(sock, s, spans_set, &el, sizeof el);
	has = err == 0;
	// ENOENT is an answer here, not a failure; `has` is false on real errors too, so callers check
	// the return value first.
	return err == ENOENT ? 0 : err;
}

int span_count_of(nl_socket &sock, side_id s, const span_key &span, std::uint32_t &count)
{
	// The elements are 1 to the count: double past the last, then halve
	// the gap between the last found and the first missing.
	std::uint32_t found = 0;
	// `found` exists or is 0, and the search narrows the gap up to `missing`. For a count of 5 it
	// asks for 1, 2, 4 and 8, then 6 and 5, and stops with 5 and 6. This relies on the numbers
	// having no gaps.
	std::uint32_t missing = 1;
	bool has = false;
	int err = 0;
	// The bound stops the doubling before it would wrap to 0.
	while ((err = has_span_element(sock, s, span, missing, has)) == 0 && has &&
	       missing < 1U << 31) {
		found = missing;
		missing *= 2;
	}
	while (err == 0 && missing - found > 1) {
		const std::uint32_t mid = found + (missing - found) / 2;
		if ((err = has_span_element(sock, s, span, mid, has)) == 0)
			(has ? found : missing) = mid;
	}
	// After an error this is only the highest element seen so far.
	count = found;
	return err;
}

// Returns 0 when the class is taken and ENOENT when it is free, so the result must not be read as
// a boolean.
int class_taken(nl_socket &sock, side_id s, std::uint32_t classid)
{
	return element_exists(sock, s, classes_set, &classid, sizeof classid);
}

int element_exists(nl_socket &sock, side_id s, const char *set, const void *key, std::uint32_t len)
{
	// Only gives the callback something to count; the result is the error code.
	int found = 0;
	return get_element(sock, s, set, key, len, {count_element, &found});
}

int shape_holds_others(nl_socket &sock, side_id s, shape sh, bool &others)
{
	nl_request req{};
	nlmsghdr *nlh = elements_request(req, NLM_F_DUMP, s, queues_map(sh).c_str());
	int count = 0;
	element_walk walk{count_element, &count};
	const int err = nl_dump_first_page(sock, nlh, parse_elements, &walk);
	// One element is taken as the caller's own limit, so a second one settles it and the first
	// page is enough.
	others = count > 1;
	return err;
}

int dump_elements(nl_socket &sock, side_id s, const char *set, element_fn each, void *arg)
{
	nl_request req{};
	nlmsghdr *nlh = elements_request(req, NLM_F_DUMP, s, set);
	element_walk walk{each, arg};
	// `each` has already run on some elements when this returns EINTR, so a caller that reads
	// again must first reset what `arg` gathers, as mapped_devices() does on entry.
	return nl_query(sock, nlh, parse_elements, &walk);
}
