// SPDX-License-Identifier: ISC
#include "lines.h"

#include "options.h"
#include "report.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr int max_words = 16;

// Where the scanner's complaint goes: the caller's buffer for why a line
// is refused.
struct complaint {
	char *text;
	std::size_t len;
};

// Keeps the scanner's last complaint, without the program's name before it.
void keep_complaint(void *data, const char *line)
{
	const complaint &c = *static_cast<complaint *>(data);
	const char *text = std::strstr(line, ": ");
	std::snprintf(c.text, c.len, "%s", text != nullptr ? text + 2 : line);
	c.text[std::strcspn(c.text, "\n")] = '\0';
}

[[gnu::format(printf, 3, 4)]] int refuse(char *why, std::size_t len, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(why, len, fmt, ap);
	va_end(ap);
	return -1;
}

bool value_option(const char *word)
{
	return std::strcmp(word, "-i") == 0 || std::strcmp(word, "-p") == 0 ||
	       std::strcmp(word, "-t") == 0 || std::strcmp(word, "-b") == 0;
}

// Cuts the line into words, a '#' word ending it.
int split_words(char *line, char *(&words)[max_words + 2], int &count)
{
	count = 0;
	for (char *w = std::strtok(line, " \t\r"); w != nullptr;
	     w = std::strtok(nullptr, " \t\r")) {
		if (*w == '#')
			break;
		if (count == max_words)
			return -1;
		words[1 + count++] = w;
	}
	return 0;
}

// Only the options that set a limit, each with its value: the scanner
// would take -d, -h or a stray word as a run of the tool takes them.
int check_words(char *const *words, int count, char *why, std::size_t len)
{
	for (int i = 1; i <= count; i += 2) {
		if (!value_option(words[i]))
			return refuse(why, len, "unexpected '%s'", printable(words[i]));
		if (i + 1 > count)
			return refuse(why, len, "option %s needs a value", words[i]);
	}
	return 0;
}

} // namespace

int parse_line(char *line, limit_entry &out, char *why, std::size_t why_len)
{
	char *words[max_words + 2]{};
	int count = 0;
	if (split_words(line, words, count) != 0)
		return refuse(why, why_len, "too many words");
	if (count == 0)
		return 0;
	if (check_words(words, count, why, why_len) != 0)
		return -1;
	char argv0[] = "iprate";
	words[0] = argv0;
	limit_options opts;
	why[0] = '\0';
	complaint kept{why, why_len};
	set_report_sink(keep_complaint, &kept);
	const auto status = scan_options(count + 1, words, opts);
	set_report_sink(nullptr, nullptr);
	if (status)
		return -1;
	if (!opts.have_addr)
		return refuse(why, why_len, "no address (-i)");
	if (!opts.do_set)
		return refuse(why, why_len, "no rate (-b)");
	ip_limit rec = make_record(opts.addr, opts.mask, opts.proto, htons(opts.port),
				   opts.direction, IP_LIMIT_SET_FLAGS);
	rec.bps = opts.bps;
	if (check_request(IP_LIMIT_SET, rec) != 0)
		return refuse(why, why_len, "invalid rate %d", opts.bps);
	out = {key_of(rec), opts.bps};
	return 1;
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
