// SPDX-License-Identifier: ISC
// Building nf_tables messages with libnftnl, whatever they make: the
// objects of a side's table, a set's elements, and rules expression by
// expression.  Every object is allocated through these; a failed
// allocation fails the whole batch at commit, and nothing of it is sent.
// What the shaper's table holds is built from them in layout.h.
#ifndef IPRATE_SHAPER_NFT_BUILD_H
#define IPRATE_SHAPER_NFT_BUILD_H

#include "netlink.h"
#include "schema.h"

#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/object.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/netfilter/nf_tables.h>

#include <cstdint>
#include <memory>

// Registers: a map key is built from the first word on (up to three); a
// police rule puts the packet's class in the word after the key.
constexpr std::uint32_t reg_1 = NFT_REG_1;
constexpr std::uint32_t reg_2 = NFT_REG32_01;

// Elements a message of a set's elements carries at most.
constexpr int elements_per_message = 64;

template <auto Free> struct deleter {
	template <typename T> void operator()(T *p) const { Free(p); }
};
using table_ptr = std::unique_ptr<nftnl_table, deleter<nftnl_table_free>>;
using chain_ptr = std::unique_ptr<nftnl_chain, deleter<nftnl_chain_free>>;
using set_ptr = std::unique_ptr<nftnl_set, deleter<nftnl_set_free>>;
using rule_ptr = std::unique_ptr<nftnl_rule, deleter<nftnl_rule_free>>;
using obj_ptr = std::unique_ptr<nftnl_obj, deleter<nftnl_obj_free>>;
using udata_ptr = std::unique_ptr<nftnl_udata_buf, deleter<nftnl_udata_buf_free>>;

nlmsghdr *add_msg(nl_batch &batch, std::uint16_t type, std::uint16_t flags);
chain_ptr chain_of(nl_batch &batch, side_id s, const char *chain);
set_ptr set_of(nl_batch &batch, side_id s, const char *set);
// A limit's object of `type` (a policer or a counter), by its name.
obj_ptr object_of(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t type);
obj_ptr object_named(nl_batch &batch, side_id s, const char *name, std::uint32_t type);
void put_object(nl_batch &batch, std::uint16_t type, std::uint16_t flags, nftnl_obj *o);
void put_set(nl_batch &batch, std::uint16_t type, std::uint16_t flags, nftnl_set *set);

// One element of a set, with its data or the object it refers to.
struct element {
	const void *key;
	std::uint32_t len;
	const void *data = nullptr;
	std::uint32_t data_len = 0;
	const char *objref = nullptr;
	const char *jump = nullptr; // a verdict map's: the chain jumped to
};
bool add_element(nl_batch &batch, nftnl_set *set, const element &el);

// What a message does to a set's elements.
struct set_change {
	std::uint16_t type;
	std::uint16_t flags;
};
// Elements of one limit's own, which none may hold already.
constexpr set_change elements_new{NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_EXCL};
// Elements that other limits may hold too.
constexpr set_change elements_shared{NFT_MSG_NEWSETELEM, NLM_F_CREATE};
constexpr set_change elements_gone{NFT_MSG_DELSETELEM, 0};

void put_elem(nl_batch &batch, set_change op, side_id s, const char *set, const element &el);

// `count` keys of `len` bytes each, one after another.
struct key_array {
	const void *keys;
	std::uint32_t len;
	int count;
};
// In messages of elements_per_message elements each.
void put_elements(nl_batch &batch, set_change op, side_id s, const char *set, const key_array &a);

// A rule being built: expressions are added until one cannot be
// allocated, and then the batch fails.
struct rule_build {
	nl_batch &batch;
	rule_ptr rule;

	nftnl_expr *expr(const char *kind);
};

// A rule of the side's `chain`, with its comment (if not null).
rule_build rule_in(nl_batch &batch, side_id s, const char *chain, const char *comment);
// Before `position`, or at the end of the chain.
void put_rule(rule_build &b, std::uint64_t position);

// Rule expressions.
void meta(rule_build &b, std::uint32_t key, std::uint32_t dreg);
void meta_set(rule_build &b, std::uint32_t key, std::uint32_t sreg);
void payload(rule_build &b, std::uint32_t base, std::uint32_t offset, std::uint32_t len,
	     std::uint32_t dreg);
void cmp(rule_build &b, std::uint32_t op, const void *data, std::uint32_t len,
	 std::uint32_t sreg = reg_1);
void bitwise_and(rule_build &b, std::uint32_t mask, std::uint32_t dreg = reg_1);
// The first `len` bytes of the first register and on, with `mask`.
void bitwise_and(rule_build &b, const std::uint8_t *mask, std::uint32_t len);
void immediate(rule_build &b, std::uint32_t value);
// A Jenkins hash of `len` bytes from `sreg` on, seeded with `seed`, into
// `dreg`: a word that stands for a longer value.
void jhash(rule_build &b, std::uint32_t sreg, std::uint32_t len, std::uint32_t seed,
	   std::uint32_t dreg);
// A number that grows by one with each packet, modulo `modulus`, plus
// `offset`, into `dreg`.
void numgen(rule_build &b, std::uint32_t modulus, std::uint32_t offset, std::uint32_t dreg);
// Adds to a map with timeouts the element of the key from the first
// register on and the data in `sreg_data`, unless it holds the key; an
// update also starts the element's timeout again.
struct set_ref {
	const char *name;
	std::uint32_t id;
};
void dynset(rule_build &b, const set_ref &set, bool update, std::uint32_t sreg_data);
struct lookup_args {
	const char *set;
	std::uint32_t set_id;
	std::uint32_t sreg = reg_1;
	std::uint32_t dreg = 0; // a map's data goes there; 0 for a set
	bool inverted = false;
	bool verdicts = false; // a map of verdicts, which the rule follows
};
void lookup(rule_build &b, const lookup_args &a);
void objref(rule_build &b, const char *map, std::uint32_t map_id);
void verdict(rule_build &b, int code, const char *chain);

#endif
