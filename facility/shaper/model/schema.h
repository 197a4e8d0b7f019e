// SPDX-License-Identifier: ISC
// How limits are laid out in the kernel, as names and keys: what every
// part of the shaper agrees on, with no kernel in sight.
//
// Each direction is a side of its own: a netdev table named iprate-read or
// iprate-write, whose base chain sits on the ingress (reads, matched on
// the source address) or the egress (writes, the destination address) of
// the interfaces (every one, with a hook by device prefix; those present
// at each set, with a hook that names them), and the IFB devices of the
// side's (queue.h: a bursts device and up to fourteen frames shards),
// whose HTB classes are the limits' queues.  A packet that limits match is
// put in one class, that of the most specific limit (the longest prefix,
// then a protocol, then a port), by setting its priority to the class, and
// is sent into that class's device, whose queue lets it out at the class's
// rate.  A limit that holds every packet of a narrower one is the narrower
// one's parent class in HTB, so its rate holds both; every other limit
// that matches polices the packet: a token bucket at that limit's rate,
// which drops what is over.  Loopback traffic is policed by every limit it
// matches, and never queued.
//
// The limits of one prefix length sit behind one rule of the base chain: a
// lookup of the masked address in set `block<prefix>` (every block that has
// or had a limit of that length) jumps to chain `net<prefix>`, longest
// prefix first.  There each shape of key in use (with or without protocol,
// with or without port) has three maps keyed by the masked address and, as
// the shape says, the protocol and port: `limits<...>` finds the limit's
// policer, `drops<...>` the counter of what it dropped, and `queues<...>`
// its class (`-rw` after each for rw limits).  A packet's first match
// queues it; later matches police it, unless the shape's set `held<...>`
// pairs the limit with the packet's class: the limit is above that class
// in HTB.  Traffic to or from no limited block costs one lookup per prefix
// length in use.
#ifndef IPRATE_SHAPER_SCHEMA_H
#define IPRATE_SHAPER_SCHEMA_H

#include "queue.h"
#include "request.h"

#include <array>
#include <cstdint>

// One half of the facility: the read side or the write side.
enum side_id : std::uint8_t { side_read, side_write };
constexpr int side_count = 2;

struct side {
	const char *name;           // the table, and its frames device
	const char *bursts_name;    // its bursts device
	const char *main_chain;     // "ingress" or "egress": the rules, hooked by others
	std::uint32_t hooknum;      // NF_NETDEV_INGRESS or NF_NETDEV_EGRESS
	std::uint32_t addr_offset;  // of the matched address in the IPv4 header
	std::uint32_t addr6_offset; // and in the IPv6 header
	std::int32_t direction;     // the limits of one direction it holds
};

const side &side_of(side_id id);
const char *device_name(side_id s, queue_device d);
// Whether `name` is one the shaper gives a device of its own.
bool is_shaper_device(const char *name);

// Whether a limit of `direction` takes a side.
bool takes_side(std::int32_t direction, side_id s);

// A prefix length of either family, as one number that picks its chain,
// sets and maps: IPv4's 0 to 32 are 0 to 32, IPv6's 0 to 128 are 33 to
// 161.  Tables hold IPv4's by their names of old, and IPv6's apart.
constexpr int v6_prefix_base = 33;
constexpr int prefix_count = v6_prefix_base + 129;

constexpr std::uint8_t prefix_of(std::uint8_t family, std::uint8_t mask)
{
	return static_cast<std::uint8_t>(family == family_v6 ? v6_prefix_base + mask : mask);
}
constexpr std::uint8_t family_of_prefix(int prefix)
{
	return prefix >= v6_prefix_base ? family_v6 : family_v4;
}
// The prefix's length in bits of its family.
constexpr std::uint8_t length_of_prefix(int prefix)
{
	return static_cast<std::uint8_t>(prefix >= v6_prefix_base ? prefix - v6_prefix_base
								  : prefix);
}

// The shape of a key, which picks its maps.  An rw limit has maps of its
// own on each side, so that it and a limit of one direction on the same
// block, protocol and port are two entries, as they are two limits.
struct shape {
	std::uint8_t prefix; // of both families, as prefix_of numbers it
	bool proto;
	bool port;
	bool both;  // an rw limit
	bool joint; // the prefixes of joint limits (request.h)
};

shape shape_of(const limit_key &key);

// Shapes in the order a packet meets them within one prefix length: the
// more specific first (0: protocol and port, 2: port, 4: protocol, 6: any),
// the limit of one direction before the rw one (one more), and those of
// joint limits after all others (eight more).
constexpr int rank_count = 16;
// The shapes of a prefix length, a bit per rank.
using rank_set = std::uint16_t;
int rank_of(shape s);
shape shape_of_rank(std::uint8_t prefix, int rank);
// The key a limit of shape `sh` on side `s` would have to hold `key`: its
// block cut to the shape's length, its protocol and port where the shape
// has them, rw or the side's direction, joint as the shape is.
limit_key key_in_shape(const limit_key &key, shape sh, side_id s);

// The rules a shape has in its prefix chain: a police rule and a queue
// rule for each end of the packet its port is matched at.
constexpr int max_shape_rules = 4;

// Texts of fixed size; none is longer than these allow.
struct name {
	std::array<char, 64> text;
	const char *c_str() const { return text.data(); }
};

// "limits24-proto-port": the policers of a shape; "drops24-proto-port":
// the counters of what they dropped; "queues24-proto-port": their classes;
// "held24-proto-port": the classes below each; "-rw" after each for rw
// limits, and "-joint" last for joint limits.  An IPv6 prefix length's
// have "ip6-" before: "ip6-queues64".
name limits_map(shape s);
name drops_map(shape s);
name queues_map(shape s);
name held_set(shape s);
// The base chains that hook the side onto the interfaces: "ingress-0",
// "ingress-1" and on (or "egress-"), each naming at most
// `max_hook_devices` devices; or "ingress-0" alone, hooked by the empty
// prefix.  Each holds one rule, a jump to the side's main chain ("ingress"
// or "egress"), which holds the rules.
//
// The kernel takes up to 255 devices a hook, but answers a get of a chain
// in one page it allocates beforehand (3,776 bytes with 4 KiB pages), and
// fails a chain that does not fit with EPERM: 255 names of the length
// container runtimes give their veths do not.  A name takes at most 20
// bytes of the answer (IFNAMSIZ and its attribute's header) and the rest
// of the chain under 300, so a chain of 128 names is read back whatever
// they are, by a get, a dump or the nft program.
constexpr int max_hook_devices = 128;
constexpr int max_hook_chains = 64;
static_assert(max_hook_chains * max_hook_devices >= 4096, "every device kept can be hooked");
name hook_chain(side_id s, int n);
// The n of a hook chain's name for side `s`; -1 for any other name.
int hook_chain_number(side_id s, const char *chain);

// What a side's hook chains are: how many there are (the highest number
// and one), whether the one there hooks by prefix, which are made, how
// many device names each holds, and how many of those name devices no
// longer present.  This kernel keeps a chain's name of a device that went,
// to hook it again if it comes back; on a host whose containers come and
// go, such names would fill the chains.
struct side_hooks {
	bool prefix;
	int chains;
	bool made[max_hook_chains];
	std::uint16_t names[max_hook_chains];
	std::uint16_t gone[max_hook_chains];
};

// How many more names chain `n` takes, once those of devices gone are
// dropped from it.
int hook_room(const side_hooks &hooks, int n);

// A name a hook chain holds of a device no longer present.
struct gone_device {
	int chain;
	char name[16];
};

// "net24", the chain of a prefix length's maps; "block24", the set of its
// blocks; "ip6-net64", "ip6-block64" for IPv6.
name prefix_chain(std::uint8_t prefix);
name block_set(std::uint8_t prefix);
// "r-192.168.1.0/24-6-80": direction, block, protocol, port; the name of
// a limit's policer and of its counter.  An IPv6 block is written as 32
// hex digits ("r-20010db8000000070000000000000000/64-0-0"): no colon, which
// the nft program would not read back unquoted.  A joint limit's policer
// and counter are its first prefix's, with "-joint" after: every prefix's
// entries name them.
name object_name(const limit_key &key);
// The key an object name stands for; false for a name of no limit's.
bool key_of_object_name(const char *text, limit_key &key);
// "carry-passed-1a7e0120", "carry-dropped-1a7e0120": the counters that
// keep what a limit's class counted before the kernel objects that held
// it went (snapshot.h), named by the class the limit queues in.
name carry_name(std::uint32_t leaf, bool dropped);

// The fixed sets of a table.
inline constexpr const char *port_protocols_set = "port-protocols";
inline constexpr const char *same_port_set = "same-port";
inline constexpr const char *classes_set = "classes";
inline constexpr const char *spans_set = "spans";
// The map from a class's major (a class id of minor 0) to the ifindex of
// the device that holds it.
inline constexpr const char *devices_map = "queue-devices";
// The map from each class that has flow queues below them to the jump to
// its flows chain.
inline constexpr const char *flowing_map = "flowing";
// A class's flows chain and its maps are named for its id, in hex:
// "flows-1a7e082a".  The chain numbers each new flow in turn and sends it
// to its flow queue; the maps hold each flow's number, by addresses and
// ports ("flows-1a7e082a") or by addresses and protocol ("-other"), and
// each number's flow queue ("-queues").
enum class flows_part { chain, ports, other, queues };
name flows_name(std::uint32_t parent, flows_part part);

// Comments that tell the rules apart.  In the base chain: "net24" for the
// jump of a prefix length, "queue" for the rule that sends a packet into
// the device of its class, the "flows" rule right before it, and
// "rebuilding" for the mark a change of many
// classes leaves until it is done.  In a prefix chain: the policers' map,
// the port's end if any, and "police" or "queue".  Tables of earlier
// builds sent into the devices by two rules, "queue" and "queue-hi", each
// naming its device's ifindex.
inline constexpr const char *queue_comment = "queue";
// The rule that sends a packet whose class has flow queues into its
// flows chain, right before the queue rule.
inline constexpr const char *flows_comment = "flows";
inline constexpr const char *old_queue_hi_comment = "queue-hi";
// An earlier build's two, and a queue or flows rule without the other.
constexpr int max_old_queue_rules = 4;
inline constexpr const char *loopback_comment = "loopback";
inline constexpr const char *rebuilding_comment = "rebuilding";
// The rule that passes what is neither IPv4 nor IPv6, and the one that
// passes neighbour discovery; earlier builds passed all but IPv4.
inline constexpr const char *ip_comment = "ip";
inline constexpr const char *neighbours_comment = "neighbours";
inline constexpr const char *old_ipv4_comment = "ipv4";
name rule_comment(shape s, const char *end, bool queue);
// The prefix a base chain comment jumps for, or -1.
int prefix_of_comment(const char *comment);
// The rank of the shape whose rule a prefix chain comment names, or -1.
int rank_of_comment(std::uint8_t prefix, const char *comment);
// The rank of the shape a queues map holds, and its prefix length; -1 for
// a set that is not a queues map.
int rank_of_queues_map(const char *set, int &prefix);

// A key's address in network order: 4 bytes, or 16 for IPv6; returns how
// many.
std::uint32_t addr_bytes(const limit_key &key, std::uint8_t (&out)[16]);

// The map key of a limit, as the rules build it in registers: the masked
// address, then the protocol and the port, each padded to 32 bits.
struct map_key {
	std::array<std::uint8_t, 24> bytes;
	std::uint32_t len;
};

map_key key_bytes(const limit_key &key);
// The length of a shape's map keys.
std::uint32_t key_len(shape s);
// The limit a queues map's key stands for, in a map of `s` on side `side`.
bool key_of_bytes(shape s, side_id side, const void *bytes, std::uint32_t len, limit_key &key);

// Where a limit of a prefix length shows in `spans`: the blocks of these
// lengths around it, no longer than its own, each counting the limits in
// it.  A limit can hold another only where the spans count the other in
// its block, so a new limit that finds its own block's span absent holds
// no limit.
constexpr std::array<std::uint8_t, 5> span_prefixes{0, 8, 16, 24, 32};
constexpr std::array<std::uint8_t, 5> span_prefixes_v6{0, 32, 48, 64, 128};
// A span's key: the block and its netmask, in network order.  An IPv6
// span is kept in the same set, as a hash of its block in place of the
// block, and its length with bit 8 set in place of the netmask, which no
// IPv4 netmask is.  Two IPv6 spans that hash alike count each other's
// limits: a set then looks further than it needs, never less.
struct span_key {
	std::array<std::uint8_t, 8> bytes;
};
// An element of `spans`: a span and a number.  A span that counts n
// limits has the n elements numbered 1 to n, so that a new limit adds the
// next and takes nothing away: a transaction that deletes nothing need not
// wait for the kernel to free what it deleted.
struct span_count {
	span_key key;
	std::uint32_t count; // host order
};
static_assert(sizeof(span_count) == 12, "a span element is its key's 12 bytes");
// The span of `prefix` bits around the key's block.
span_key span_of(const limit_key &key, std::uint8_t prefix);
// The spans a limit shows in; returns how many.
using limit_spans = std::array<span_key, span_prefixes.size()>;
int spans_of(const limit_key &key, limit_spans &out);
// Which of a limit's spans (an index into its family's span prefixes) a
// new limit of `mask` bits looks up: the longest no longer than it.
int span_index_for(std::uint8_t family, std::uint8_t mask);

// An element of a held set: a packet queued in class `queued` is held by
// the limit `holder` in HTB already, whose policer lets it be.  Which set
// it goes in comes with it.
struct held_key {
	std::uint8_t prefix;
	std::uint8_t rank;
	std::uint8_t len; // of `bytes`: the holder's map key and the class
	std::uint8_t unused;
	std::array<std::uint8_t, 28> bytes;
};
held_key held_of(const limit_key &holder, std::uint32_t queued);
// The holder's shape, and the class, of an element read back.
bool held_from_bytes(shape s, const void *bytes, std::uint32_t len, held_key &out);

// The rate and bucket of a policer.
struct bucket {
	std::uint64_t rate;  // bytes per second
	std::uint32_t burst; // bytes beyond one second's worth
};

bucket bucket_of(std::int32_t bps);
// The rate a policer's bucket stands for.
std::int32_t bps_of_bucket(std::uint64_t rate, std::uint32_t burst);

#endif
