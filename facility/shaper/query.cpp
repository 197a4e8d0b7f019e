// SPDX-License-Identifier: ISC
#include "query.h"

#include <libnftnl/chain.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int ignore(const nlmsghdr * /*nlh*/, void * /*data*/)
{
	return MNL_CB_OK;
}

nlmsghdr *header(nl_buffer &buf, std::uint16_t type, const side &s, std::uint16_t flags)
{
	return nftnl_nlmsg_build_hdr(buf.data, type, s.family, flags, 0);
}

int parse_devices(const nlmsghdr *nlh, void *data)
{
	nftnl_chain *c = nftnl_chain_alloc();
	if (c == nullptr)
		return MNL_CB_ERROR;
	if (nftnl_chain_nlmsg_parse(nlh, c) == 0) {
		auto &devices = *static_cast<std::vector<std::string> *>(data);
		if (nftnl_chain_is_set(c, NFTNL_CHAIN_DEV))
			devices.emplace_back(nftnl_chain_get_str(c, NFTNL_CHAIN_DEV));
		if (const char *const *names = nftnl_chain_get_array(c, NFTNL_CHAIN_DEVICES))
			for (; *names != nullptr; ++names)
				devices.emplace_back(*names);
	}
	nftnl_chain_free(c);
	return MNL_CB_OK;
}

int count_elements(const nlmsghdr *nlh, void *data)
{
	nftnl_set *set = nftnl_set_alloc();
	if (set == nullptr)
		return MNL_CB_ERROR;
	if (nftnl_set_elems_nlmsg_parse(nlh, set) != 0) {
		nftnl_set_free(set);
		return MNL_CB_OK;
	}
	nftnl_set_elems_iter *it = nftnl_set_elems_iter_create(set);
	while (nftnl_set_elems_iter_next(it) != nullptr)
		++*static_cast<int *>(data);
	nftnl_set_elems_iter_destroy(it);
	nftnl_set_free(set);
	return MNL_CB_OK;
}

int collect_limit_maps(const nlmsghdr *nlh, void *data)
{
	nftnl_set *set = nftnl_set_alloc();
	if (set == nullptr)
		return MNL_CB_ERROR;
	if (nftnl_set_nlmsg_parse(nlh, set) == 0 &&
	    is_limit_map(nftnl_set_get_str(set, NFTNL_SET_NAME)))
		static_cast<std::vector<std::string> *>(data)->emplace_back(
			nftnl_set_get_str(set, NFTNL_SET_NAME));
	nftnl_set_free(set);
	return MNL_CB_OK;
}

struct handle_search {
	const std::vector<std::string> &comments;
	std::vector<std::uint64_t> &handles;
};

int parse_comment(const nftnl_udata *attr, void *data)
{
	if (nftnl_udata_type(attr) == NFTNL_UDATA_RULE_COMMENT)
		*static_cast<const char **>(data) =
			static_cast<const char *>(nftnl_udata_get(attr));
	return 0;
}

int match_rule(const nlmsghdr *nlh, void *data)
{
	nftnl_rule *r = nftnl_rule_alloc();
	if (r == nullptr)
		return MNL_CB_ERROR;
	std::uint32_t len = 0;
	const void *udata = nullptr;
	if (nftnl_rule_nlmsg_parse(nlh, r) == 0 &&
	    (udata = nftnl_rule_get_data(r, NFTNL_RULE_USERDATA, &len)) != nullptr) {
		const char *text = nullptr;
		auto &search = *static_cast<handle_search *>(data);
		if (nftnl_udata_parse(udata, len, parse_comment, &text) >= 0 && text != nullptr &&
		    std::find(search.comments.begin(), search.comments.end(), text) !=
			    search.comments.end())
			search.handles.push_back(nftnl_rule_get_u64(r, NFTNL_RULE_HANDLE));
	}
	nftnl_rule_free(r);
	return MNL_CB_OK;
}

} // namespace

int table_exists(nl_socket &sock, const side &s)
{
	nl_buffer buf;
	nlmsghdr *nlh = header(buf, NFT_MSG_GETTABLE, s, NLM_F_ACK);
	nftnl_table *t = nftnl_table_alloc();
	nftnl_table_set_str(t, NFTNL_TABLE_NAME, table_name);
	nftnl_table_nlmsg_build_payload(nlh, t);
	nftnl_table_free(t);
	return nl_query(sock, nlh, ignore, nullptr);
}

int set_exists(nl_socket &sock, const side &s, const std::string &name)
{
	nl_buffer buf;
	nlmsghdr *nlh = header(buf, NFT_MSG_GETSET, s, NLM_F_ACK);
	nftnl_set *set = nftnl_set_alloc();
	nftnl_set_set_str(set, NFTNL_SET_TABLE, table_name);
	nftnl_set_set_str(set, NFTNL_SET_NAME, name.c_str());
	nftnl_set_nlmsg_build_payload(nlh, set);
	nftnl_set_free(set);
	return nl_query(sock, nlh, ignore, nullptr);
}

int limit_exists(nl_socket &sock, const side &s, const std::string &name)
{
	nl_buffer buf;
	nlmsghdr *nlh = header(buf, NFT_MSG_GETOBJ, s, NLM_F_ACK);
	nftnl_obj *o = nftnl_obj_alloc();
	nftnl_obj_set_str(o, NFTNL_OBJ_TABLE, table_name);
	nftnl_obj_set_str(o, NFTNL_OBJ_NAME, name.c_str());
	nftnl_obj_set_u32(o, NFTNL_OBJ_TYPE, NFT_OBJECT_LIMIT);
	nftnl_obj_nlmsg_build_payload(nlh, o);
	nftnl_obj_free(o);
	return nl_query(sock, nlh, ignore, nullptr);
}

int chain_devices(nl_socket &sock, const side &s, std::vector<std::string> &devices)
{
	nl_buffer buf;
	nlmsghdr *nlh = header(buf, NFT_MSG_GETCHAIN, s, NLM_F_ACK);
	nftnl_chain *c = nftnl_chain_alloc();
	nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, table_name);
	nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, s.base_chain);
	nftnl_chain_nlmsg_build_payload(nlh, c);
	nftnl_chain_free(c);
	return nl_query(sock, nlh, parse_devices, &devices);
}

int map_holds_others(const side &s, const std::string &map, bool &others)
{
	nl_buffer buf;
	nlmsghdr *nlh = header(buf, NFT_MSG_GETSETELEM, s, NLM_F_DUMP | NLM_F_ACK);
	nftnl_set *set = nftnl_set_alloc();
	nftnl_set_set_str(set, NFTNL_SET_TABLE, table_name);
	nftnl_set_set_str(set, NFTNL_SET_NAME, map.c_str());
	nftnl_set_elems_nlmsg_build_payload(nlh, set);
	nftnl_set_free(set);
	int count = 0;
	const int err = nl_dump_first_page(nlh, count_elements, &count);
	others = count > 1;
	return err;
}

int limit_maps(nl_socket &sock, const side &s, std::vector<std::string> &names)
{
	nl_buffer buf;
	nlmsghdr *nlh = header(buf, NFT_MSG_GETSET, s, NLM_F_DUMP | NLM_F_ACK);
	nftnl_set *set = nftnl_set_alloc();
	nftnl_set_set_str(set, NFTNL_SET_TABLE, table_name);
	nftnl_set_nlmsg_build_payload(nlh, set);
	nftnl_set_free(set);
	return nl_query(sock, nlh, collect_limit_maps, &names);
}

int rule_handles(nl_socket &sock, const side &s, const std::string &chain,
		 const std::vector<std::string> &comments, std::vector<std::uint64_t> &handles)
{
	nl_buffer buf;
	nlmsghdr *nlh = header(buf, NFT_MSG_GETRULE, s, NLM_F_DUMP | NLM_F_ACK);
	nftnl_rule *r = nftnl_rule_alloc();
	nftnl_rule_set_str(r, NFTNL_RULE_TABLE, table_name);
	nftnl_rule_set_str(r, NFTNL_RULE_CHAIN, chain.c_str());
	nftnl_rule_nlmsg_build_payload(nlh, r);
	nftnl_rule_free(r);
	handle_search search{comments, handles};
	return nl_query(sock, nlh, match_rule, &search);
}
