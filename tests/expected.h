// SPDX-License-Identifier: ISC
// What the tool is expected to write, shared by the tests and the fuzzers.
#ifndef IPRATE_TESTS_EXPECTED_H
#define IPRATE_TESTS_EXPECTED_H

#include <unistd.h>

#include <string>

// The usage text, for a program called `name`.
inline std::string usage_text(const std::string &name = "iprate")
{
	return name + ": set an IP based bandwidth limit\n" + "usage: " + name +
	       " [-h] -i addr_spec -p proto_spec -t rw [-b bps] [-d]\n"
	       "\t-h: print this message\n"
	       "\t-i addr_spec: limit host or address, optional trailing '/mask'\n"
	       "\t-p proto_spec: 'protocol/port' specifier, port optional\n"
	       "\t-t rw: read/write limit, 'r', 'w', or 'rw'\n"
	       "\t-b bps: byte limit per second\n"
	       "\t-d: delete an existing limit\n";
}

// Everything in the file behind `fd`, from its start.
inline std::string read_from_start(int fd)
{
	std::string text;
	char buf[4096];
	ssize_t n = 0;
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<std::size_t>(n));
	return text;
}

#endif
