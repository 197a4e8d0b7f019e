// SPDX-License-Identifier: ISC
// How limits are laid out in the kernel's packet filter.
//
// Reads live in `table ip iprate`, in a chain on the input hook: packets
// this host receives, matched on their source address.  Writes live in
// `table netdev iprate`, in a chain on the egress hook of every interface:
// packets this host sends, matched on their destination address, and
// dropped after the IP stack, so that no sender sees an error.
//
// Each limit is a named limit object, a token bucket that passes its rate
// and drops the rest.  The object is found through a map, one per shape of
// key in use (prefix length, with or without protocol, with or without
// port), keyed by the masked address and, as the shape says, the protocol
// and port.  The maps of one prefix length sit behind one rule of the base
// chain: a lookup of the masked address in set `block<prefix>`, every block
// that has or had a limit of that length, jumps to chain `net<prefix>`,
// which holds the maps' rules.  Traffic to or from no limited block costs
// one lookup per prefix length in use, however many limits there are; a
// set or a delete touches single objects.
//
// A port is looked up on both ends of the packet, by one rule each; the
// source port's rule skips packets whose two ports are equal, which the
// destination port's rule has counted already.  Port rules see only
// protocols that carry ports.
#ifndef IPRATE_SHAPER_LAYOUT_H
#define IPRATE_SHAPER_LAYOUT_H

#include "netlink.h"
#include "request.h"

#include <array>
#include <cstdint>
#include <string>

// One half of the facility: the read side or the write side.
struct side {
	std::uint16_t family; // NFPROTO_IPV4 or NFPROTO_NETDEV
	const char *base_chain;
	std::uint32_t addr_offset;     // of the matched address in the IP header
	std::uint64_t smallest_bucket; // bytes
};

extern const side read_side;
extern const side write_side;

extern const char *const table_name;

// The shape of a key, which picks its map.
struct shape {
	std::uint8_t prefix;
	bool proto;
	bool port;
};

shape shape_of(const limit_key &key);

// "net24", "net24-proto", "net24-port" or "net24-proto-port".
std::string map_name(shape s);

// "r-192.168.1.0/24-6-80": direction, block, protocol, port.
std::string object_name(const limit_key &key);

// "net24", the chain of a prefix length's maps, and "block24", the set of
// its blocks.
std::string prefix_chain(std::uint8_t prefix);
std::string block_set(std::uint8_t prefix);

// Whether a set in a table holds limits (rather than being part of the
// fixed layout).
bool is_limit_map(const char *name);

// The map key of a limit, as the rule builds it in registers: the masked
// address, then the protocol and the port, each padded to 32 bits.
struct map_key {
	std::array<std::uint8_t, 12> bytes;
	std::uint32_t len;
};

map_key key_bytes(const limit_key &key);

// The rate and bucket of a limit object.
struct bucket {
	std::uint64_t rate;  // bytes per second
	std::uint32_t burst; // bytes beyond one second's worth
};

// `smallest` is the side's smallest bucket.
bucket bucket_of(std::int32_t bps, std::uint64_t smallest);

// Batch builders.  Each adds the messages that create (or delete) one part
// of the layout.  `set_id` names a map created earlier in the same batch.
// `devices` (null-terminated) is read on the write side only.
void add_table(nl_batch &batch, const side &s, const char *const *devices);
void add_devices(nl_batch &batch, const side &s, const char *const *devices);
void add_prefix(nl_batch &batch, const side &s, std::uint8_t prefix, std::uint32_t set_id);
void add_block(nl_batch &batch, const side &s, const limit_key &key);
// `jump` is the handle of the base chain's rule for the prefix length.
void delete_prefix(nl_batch &batch, const side &s, std::uint8_t prefix, std::uint64_t jump);
void add_map(nl_batch &batch, const side &s, shape sh, std::uint32_t set_id);
void add_limit(nl_batch &batch, const side &s, const limit_key &key, std::int32_t bps);
void add_same_port(nl_batch &batch, const side &s, std::uint16_t port);
void delete_limit(nl_batch &batch, const side &s, const limit_key &key);
void delete_rule(nl_batch &batch, const side &s, const char *chain, std::uint64_t handle);
void delete_map(nl_batch &batch, const side &s, shape sh);
void delete_table(nl_batch &batch, const side &s);

// The text each rule of a map carries as its comment: the map's name, then
// " dport" or " sport" for the port ends.
std::string rule_comment(shape sh, const char *end);

#endif
