// SPDX-License-Identifier: ISC
#include "names.h"
#include "options.h"
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::array<const char *, 6> usage_options{
	"\t-h: print this message\n",
	"\t-i addr_spec: limit host or address, optional trailing '/mask'\n",
	"\t-p proto_spec: 'protocol/port' specifier, port optional\n",
	"\t-t rw: read/write limit, 'r', 'w', or 'rw'\n",
	"\t-b bps: byte limit per second\n",
	"\t-d: delete an existing limit\n",
};

int usage()
{
	std::fprintf(stderr, "%s: set an IP based bandwidth limit\n", progname);
	std::fprintf(stderr, "usage: %s [-h] -i addr_spec -p proto_spec -t rw [-b bps] [-d]\n",
		     progname);
	for (const char *line : usage_options)
		std::fputs(line, stderr);
	return 1;
}

// Cuts `arg` at its first '/' and returns the text after it, or null.
char *split_at_slash(char *arg)
{
	char *slash = std::strchr(arg, '/');
	if (slash == nullptr)
		return nullptr;
	*slash = '\0';
	return slash + 1;
}

// -i host[/mask].  The messages name `arg` as cut, that is the host part.
// Nothing is stored unless the whole argument is good.
int apply_addr_spec(char *arg, limit_options &opts)
{
	std::int32_t mask = opts.mask;
	if (const char *mask_text = split_at_slash(arg)) {
		int err = 0;
		mask = convert_number(mask_text, err);
		if (err != 0 || mask < 0 || mask > 32)
			return fail("%s: error converting mask %s\n", progname, printable(arg));
	}
	sockaddr addr{};
	if (!lookup_host(arg, addr))
		return fail("%s: error looking up host %s\n", progname, printable(arg));
	opts.addr = addr;
	opts.mask = mask;
	opts.have_addr = true;
	return 0;
}

// -p proto[/port].  The messages name `arg` as cut, that is the protocol part.
// Nothing is stored unless the whole argument is good.
int apply_proto_spec(char *arg, limit_options &opts)
{
	const char *port_text = split_at_slash(arg);
	std::uint16_t proto = 0;
	std::uint16_t port = opts.port;
	const char *service_proto = lookup_proto(arg, proto);
	if (service_proto == nullptr)
		return fail("%s: error converting protocol %s\n", progname, printable(arg));
	if (port_text != nullptr && !lookup_port(port_text, service_proto, port))
		return fail("%s: error converting port %s\n", progname, printable(arg));
	opts.proto = proto;
	opts.port = port;
	return 0;
}

struct direction_name {
	std::string_view name;
	std::int32_t code;
};

constexpr std::array<direction_name, 4> directions{{
	{"r", LIMIT_READ},
	{"w", LIMIT_WRITE},
	{"rw", LIMIT_RW},
	{"wr", LIMIT_RW},
}};

int apply_direction(char *arg, limit_options &opts)
{
	const auto *const d =
		std::find_if(directions.begin(), directions.end(),
			     [arg](const direction_name &each) { return each.name == arg; });
	if (d != directions.end()) {
		opts.direction = d->code;
		return 0;
	}
	return fail("%s: unknown read/write type %s\n", progname, printable(arg));
}

int apply_bps(char *arg, limit_options &opts)
{
	int err = 0;
	const std::int32_t bps = convert_number(arg, err);
	if (err != 0)
		return fail("%s: error converting bps %s\n", progname, printable(arg));
	opts.bps = bps;
	opts.do_set = true;
	return 0;
}

constexpr const char optstring[] = "hi:p:t:b:d";

// getopt's own two diagnostics, in its words, but with the option letter
// made printable: "-$'\n'" must not break the one line an error gets.
int bad_option(char *argv0)
{
	const char *known = optopt != ':' ? std::strchr(optstring, optopt) : nullptr;
	char letter[2] = {static_cast<char>(optopt), '\0'};
	const char *name = argv0 != nullptr ? printable(argv0) : progname;
	if (known != nullptr && known[1] == ':')
		return fail("%s: option requires an argument -- '%s'\n", name, printable(letter));
	return fail("%s: invalid option -- '%s'\n", name, printable(letter));
}

} // namespace

std::optional<int> scan_options(int argc, char **argv, limit_options &opts)
{
	set_progname(argc > 0 ? argv[0] : nullptr);
	optind = 0; // a full restart of libc's scanner, as for a fresh process
	opterr = 0;
	int c = 0;
	while ((c = getopt(argc, argv, optstring)) != -1) {
		int status = 0;
		switch (c) {
		case 'h': status = usage(); break;
		case 'i': status = apply_addr_spec(optarg, opts); break;
		case 'p': status = apply_proto_spec(optarg, opts); break;
		case 't': status = apply_direction(optarg, opts); break;
		case 'b': status = apply_bps(optarg, opts); break;
		case 'd': opts.do_delete = true; break;
		default: status = bad_option(argc > 0 ? argv[0] : nullptr); break;
		}
		if (status != 0)
			return status;
	}
	return std::nullopt;
}
