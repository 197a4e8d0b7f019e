// SPDX-License-Identifier: ISC
#include "schema.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

namespace {

// Turns limits into the names and key bytes their nf_tables objects carry, and turns those back
// into limits. A limit_key is reduced to a shape, whose rank picks a name suffix; the name
// builders join family head, prefix length and suffix, and the parsers undo exactly that spelling.
// Map keys, spans and held entries are laid out as bytes in the same spirit. Nothing here keeps
// state: the functions read constant tables, indexed by side_id, slot or rank, so the order of
// those tables must match the numbering.
const side sides[side_count]{
	{"iprate-read", "iprate-read-hi", "ingress", NF_NETDEV_INGRESS, 12, 8, LIMIT_READ},
	{"iprate-write", "iprate-write-hi", "egress", NF_NETDEV_EGRESS, 16, 24, LIMIT_WRITE},
};

name format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is a fixed-size value, not a pointer to shared storage; text longer than its buffer
// is cut by vsnprintf without notice.
name format(const char *fmt, ...)
{
	name n{};
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(n.text.data(), n.text.size(), fmt, ap);
	va_end(ap);
	return n;
}

const char *shape_suffix(shape s)
{
	// Indexed by rank_of, so the order is its arithmetic: odd entries are rw, each pair is one
	// choice of protocol and port, and the last eight repeat the first eight with "-joint".
	static const char *const suffixes[rank_count]{"-proto-port",
						      "-proto-port-rw",
						      "-port",
						      "-port-rw",
						      "-proto",
						      "-proto-rw",
						      "",
						      "-rw",
						      "-proto-port-joint",
						      "-proto-port-rw-joint",
						      "-port-joint",
						      "-port-rw-joint",
						      "-proto-joint",
						      "-proto-rw-joint",
						      "-joint",
						      "-rw-joint"};
	return suffixes[rank_of(s)];
}

constexpr char v6_head[] = "ip6-";
constexpr char joint_tail[] = "-joint";

// What goes before an object's name for its prefix: "ip6-" for IPv6.
const char *family_head(std::uint8_t prefix)
{
	return family_of_prefix(prefix) == family_v6 ? v6_head : "";
}

// The prefix (prefix_of's number) written after `head` in `text`, with
// "ip6-" before it for IPv6, and where it ends; -1 when there is none.
int prefix_after(const char *text, const char *head, const char *&end)
{
	const bool v6 = std::strncmp(text, v6_head, sizeof v6_head - 1) == 0;
	if (v6)
		text += sizeof v6_head - 1;
	const std::size_t len = std::strlen(head);
	// strtoul would skip blanks and take a sign, so a digit must follow `head` at once.
	if (std::strncmp(text, head, len) != 0 || text[len] < '0' || text[len] > '9')
		return -1;
	char *stop = nullptr;
	const unsigned long length = std::strtoul(text + len, &stop, 10);
	end = stop;
	// Checked before the cast to eight bits, which would turn a length of 280 into 24.
	if (length > family_bits(v6 ? family_v6 : family_v4))
		return -1;
	return prefix_of(v6 ? family_v6 : family_v4, static_cast<std::uint8_t>(length));
}

// The hex digit of `c`, or -1.
int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// A decimal number up to `max` at `text`, and where it ends.
bool number_at(const char *&text, unsigned long max, unsigned long &value)
{
	// As in prefix_after, the digit test keeps strtoul from accepting blanks or a sign. `text`
	// moves past the digits even when the value is above `max`.
	if (*text < '0' || *text > '9')
		return false;
	char *stop = nullptr;
	value = std::strtoul(text, &stop, 10);
	text = stop;
	return value <= max;
}

} // namespace

const side &side_of(side_id id)
{
	return sides[id];
}

const char *device_name(side_id s, queue_device d)
{
	// Frames shards 1 on; names fit IFNAMSIZ.
	static const char *const shard_names[side_count][frames_shards - 1]{
		{"iprate-read-1", "iprate-read-2", "iprate-read-3", "iprate-read-4",
		 "iprate-read-5", "iprate-read-6", "iprate-read-7", "iprate-read-8",
		 "iprate-read-9", "iprate-read-10", "iprate-read-11", "iprate-read-12",
		 "iprate-read-13"},
		{"iprate-write-1", "iprate-write-2", "iprate-write-3", "iprate-write-4",
		 "iprate-write-5", "iprate-write-6", "iprate-write-7", "iprate-write-8",
		 "iprate-write-9", "iprate-write-10", "iprate-write-11", "iprate-write-12",
		 "iprate-write-13"},
	};
	if (d == queue_device::frames)
		return sides[s].name;
	if (d == queue_device::bursts)
		return sides[s].bursts_name;
	// Shard 0 has the side's own name and no entry here, hence the 1 taken off: slot 2 is shard 1,
	// at index 0.
	return shard_names[s][shard_of(d) - 1];
}

bool takes_side(std::int32_t direction, side_id s)
{
	return direction == LIMIT_RW || direction == sides[s].direction;
}

shape shape_of(const limit_key &key)
{
	// A protocol or port of 0 means the limit does not name one, so it is left out of the shape
	// and later out of the key bytes.
	return {prefix_of(key.family, key.mask), key.proto != 0, key.port != 0,
		key.direction == LIMIT_RW, key.joint};
}

int rank_of(shape s)
{
	// Port without protocol, rw and joint gives 8 + 1 * 2 + 1 = 11, "-port-rw-joint".
	const int base = s.port ? (s.proto ? 0 : 1) : (s.proto ? 2 : 3);
	return (s.joint ? 8 : 0) + base * 2 + (s.both ? 1 : 0);
}

shape shape_of_rank(std::uint8_t prefix, int rank)
{
	// Undoes rank_of: 11 % 8 / 2 is 1, a port without a protocol; 11 is odd, so rw, and at least
	// 8, so joint. A change to either function needs the other and shape_suffix changed with it.
	const int base = rank % 8 / 2;
	return {prefix, base == 0 || base == 2, base <= 1, rank % 2 == 1, rank >= 8};
}

limit_key key_in_shape(const limit_key &key, shape sh, side_id s)
{
	// Widens the key to the one a limit of this shape would have if it covered the same traffic:
	// the address is cut to the shape's prefix and fields the shape lacks become 0. The family
	// stays the key's, so the shape should be of the same family.
	limit_key k = masked(key, length_of_prefix(sh.prefix));
	k.proto = sh.proto ? key.proto : std::uint8_t{0};
	k.port = sh.port ? key.port : std::uint16_t{0};
	k.direction = sh.both ? LIMIT_RW : side_of(s).direction;
	k.joint = sh.joint;
	return k;
}

name limits_map(shape s)
{
	return format("%slimits%u%s", family_head(s.prefix),
		      static_cast<unsigned>(length_of_prefix(s.prefix)), shape_suffix(s));
}

name drops_map(shape s)
{
	return format("%sdrops%u%s", family_head(s.prefix),
		      static_cast<unsigned>(length_of_prefix(s.prefix)), shape_suffix(s));
}

name queues_map(shape s)
{
	return format("%squeues%u%s", family_head(s.prefix),
		      static_cast<unsigned>(length_of_prefix(s.prefix)), shape_suffix(s));
}

name held_set(shape s)
{
	return format("%sheld%u%s", family_head(s.prefix),
		      static_cast<unsigned>(length_of_prefix(s.prefix)), shape_suffix(s));
}

name hook_chain(side_id s, int n)
{
	return format("%s-%d", side_of(s).main_chain, n);
}

bool is_shaper_device(const char *name)
{
	// Whole names are compared, over both sides' fifteen slots, so a device that merely starts
	// like one of them does not match.
	for (const side_id s : {side_read, side_write})
		for (int d = 0; d < queue_device_count; ++d)
			if (std::strcmp(name, device_name(s, static_cast<queue_device>(d))) == 0)
				return true;
	return false;
}

int hook_chain_number(side_id s, const char *chain)
{
	const char *base = side_of(s).main_chain;
	const std::size_t len = std::strlen(base);
	if (std::strncmp(chain, base, len) != 0 || chain[len] != '-')
		return -1;
	int n = 0;
	const char *d = chain + len + 1;
	// Stopping once n reaches max_hook_chains keeps a long run of digits from overflowing; the
	// last test then refuses it.
	for (; *d >= '0' && *d <= '9' && n < max_hook_chains; ++d)
		n = n * 10 + (*d - '0');
	// As hook_chain writes it: digits without a leading zero.
	const bool canonical = d > chain + len + 1 && *d == '\0' &&
			       (chain[len + 1] != '0' || d == chain + len + 2);
	return canonical && n < max_hook_chains ? n : -1;
}

int hook_room(const side_hooks &hooks, int n)
{
	if (!hooks.made[n])
		return max_hook_devices;
	// Names marked gone give their places back. The floor of 0 covers a chain that holds more than
	// max_hook_devices.
	return std::max(0, max_hook_devices - (hooks.names[n] - hooks.gone[n]));
}

name prefix_chain(std::uint8_t prefix)
{
	return format("%snet%u", family_head(prefix),
		      static_cast<unsigned>(length_of_prefix(prefix)));
}

name block_set(std::uint8_t prefix)
{
	return format("%sblock%u", family_head(prefix),
		      static_cast<unsigned>(length_of_prefix(prefix)));
}

name object_name(const limit_key &key)
{
	// Room for 32 hex digits and the terminator, or for dotted IPv4. Each snprintf below writes
	// two digits and a terminator that the next one overwrites.
	std::array<char, 40> dotted{};
	if (key.family == family_v6) {
		std::uint8_t b[16];
		addr_bytes(key, b);
		for (std::size_t i = 0; i < sizeof b; ++i)
			std::snprintf(dotted.data() + 2 * i, 3, "%02x",
				      static_cast<unsigned>(b[i]));
	} else {
		const in_addr a{htonl(key.addr)};
		inet_ntop(AF_INET, &a, dotted.data(), static_cast<socklen_t>(dotted.size()));
	}
	// A /24 limit on protocol 6 and port 443 ends in "/24-6-443". The zeros of absent fields are
	// written too, so key_of_object_name finds the same three numbers in each name.
	return format("%s-%s/%u-%u-%u%s", direction_name(key.direction), dotted.data(),
		      static_cast<unsigned>(key.mask), static_cast<unsigned>(key.proto),
		      static_cast<unsigned>(key.port), key.joint ? joint_tail : "");
}

name carry_name(std::uint32_t leaf, bool dropped)
{
	// The leaf is padded to eight hex digits, so 0x1a7e0004 dropped gives
	// "carry-dropped-1a7e0004".
	return format("carry-%s-%08x", dropped ? "dropped" : "passed", static_cast<unsigned>(leaf));
}

// Reads what object_name writes and refuses other spellings. `key` may be partly filled when the
// result is false, so use it only on true.
bool key_of_object_name(const char *text, limit_key &key)
{
	int direction = -1;
	// The dash must follow the direction's name, and once one has matched `direction < 0` keeps
	// later rounds from stripping a second word.
	for (const std::int32_t d : {LIMIT_RW, LIMIT_WRITE, LIMIT_READ}) {
		const std::size_t len = std::strlen(direction_name(d));
		if (direction < 0 && std::strncmp(text, direction_name(d), len) == 0 &&
		    text[len] == '-') {
			direction = d;
			text += len + 1;
		}
	}
	const char *slash = std::strchr(text, '/');
	if (direction < 0 || slash == nullptr)
		return false;
	key = {};
	// The length alone tells the families apart: dotted IPv4 has at most 15 characters before the
	// slash.
	if (slash - text == 32) {
		// IPv6, as 32 hex digits.
		std::uint32_t words[4]{};
		for (int i = 0; i < 32; ++i) {
			const int d = hex_digit(text[i]);
			if (d < 0)
				return false;
			// Eight digits make a word, most significant first, so digit 8 starts words[1]. The
			// words stay in host order, as limit_key holds them.
			words[i / 8] = words[i / 8] << 4 | static_cast<std::uint32_t>(d);
		}
		key.family = family_v6;
		key.addr = words[0];
		key.rest = {words[1], words[2], words[3]};
	} else {
		// At most 15 characters are copied into the zeroed 16, which leaves the terminator
		// inet_pton needs.
		if (slash - text >= INET_ADDRSTRLEN)
			return false;
		std::array<char, INET_ADDRSTRLEN> dotted{};
		std::memcpy(dotted.data(), text, static_cast<std::size_t>(slash - text));
		in_addr a{};
		if (inet_pton(AF_INET, dotted.data(), &a) != 1)
			return false;
		key.addr = ntohl(a.s_addr);
	}
	text = slash + 1;
	unsigned long mask = 0;
	unsigned long proto = 0;
	unsigned long port = 0;
	// The order matters: each test steps `text` on for the next, and a name that ends early fails
	// its dash test before anything past the end is read. The maxima also make the casts below
	// lossless.
	if (!number_at(text, family_bits(key.family), mask) || *text++ != '-' ||
	    !number_at(text, 255, proto) || *text++ != '-' || !number_at(text, 65535, port))
		return false;
	key.joint = std::strcmp(text, joint_tail) == 0;
	if (!key.joint && *text != '\0')
		return false;
	key.mask = static_cast<std::uint8_t>(mask);
	key.proto = static_cast<std::uint8_t>(proto);
	key.port = static_cast<std::uint16_t>(port);
	key.direction = direction;
	// Names are written of masked blocks only.
	return masked(key, key.mask) == key;
}

name rule_comment(shape s, const char *end, bool queue)
{
	// Starts with the limits map's name and a space, which is what rank_of_comment looks for. A
	// null `end` leaves out the middle part and its space.
	return format("%s%s%s %s", limits_map(s).c_str(), end != nullptr ? " " : "",
		      end != nullptr ? end : "", queue ? "queue" : "police");
}

name flows_name(std::uint32_t parent, flows_part part)
{
	// Indexed by flows_part; its values 0 and 1 both give the bare name.
	static constexpr const char *ends[]{"", "", "-other", "-queues"};
	return format("flows-%08x%s", parent, ends[static_cast<int>(part)]);
}

int prefix_of_comment(const char *comment)
{
	const char *end = nullptr;
	const int prefix = prefix_after(comment, "net", end);
	return prefix >= 0 && *end == '\0' ? prefix : -1;
}

int rank_of_queues_map(const char *set, int &prefix)
{
	const char *end = nullptr;
	// `prefix` is set even when the result is -1, and is itself -1 when the name holds no valid
	// one. "ip6-queues64-port-rw" gives the IPv6 prefix 64 and rank 3.
	prefix = prefix_after(set, "queues", end);
	if (prefix < 0)
		return -1;
	for (int rank = 0; rank < rank_count; ++rank)
		if (std::strcmp(end, shape_suffix(shape_of_rank(0, rank))) == 0)
			return rank;
	return -1;
}

int rank_of_comment(std::uint8_t prefix, const char *comment)
{
	for (int rank = 0; rank < rank_count; ++rank) {
		const name map = limits_map(shape_of_rank(prefix, rank));
		const std::size_t len = std::strlen(map.c_str());
		// The space ends the map's name: without that test "limits24" would also match a comment
		// that begins "limits24-port".
		if (std::strncmp(comment, map.c_str(), len) == 0 && comment[len] == ' ')
			return rank;
	}
	return -1;
}

std::uint32_t addr_bytes(const limit_key &key, std::uint8_t (&out)[16])
{
	// IPv4 fills the first 4 bytes of `out` and leaves the other 12 as they were, so callers must
	// go by the returned length.
	const std::uint32_t words[4]{key.addr, key.rest[0], key.rest[1], key.rest[2]};
	const std::uint32_t n = key.family == family_v6 ? 4 : 1;
	for (std::uint32_t i = 0; i < n; ++i) {
		const std::uint32_t w = htonl(words[i]);
		std::memcpy(out + std::size_t{4} * i, &w, sizeof w);
	}
	return 4 * n;
}

std::uint32_t key_len(shape s)
{
	// nf_tables pads each field of a concatenated key to four bytes, so a protocol of one byte and
	// a port of two take 4 each: IPv4 with both is 12 bytes, IPv6 with both 24.
	return (family_of_prefix(s.prefix) == family_v6 ? 16U : 4U) + (s.proto ? 4U : 0U) +
	       (s.port ? 4U : 0U);
}

map_key key_bytes(const limit_key &key)
{
	// Zeroed first, since the padding after the protocol and port is part of the key and must
	// compare equal. For IPv4, protocol 6 and port 443, byte 4 is 06, bytes 8 and 9 are 01 bb, and
	// the length is 12.
	map_key k{};
	std::uint8_t addr[16];
	k.len = addr_bytes(key, addr);
	std::memcpy(k.bytes.data(), addr, k.len);
	if (key.proto != 0) {
		k.bytes[k.len] = key.proto;
		k.len += 4;
	}
	if (key.port != 0) {
		const std::uint16_t port = htons(key.port);
		std::memcpy(k.bytes.data() + k.len, &port, sizeof port);
		k.len += 4;
	}
	return k;
}

bool key_of_bytes(shape s, side_id side, const void *bytes, std::uint32_t len, limit_key &key)
{
	// Must come before any read: the offsets below rely on the exact length.
	if (len != key_len(s))
		return false;
	const auto *b = static_cast<const std::uint8_t *>(bytes);
	const std::uint8_t family = family_of_prefix(s.prefix);
	const std::uint32_t at_port = family == family_v6 ? 16 : 4;
	std::uint32_t words[4]{};
	for (std::uint32_t i = 0; i < at_port / 4; ++i) {
		std::memcpy(&words[i], b + std::size_t{4} * i, sizeof words[i]);
		words[i] = ntohl(words[i]);
	}
	key = {};
	key.family = family;
	key.addr = words[0];
	key.rest = {words[1], words[2], words[3]};
	key = masked(key, length_of_prefix(s.prefix));
	// Direction and joint are not in the bytes; they come from the map's shape and the side it was
	// read on.
	key.direction = s.both ? LIMIT_RW : side_of(side).direction;
	key.joint = s.joint;
	std::uint32_t at = at_port;
	if (s.proto) {
		key.proto = b[at];
		at += 4;
	}
	if (s.port) {
		std::uint16_t port = 0;
		std::memcpy(&port, b + at, sizeof port);
		key.port = ntohs(port);
	}
	// A 0 where the shape has a field would read as a limit without that field, and so belong to
	// another shape.
	return (!s.proto || key.proto != 0) && (!s.port || key.port != 0);
}

span_key span_of(const limit_key &key, std::uint8_t prefix)
{
	span_key k{};
	std::uint32_t block = 0;
	std::uint32_t mask = 0;
	if (key.family == family_v6) {
		// FNV-1a over the block's bytes and its length.
		const limit_key cut = masked(key, prefix);
		std::uint8_t b[16];
		addr_bytes(cut, b);
		const std::uint32_t h = std::accumulate(
			std::begin(b), std::end(b), 2166136261U,
			[](std::uint32_t a, std::uint8_t byte) { return (a ^ byte) * 16777619U; });
		block = htonl((h ^ prefix) * 16777619U);
		// An IPv6 /64 gives 0x140. An IPv4 netmask is 0 or has its top bit set, so keys of the two
		// families never meet.
		mask = htonl(0x100U | prefix);
	} else {
		block = htonl(key.addr & netmask(prefix));
		mask = htonl(netmask(prefix));
	}
	std::memcpy(k.bytes.data(), &block, sizeof block);
	std::memcpy(k.bytes.data() + 4, &mask, sizeof mask);
	return k;
}

int spans_of(const limit_key &key, limit_spans &out)
{
	int n = 0;
	// One span for each listed length no longer than the key's own, in the list's order; entries
	// of `out` past the returned count are not written.
	for (const std::uint8_t p : key.family == family_v6 ? span_prefixes_v6 : span_prefixes)
		if (p <= key.mask)
			out[static_cast<std::size_t>(n++)] = span_of(key, p);
	return n;
}

int span_index_for(std::uint8_t family, std::uint8_t mask)
{
	const auto &lengths = family == family_v6 ? span_prefixes_v6 : span_prefixes;
	int at = 0;
	// Keeps the last length that fits, which in an ascending list is the longest and the last one
	// spans_of writes. With none that fits the result is 0.
	for (std::size_t i = 0; i < lengths.size(); ++i)
		at = lengths[i] <= mask ? static_cast<int>(i) : at;
	return at;
}

held_key held_of(const limit_key &holder, std::uint32_t queued)
{
	const shape sh = shape_of(holder);
	const map_key k = key_bytes(holder);
	held_key h{};
	h.prefix = sh.prefix;
	h.rank = static_cast<std::uint8_t>(rank_of(sh));
	std::memcpy(h.bytes.data(), k.bytes.data(), k.len);
	// The queued id follows the holder's key directly and in host byte order, unlike the address
	// and port before it. An IPv4 holder with protocol and port makes 12 + 4 = 16 bytes.
	std::memcpy(h.bytes.data() + k.len, &queued, sizeof queued);
	h.len = static_cast<std::uint8_t>(k.len + sizeof queued);
	return h;
}

bool held_from_bytes(shape s, const void *bytes, std::uint32_t len, held_key &out)
{
	// The layout held_of writes: the holder's key, then four bytes of queued id. An exact match
	// also bounds the copy below to 28 bytes.
	const std::uint32_t want = key_len(s) + 4U;
	if (len != want)
		return false;
	out = {};
	out.prefix = s.prefix;
	out.rank = static_cast<std::uint8_t>(rank_of(s));
	out.len = static_cast<std::uint8_t>(len);
	std::memcpy(out.bytes.data(), bytes, len);
	return true;
}

bucket bucket_of(std::int32_t bps)
{
	// A rate of 0 drops everything: one byte a second, with a bucket that
	// no IP packet fits in.
	if (bps <= 0)
		return {1, 0};
	// One second's worth, and room for two 64 KiB offload bursts at least:
	// a packet larger than the bucket would never pass, and a local TCP
	// sender whose burst was dropped backs off, while a one-burst bucket
	// overflows meanwhile.
	constexpr std::uint64_t smallest = 131072;
	const auto rate = static_cast<std::uint64_t>(bps);
	// The burst only fills up what one second lacks: 100,000 bytes a second gets 31,072 more. A
	// rate of 1 gets 131,071, so it is never mistaken for the {1, 0} of rate 0.
	return {rate, rate >= smallest ? 0 : static_cast<std::uint32_t>(smallest - rate)};
}

std::int32_t bps_of_bucket(std::uint64_t rate, std::uint32_t burst)
{
	// The pair bucket_of gives for 0. Otherwise the burst says nothing about the limit, and the
	// rate is capped before the cast so that it cannot turn negative.
	if (rate == 1 && burst == 0)
		return 0;
	return rate > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(rate);
}
