// SPDX-License-Identifier: ISC
#include "lines.h"

#include "names.h"
#include "options.h"
#include "report.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int max_words = 16;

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

// What the words have given so far.
struct limit_words {
	sockaddr addr;
	bool have_addr;
	std::int32_t mask;
	std::uint16_t proto;
	std::uint16_t port; // host byte order
	std::int32_t direction;
	std::int32_t bps;
	bool have_bps;
};

// Cuts `arg` at its first '/' and returns the text after it, or null.
char *split_at_slash(char *arg)
{
	char *slash = std::strchr(arg, '/');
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

// -i host[/mask]
int take_addr(char *value, limit_words &w, char *why, std::size_t len)
{
	std::int32_t mask = 32;
	if (char *mask_text = split_at_slash(value)) {
		int err = 0;
		mask = convert_number(mask_text, err);
		if (err != 0 || mask < 0 || mask > 32)
			return refuse(why, len, "invalid mask %s", shown(mask_text));
	}
	if (!lookup_host(value, w.addr))
		return refuse(why, len, "unknown host %s", shown(value));
	w.mask = mask;
	w.have_addr = true;
	return 0;
}

// -p [proto][/port]: no protocol is 0, and its services are tcp's.
int take_proto(char *value, limit_words &w, char *why, std::size_t len)
{
	char *port_text = split_at_slash(value);
	std::uint16_t proto = 0;
	std::uint16_t port = 0;
	const char *service_proto = lookup_proto(value, proto);
	if (service_proto == nullptr)
		return refuse(why, len, "%s protocol %s", is_number(value) ? "invalid" : "unknown",
			      shown(value));
	if (port_text != nullptr && !lookup_port(port_text, service_proto, port))
		return refuse(why, len, "%s %s",
			      is_number(port_text) ? "invalid port" : "unknown service",
			      shown(port_text));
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

struct value_option {
	const char *name;
	int (*take)(char *value, limit_words &w, char *why, std::size_t len);
};

constexpr value_option value_options[]{
	{"-i", take_addr},
	{"-p", take_proto},
	{"-t", take_direction},
	{"-b", take_rate},
};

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
	count = 0;
	for (char *w = std::strtok(line, " \t\r"); w != nullptr;
	     w = std::strtok(nullptr, " \t\r")) {
		if (*w == '#')
			break;
		if (count == max_words)
			return -1;
		words[count++] = w;
	}
	return 0;
}

} // namespace

int parse_words(char *const *words, int count, limit_use use, limit_entry &out, char *why,
		std::size_t why_len)
{
	limit_words w{};
	w.mask = 32;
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
		if (i + 1 == count)
			return refuse(why, why_len, "option %s needs a value", o->name);
		if (o->take(words[++i], w, why, why_len) != 0)
			return words_refused;
	}
	if (!w.have_addr)
		return refuse(why, why_len, "no address (-i)");
	if (use != limit_use::remove && !w.have_bps)
		return refuse(why, why_len, "no rate (-b)");
	const std::uint32_t flags =
		use == limit_use::remove ? IP_LIMIT_DELETE_FLAGS : IP_LIMIT_SET_FLAGS;
	const ip_limit rec =
		make_record(w.addr, w.mask, w.proto, htons(w.port), w.direction, flags);
	out = {key_of(rec), w.bps};
	return words_limit;
}

int parse_line(char *line, limit_entry &out, char *why, std::size_t why_len)
{
	char *words[max_words]{};
	int count = 0;
	if (split_words(line, words, count) != 0)
		return refuse(why, why_len, "too many words");
	if (count == 0)
		return 0;
	return parse_words(words, count, limit_use::line, out, why, why_len);
}

void format_key(const limit_key &key, key_form form, char *buf, std::size_t len)
{
	const bool options = form == key_form::options;
	char addr[INET_ADDRSTRLEN];
	const std::uint32_t net = htonl(key.addr);
	inet_ntop(AF_INET, &net, addr, sizeof addr);
	char mask[8] = "";
	if (options || key.mask != 32)
		std::snprintf(mask, sizeof mask, "/%u", key.mask);
	const char *p = options ? " -p " : " ";
	char proto[24] = "";
	if (key.proto != 0 && key.port != 0)
		std::snprintf(proto, sizeof proto, "%s%u/%u", p, key.proto, key.port);
	else if (key.proto != 0)
		std::snprintf(proto, sizeof proto, "%s%u", p, key.proto);
	else if (key.port != 0)
		std::snprintf(proto, sizeof proto, "%s/%u", p, key.port);
	std::snprintf(buf, len, "%s%s%s%s%s %s", options ? "-i " : "", addr, mask, proto,
		      options ? " -t" : "", direction_name(key.direction));
}

void format_line(const limit_key &key, std::int32_t bps, char *buf, std::size_t len)
{
	char text[64];
	format_key(key, key_form::options, text, sizeof text);
	std::snprintf(buf, len, "%s -b %d", text, bps);
}
