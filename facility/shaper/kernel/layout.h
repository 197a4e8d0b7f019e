// SPDX-License-Identifier: ISC
// The nf_tables messages that build the layout schema.h describes.  Each
// builder adds to a batch the messages that create (or delete) one part of
// it.  A rule `position` is the handle of the rule it goes before; 0
// appends it.
// Each object's builders are in a file of its own (nft_parts.h lists
// them), beside what reads that object back (query.h).  The records they
// take from the planner (a hook's device list, a class's flow queues) are
// in table_records.h.
#ifndef IPRATE_SHAPER_LAYOUT_H
#define IPRATE_SHAPER_LAYOUT_H

#include "netlink.h"
#include "schema.h"
#include "table_records.h"

#include <cstdint>

// The side's table with its main chain, fixed sets and rules, and hook
// chains on `devices`.
void add_table(nl_batch &batch, side_id s, device_list devices);
// `devices` to the hook chains `now` describes, as far as they have room,
// then in new ones.
void add_devices(nl_batch &batch, side_id s, const side_hooks &now, device_list devices);
// Drops from the hook chains the names of `gone`, devices no longer
// present (the hooks' own, as side_hooks_of read them).
void drop_devices(nl_batch &batch, side_id s, const gone_device *gone, int count);
// The rule that sends a packet into the device of its class, through the
// devices map, which it brings if the table lacks it.
void add_queue_rule(nl_batch &batch, side_id s);
// A device's entry in the devices map, added (naming `ifindex`) or
// deleted.
void map_device(nl_batch &batch, side_id s, queue_device d, std::uint32_t ifindex, bool add);
void add_rebuilding_mark(nl_batch &batch, side_id s);
// A class's flow queues named to the table (or no more): the class's
// flows chain and its maps, with its `flow_queue_count` children (given
// only with `add`); the class's jump to the chain in the flowing map; and
// the `count` children in the classes set.
void put_flows(nl_batch &batch, side_id s, const flow_queues &q, bool add);
void add_prefix(nl_batch &batch, side_id s, std::uint8_t prefix, std::uint64_t position);
// A table of an earlier build brought to this one's rules, which ask each
// packet's family before they read its address, each new rule in place of
// the old, which goes in the same transaction: the rule at `old_rule` that
// passed all but IPv4 by those that pass all but IP and neighbour
// discovery, and a prefix length's jump at `jump` by one that asks.
void renew_ip_rules(nl_batch &batch, side_id s, std::uint64_t old_rule);
void renew_jump(nl_batch &batch, side_id s, std::uint8_t prefix, std::uint64_t jump);
void add_shape(nl_batch &batch, side_id s, shape sh, std::uint64_t position);
// A limit's policer, its counter and its entries, its class `id` among
// them.  A joint limit's other prefixes (`also`, `count` of them) each have
// entries of their own, which name its one policer, counter and class.
void add_limit(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps, std::uint32_t id,
	       const limit_key *also, int count);
void add_policer(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps,
		 const limit_key *also, int count);
void delete_policer(nl_batch &batch, side_id s, const limit_key &key, const limit_key *also,
		    int count);
void delete_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id,
		  const limit_key *also, int count);
// A joint limit's entries for the prefixes it gains (`gains` of them from
// `gain`), which queue in `id`, added, and those of the prefixes it loses
// removed.
void rejoin_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id,
		  const limit_key *gain, int gains, const limit_key *lose, int losses);
// A limit's carry (snapshot.h), named by its class `leaf`: its two
// counters made with what they hold, or taken away.
void add_carry(nl_batch &batch, side_id s, std::uint32_t leaf, std::uint64_t bytes,
	       std::uint64_t packets, std::uint64_t drops);
void delete_carry(nl_batch &batch, side_id s, std::uint32_t leaf);
// Points a limit's queue entry (and a joint limit's other prefixes') at
// another class.
void requeue_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t id,
		   const limit_key *also, int count);
// Elements of the spans set, added or deleted as they are.
void add_spans(nl_batch &batch, side_id s, const span_count *spans, int count);
void delete_spans(nl_batch &batch, side_id s, const span_count *spans, int count);
// The spans set made anew, empty, in place of one of another form.
void remake_spans(nl_batch &batch, side_id s);
void delete_rule(nl_batch &batch, side_id s, const char *chain, std::uint64_t handle);
void delete_shape(nl_batch &batch, side_id s, shape sh);
void delete_prefix(nl_batch &batch, side_id s, std::uint8_t prefix);
void delete_table(nl_batch &batch, side_id s);

// Elements of a fixed set, each `len` bytes, added or deleted in as few
// messages as they fit.
void add_elements(nl_batch &batch, side_id s, const char *set, const void *keys, std::uint32_t len,
		  int count);
void delete_elements(nl_batch &batch, side_id s, const char *set, const void *keys,
		     std::uint32_t len, int count);

// The hook attribute nf_tables gained in Linux 6.17: a device name prefix,
// which with the empty string covers every device, present or future.
constexpr std::uint16_t nfta_device_prefix = 2;

// Whether the libnftnl this process runs with reads a chain hooked by
// prefix.  The nft program reads the ruleset through the same library, and
// one that cannot read such a chain fails on it: nft 1.0.6 then retries a
// listing of the whole ruleset for ever.
bool library_reads_prefix_hooks();

#endif
