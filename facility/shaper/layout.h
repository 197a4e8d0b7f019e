// SPDX-License-Identifier: ISC
// How limits are laid out in the kernel: names, keys and the nf_tables
// messages that build the layout.
//
// Each direction is a side of its own: a netdev table named iprate-read or
// iprate-write, whose base chain sits on the ingress (reads, matched on the
// source address) or the egress (writes, the destination address) of the
// interfaces (every one, with a hook by device prefix; those present at
// each set, with a hook that names them), and an IFB device of the same
// name whose root cuts offload bursts into frames above HTB, which has one
// class per limit.  A packet that limits match is put in one class, that
// of the most specific limit (the longest prefix, then a protocol, then a
// port), by setting its priority to the class, and is sent into the IFB,
// whose queue lets it out at the class's rate.  Every other limit that
// matches polices it: a token bucket at that limit's rate, which drops what
// is over.  Loopback traffic is policed by every limit it matches, and
// never queued.
//
// The limits of one prefix length sit behind one rule of the base chain: a
// lookup of the masked address in set `block<prefix>` (every block that has
// or had a limit of that length) jumps to chain `net<prefix>`, longest
// prefix first.  There each shape of key in use (with or without protocol,
// with or without port) has two maps keyed by the masked address and, as
// the shape says, the protocol and port: `limits<...>` finds the limit's
// policer, `queues<...>` its class (`-rw` after either for rw limits).  A
// packet's first match queues it; later matches police it.  Traffic to or
// from no limited block costs one lookup per prefix length in use.
#ifndef IPRATE_SHAPER_LAYOUT_H
#define IPRATE_SHAPER_LAYOUT_H

#include "netlink.h"
#include "request.h"

#include <array>
#include <cstdint>

// One half of the facility: the read side or the write side.
enum side_id : std::uint8_t { side_read, side_write };
constexpr int side_count = 2;

struct side {
	const char *name;          // the table and its IFB device
	const char *base_chain;    // "ingress" or "egress"
	std::uint32_t hooknum;     // NF_NETDEV_INGRESS or NF_NETDEV_EGRESS
	std::uint32_t addr_offset; // of the matched address in the IP header
};

const side &side_of(side_id id);

// The shape of a key, which picks its maps.  An rw limit has maps of its
// own on each side, so that it and a limit of one direction on the same
// block, protocol and port are two entries, as they are two limits.
struct shape {
	std::uint8_t prefix;
	bool proto;
	bool port;
	bool both; // an rw limit
};

shape shape_of(const limit_key &key);

// Shapes in the order a packet meets them within one prefix length: the
// more specific first (0: protocol and port, 2: port, 4: protocol, 6: any),
// the limit of one direction before the rw one (one more).
constexpr int rank_count = 8;
int rank_of(shape s);
shape shape_of_rank(std::uint8_t prefix, int rank);

// Texts of fixed size; none is longer than these allow.
struct name {
	std::array<char, 64> text;
	const char *c_str() const { return text.data(); }
};

// "limits24-proto-port": the policers of a shape; "queues24-proto-port":
// their classes; "-rw" after either for rw limits.
name limits_map(shape s);
name queues_map(shape s);
// "net24", the chain of a prefix length's maps; "block24", the set of its
// blocks.
name prefix_chain(std::uint8_t prefix);
name block_set(std::uint8_t prefix);
// "r-192.168.1.0/24-6-80": direction, block, protocol, port.
name object_name(const limit_key &key);

// Comments that tell the rules apart.  In the base chain: "net24" for the
// jump of a prefix length, and "queue" for the rule that sends into the IFB
// device.  In a prefix chain: the policers' map, the port's end if any,
// and "police" or "queue".
extern const char *const queue_comment;
extern const char *const loopback_comment;
name rule_comment(shape s, const char *end, bool queue);
// The prefix a base chain comment jumps for, or -1.
int prefix_of_comment(const char *comment);
// The rank of the shape whose rule a prefix chain comment names, or -1.
int rank_of_comment(std::uint8_t prefix, const char *comment);
// The rank of the shape a queues map holds, and its prefix length; -1 for
// a set that is not a queues map.
int rank_of_queues_map(const char *set, int &prefix);

// The map key of a limit, as the rules build it in registers: the masked
// address, then the protocol and the port, each padded to 32 bits.
struct map_key {
	std::array<std::uint8_t, 12> bytes;
	std::uint32_t len;
};

map_key key_bytes(const limit_key &key);

// The rate and bucket of a policer.
struct bucket {
	std::uint64_t rate;  // bytes per second
	std::uint32_t burst; // bytes beyond one second's worth
};

bucket bucket_of(std::int32_t bps);

// Device names, null-terminated, for a chain hooked on a list of devices.
using device_list = const char *const *;

// Batch builders.  Each adds the messages that create (or delete) one part
// of the layout.  A rule `position` is the handle of the rule it goes
// before; 0 appends it.
void add_table(nl_batch &batch, side_id s, device_list devices);
void add_devices(nl_batch &batch, side_id s, device_list devices);
void add_queue_rule(nl_batch &batch, side_id s, std::uint32_t ifindex);
void add_prefix(nl_batch &batch, side_id s, std::uint8_t prefix, std::uint64_t position);
void add_shape(nl_batch &batch, side_id s, shape sh, std::uint64_t position);
void add_limit(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps,
	       std::uint32_t classid);
void add_policer(nl_batch &batch, side_id s, const limit_key &key, std::int32_t bps);
void delete_policer(nl_batch &batch, side_id s, const limit_key &key);
void delete_limit(nl_batch &batch, side_id s, const limit_key &key, std::uint32_t classid);
void delete_rule(nl_batch &batch, side_id s, const char *chain, std::uint64_t handle);
void delete_shape(nl_batch &batch, side_id s, shape sh);
void delete_prefix(nl_batch &batch, side_id s, std::uint8_t prefix);
void delete_table(nl_batch &batch, side_id s);

// The hook attribute nf_tables gained in Linux 6.17: a device name prefix,
// which with the empty string covers every device, present or future.
constexpr std::uint16_t nfta_device_prefix = 2;

// Whether the libnftnl this process runs with reads a chain hooked by
// prefix.  The nft program reads the ruleset through the same library, and
// one that cannot read such a chain fails on it: nft 1.0.6 then retries a
// listing of the whole ruleset for ever.
bool library_reads_prefix_hooks();

#endif
