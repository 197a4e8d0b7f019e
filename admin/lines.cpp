// SPDX-License-Identifier: ISC
#include "lines.h"

#include "names.h"
#include "options.h"
#include "report.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Every option once, and -i for each prefix of a joint limit.
constexpr int max_words = 2 * max_joint_prefixes + 8;

// Returns words_refused so that a caller can write its reason and leave in one statement. The text
// is cut to `len`, its nul included.
[[gnu::format(printf, 3, 4)]] int refuse(char *why, std::size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(why, len, fmt, ap);
	va_end(ap);
	return words_refused;
}

// A value as a reason names it: printable, and an empty one as ''.
const char *shown(char *text)
{
	return *text == '\0' ? "''" : printable(text);
}

// One -i as given: an IPv4 address (`addr`) or an IPv6 one, and its mask.
struct prefix_words {
	// Read only where `v6` is false, as `addr6` is only where it is true.
	sockaddr addr;
	in6_addr addr6;
	bool v6;
	// In bits, and never negative in a counted prefix: take_addr puts the whole address's length
	// where no mask was given.
	std::int32_t mask;
};

// What the words have given so far.
struct limit_words {
	// Only the first `prefix_count` are filled.
	prefix_words prefixes[max_joint_prefixes];
	int prefix_count;
	std::uint16_t proto;
	std::uint16_t port; // host byte order
	std::int32_t direction;
	std::int32_t bps;
	// A rate of 0 is accepted, so `bps` alone can't tell whether -b was given.
	bool have_bps;
};

// Cuts `arg` at its first '/' and returns the text after it, or null.
char *split_at_slash(char *arg)
{
	char *slash = std::strchr(arg, '/');
	// Null means no '/' at all; "tcp/" gives an empty text instead, which the callers go on to
	// read as a mask or a port.
	if (slash == nullptr)
		return nullptr;
	*slash = '\0';
	return slash + 1;
}

// Whether `text` reads as a number, whatever its range: a number the
// databases refuse is out of range, anything else an unknown name.
bool is_number(const char *text)
{
	int err = 0;
	convert_number(text, err);
	return err == 0;
}

// A name's IPv6 address, where it has no IPv4 one.
bool lookup_host6(const char *host, in6_addr &addr)
{
	addrinfo hints{};
	hints.ai_family = AF_INET6;
	addrinfo *found = nullptr;
	if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr)
		return false;
	// The first address found is the one taken, copied out before the list that holds it is freed.
	std::memcpy(&addr, &reinterpret_cast<const sockaddr_in6 *>(found->ai_addr)->sin6_addr,
		    sizeof addr);
	freeaddrinfo(found);
	return true;
}

// -i host[/mask]: an IPv4 address or an IPv6 one as written, or a name,
// whose IPv4 address is taken as the tool takes it, or where it has none
// its IPv6 address.
int take_addr(char *value, limit_words &lw, char *why, std::size_t len)
{
	// Comes before the slot is indexed, so that one -i too many is refused rather than written
	// past the array.
	if (lw.prefix_count == max_joint_prefixes)
		return refuse(why, len, "more than %d prefixes (-i)", max_joint_prefixes);
	prefix_words &w = lw.prefixes[lw.prefix_count];
	// -1 stands for no mask given, which "/0" must not be mistaken for.
	std::int32_t mask = -1;
	char *mask_text = split_at_slash(value);
	if (mask_text != nullptr) {
		int err = 0;
		mask = convert_number(mask_text, err);
		if (err != 0 || mask < 0 || mask > 128)
			return refuse(why, len, "invalid mask %s", shown(mask_text));
	}
	w.v6 = false;
	// Looked for before the ':' so that "fe80::1%eth0" is refused for its zone and not as an
	// invalid address.
	if (std::strchr(value, '%') != nullptr)
		return refuse(why, len, "zone index in %s: a limit is of an address on every link",
			      shown(value));
	// Text with a ':' is only ever read as IPv6; no name is looked up for it.
	if (std::strchr(value, ':') != nullptr) {
		if (inet_pton(AF_INET6, value, &w.addr6) != 1)
			return refuse(why, len, "invalid address %s", shown(value));
		w.v6 = true;
	} else if (!lookup_host(value, w.addr)) {
		if (!lookup_host6(value, w.addr6))
			return refuse(why, len, "unknown host %s", shown(value));
		w.v6 = true;
	}
	if (w.v6 && IN6_IS_ADDR_V4MAPPED(&w.addr6) != 0) {
		const std::uint8_t *b = w.addr6.s6_addr + 12;
		return refuse(why, len, "IPv4-mapped address %s: use -i %u.%u.%u.%u", shown(value),
			      b[0], b[1], b[2], b[3]);
	}
	const std::int32_t bits = w.v6 ? 128 : 32;
	if (mask > bits)
		return refuse(why, len, "invalid mask %s", shown(mask_text));
	w.mask = mask < 0 ? bits : mask;
	// Counted last, so a prefix refused above leaves its slot unused.
	++lw.prefix_count;
	return 0;
}

// -p [proto][/port]: no protocol is 0, and its services are tcp's.
int take_proto(char *value, limit_words &w, char *why, std::size_t len)
{
	// "6/80" leaves "6" in `value` and "80" here; "/80" leaves `value` empty; "6" makes this null.
	char *port_text = split_at_slash(value);
	std::uint16_t proto = 0;
	std::uint16_t port = 0;
	// The protocol goes first, since a service name is looked up under the one this returns.
	const char *service_proto = lookup_proto(value, proto);
	if (service_proto == nullptr)
		return refuse(why, len, "%s protocol %s", is_number(value) ? "invalid" : "unknown",
			      shown(value));
	if (port_text != nullptr && !lookup_port(port_text, service_proto, port))
		return refuse(why, len, "%s %s",
			      is_number(port_text) ? "invalid port" : "unknown service",
			      shown(port_text));
	// Both are replaced together: "-p 17" after "-p 6/80" puts the port back to 0.
	w.proto = proto;
	w.port = port;
	return 0;
}

int take_direction(char *value, limit_words &w, char *why, std::size_t len)
{
	if (std::strcmp(value, "r") == 0)
		w.direction = LIMIT_READ;
	else if (std::strcmp(value, "w") == 0)
		w.direction = LIMIT_WRITE;
	else if (std::strcmp(value, "rw") == 0 || std::strcmp(value, "wr") == 0)
		w.direction = LIMIT_RW;
	else
		return refuse(why, len, "unknown direction %s", shown(value));
	return 0;
}

// A negative rate is one the shaper refuses (request.h).
int take_rate(char *value, limit_words &w, char *why, std::size_t len)
{
	int err = 0;
	const std::int32_t bps = convert_number(value, err);
	if (err != 0 || bps < 0)
		return refuse(why, len, "invalid rate %s", shown(value));
	w.bps = bps;
	w.have_bps = true;
	return 0;
}

// An option and what reads its value into `limit_words`. `take` returns 0, or words_refused with
// the reason in `why`, and may cut the value in place.
struct value_option {
	const char *name;
	int (*take)(char *value, limit_words &w, char *why, std::size_t len);
};

// Only options with a value belong here; parse_words tests for -h and -d itself. Each one added
// needs two more words in max_words.
constexpr value_option value_options[]{
	{"-i", take_addr},
	{"-p", take_proto},
	{"-t", take_direction},
	{"-b", take_rate},
};

// The whole word must match, so "-b5" is no option.
const value_option *find_option(const char *word)
{
	for (const value_option &o : value_options)
		if (std::strcmp(word, o.name) == 0)
			return &o;
	return nullptr;
}

// Cuts the line into words, a '#' word ending it.
int split_words(char *line, char *(&words)[max_words], int &count)
{
	// The words point into `line`, which strtok cuts with nuls, so it must outlive them. '\r'
	// counts as a blank, for lines that end in CRLF.
	count = 0;
	for (char *w = std::strtok(line, " \t\r"); w != nullptr;
	     w = std::strtok(nullptr, " \t\r")) {
		if (*w == '#')
			break;
		// Tested after the '#', so a full line may still end in a comment.
		if (count == max_words)
			return -1;
		words[count++] = w;
	}
	return 0;
}

} // namespace

namespace {

// The key of one -i, with the limit's protocol, port and direction: an
// IPv4 one as the tool makes its record.
limit_key key_of_words(const prefix_words &p, const limit_words &w, limit_use use)
{
	if (p.v6) {
		limit_key key = key_of_addr6(p.addr6, static_cast<std::uint8_t>(p.mask));
		key.proto = static_cast<std::uint8_t>(w.proto);
		key.port = w.port;
		key.direction = w.direction;
		return key;
	}
	// `use` matters to IPv4 keys alone, through the flags of the record they are made from.
	const std::uint32_t flags =
		use == limit_use::remove ? IP_LIMIT_DELETE_FLAGS : IP_LIMIT_SET_FLAGS;
	return key_of(make_record(p.addr, p.mask, w.proto, htons(w.port), w.direction, flags));
}

// A joint limit's prefixes, the least first, each apart from the others.
int join_keys(limit_key *keys, int count, char *why, std::size_t why_len)
{
	// Sorted so that the same prefixes give the same first key in whatever order they were typed.
	std::sort(keys, keys + count);
	for (int i = 0; i < count; ++i)
		keys[i].joint = true;
	for (int i = 0; i < count; ++i)
		for (int j = 0; j < count; ++j) {
			// Being inside is one-way, so each pair is tried both ways round.
			if (i == j || !in_block(keys[i], keys[j]))
				continue;
			char inner[INET6_ADDRSTRLEN];
			char outer[INET6_ADDRSTRLEN];
			format_addr(keys[j], inner, sizeof inner);
			format_addr(keys[i], outer, sizeof outer);
			// Blocks of one size, one inside the other, are the same block: 2001:db8::1/64 and
			// 2001:db8::2/64 are both cut to 2001:db8::/64.
			if (keys[i].mask == keys[j].mask)
				return refuse(why, why_len, "prefix %s/%u given twice", inner,
					      keys[j].mask);
			return refuse(why, why_len,
				      "prefix %s/%u is inside %s/%u of the same limit", inner,
				      keys[j].mask, outer, keys[i].mask);
		}
	return 0;
}

} // namespace

int parse_words(char *const *words, int count, limit_use use, parsed_limit &out, char *why,
		std::size_t why_len)
{
	limit_words w{};
	// The direction where no -t is given.
	w.direction = LIMIT_WRITE;
	for (int i = 0; i < count; ++i) {
		char *word = words[i];
		if (use != limit_use::line && std::strcmp(word, "-h") == 0)
			return words_help;
		if (use != limit_use::remove && std::strcmp(word, "-d") == 0)
			return refuse(why, why_len, "a set takes no -d");
		if (use == limit_use::remove && std::strcmp(word, "-b") == 0)
			return refuse(why, why_len, "a delete takes no -b");
		const value_option *o = find_option(word);
		if (o == nullptr)
			return refuse(why, why_len, "unexpected '%s'", printable(word));
		// The next word is the value whatever it looks like, so "-b -5" reaches take_rate and is
		// refused as an invalid rate.
		if (i + 1 == count)
			return refuse(why, why_len, "option %s needs a value", o->name);
		if (o->take(words[++i], w, why, why_len) != 0)
			return words_refused;
	}
	if (w.prefix_count == 0)
		return refuse(why, why_len, "no address (-i)");
	if (use != limit_use::remove && !w.have_bps)
		return refuse(why, why_len, "no rate (-b)");
	// Keys wait until every word is read, because one -p or -t holds for all the prefixes, those
	// before it included.
	limit_key keys[max_joint_prefixes];
	for (int i = 0; i < w.prefix_count; ++i)
		keys[i] = key_of_words(w.prefixes[i], w, use);
	if (w.prefix_count > 1 && join_keys(keys, w.prefix_count, why, why_len) != 0)
		return words_refused;
	// `out` is first written here, so a refusal leaves it as it was. A delete's rate is 0, from
	// the zeroed `w`.
	out.entry = {keys[0], w.bps, 0, static_cast<std::uint16_t>(w.prefix_count - 1)};
	std::copy(keys + 1, keys + w.prefix_count, out.also);
	return words_limit;
}

int parse_line(char *line, parsed_limit &out, char *why, std::size_t why_len)
{
	char *words[max_words]{};
	int count = 0;
	if (split_words(line, words, count) != 0)
		return refuse(why, why_len, "too many words");
	// Blank or only a comment: `out` and `why` stay untouched.
	if (count == 0)
		return 0;
	return parse_words(words, count, limit_use::line, out, why, why_len);
}

limit_key key_of_addr6(const in6_addr &addr, std::uint8_t mask)
{
	// Each four bytes become a number in host order: 2001:db8::1 gives `addr` 0x20010db8 and
	// `rest` 0, 0, 1.
	std::uint32_t w[4];
	std::memcpy(w, addr.s6_addr, sizeof w);
	limit_key key{};
	key.family = family_v6;
	key.addr = ntohl(w[0]);
	key.rest = {ntohl(w[1]), ntohl(w[2]), ntohl(w[3])};
	return masked(key, mask);
}

void format_addr(const limit_key &key, char *buf, std::size_t len)
{
	// The reverse of key_of_addr6. For IPv4, inet_ntop reads the first word alone.
	std::uint32_t w[4]{htonl(key.addr), htonl(key.rest[0]), htonl(key.rest[1]),
			   htonl(key.rest[2])};
	char text[INET6_ADDRSTRLEN] = "";
	inet_ntop(key.family == family_v6 ? AF_INET6 : AF_INET, w, text, sizeof text);
	std::snprintf(buf, len, "%s", text);
}

void format_key(const limit_key &key, const limit_key *also, int also_count, key_form form,
		char *buf, std::size_t len)
{
	const bool options = form == key_form::options;
	// Each prefix: "-i 192.0.2.5/32 -i 2001:db8::/56", or bare
	// "192.0.2.5,2001:db8::/56".
	char addr[max_joint_prefixes * (INET6_ADDRSTRLEN + 8)] = "";
	std::size_t used = 0;
	// snprintf returns the length it wanted, so `used` can pass the end; the test stops the loop
	// before the room left would wrap round. `also` isn't read where `also_count` is 0.
	for (int n = 0; n <= also_count && used < sizeof addr; ++n) {
		const limit_key &k = n == 0 ? key : also[n - 1];
		char one[INET6_ADDRSTRLEN];
		format_addr(k, one, sizeof one);
		char mask[8] = "";
		if (options || k.mask != family_bits(k.family))
			std::snprintf(mask, sizeof mask, "/%u", k.mask);
		const int wrote = std::snprintf(addr + used, sizeof addr - used, "%s%s%s",
						n == 0    ? ""
						: options ? " -i "
							  : ",",
						one, mask);
		used += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
	}
	const char *p = options ? " -p " : " ";
	char proto[24] = "";
	// A port alone keeps its '/', as in "/80", since a number without one reads as a protocol.
	// Where both are 0 nothing is written.
	if (key.proto != 0 && key.port != 0)
		std::snprintf(proto, sizeof proto, "%s%u/%u", p, key.proto, key.port);
	else if (key.proto != 0)
		std::snprintf(proto, sizeof proto, "%s%u", p, key.proto);
	else if (key.port != 0)
		std::snprintf(proto, sizeof proto, "%s/%u", p, key.port);
	std::snprintf(buf, len, "%s%s%s%s %s", options ? "-i " : "", addr, proto,
		      options ? " -t" : "", direction_name(key.direction));
}

void format_delay(std::uint64_t us, char *buf, std::size_t len)
{
	// Each unit is rounded half up and chosen by the rounded value, so 99949 us gives "99.9ms" but
	// 99950 us "100ms", never "100.0ms"; likewise 9999500 us gives "10s".
	const std::uint64_t tenths = (us + 50) / 100;
	const std::uint64_t ms = (us + 500) / 1000;
	if (tenths < 1000)
		std::snprintf(buf, len, "%" PRIu64 ".%" PRIu64 "ms", tenths / 10, tenths % 10);
	else if (ms < 10000)
		std::snprintf(buf, len, "%" PRIu64 "ms", ms);
	else
		std::snprintf(buf, len, "%" PRIu64 "s", (us + 500000) / 1000000);
}

void format_line(const limit_key &key, const limit_key *also, int also_count, std::int32_t bps,
		 char *buf, std::size_t len)
{
	char text[key_text_len];
	format_key(key, also, also_count, key_form::options, text, sizeof text);
	std::snprintf(buf, len, "%s -b %d", text, bps);
}
