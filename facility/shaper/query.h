// SPDX-License-Identifier: ISC
// What the shaper asks the kernel before it plans a change.  Each question
// touches one object, or one page of a dump, so that its cost does not
// grow with the number of limits.  Each returns 0, ENOENT when the object
// is not there, or another errno.
#ifndef IPRATE_SHAPER_QUERY_H
#define IPRATE_SHAPER_QUERY_H

#include "layout.h"
#include "netlink.h"

#include <cstdint>
#include <string>
#include <vector>

int table_exists(nl_socket &sock, const side &s);
int set_exists(nl_socket &sock, const side &s, const std::string &name);
int limit_exists(nl_socket &sock, const side &s, const std::string &name);

// The devices the base chain is hooked on.
int chain_devices(nl_socket &sock, const side &s, std::vector<std::string> &devices);

// Whether a map holds other limits besides the one about to go; reads
// only the first page of its elements.
int map_holds_others(const side &s, const std::string &map, bool &others);

// The names of the maps of limits the side's table holds (one per shape in
// use).
int limit_maps(nl_socket &sock, const side &s, std::vector<std::string> &names);

// The handles of the rules in `chain` whose comment is one of `comments`.
int rule_handles(nl_socket &sock, const side &s, const std::string &chain,
		 const std::vector<std::string> &comments, std::vector<std::uint64_t> &handles);

#endif
