// SPDX-License-Identifier: ISC
// A limit as a line of text: the options of the iprate command that sets
// it, with protocols and ports as numbers so that reading it back looks
// nothing up.
//   -i 203.0.113.0/24 -p 6/80 -t rw -b 1048576
#ifndef IPRATE_ADMIN_LINES_H
#define IPRATE_ADMIN_LINES_H

#include "manage.h"

#include <cstddef>

// Reads one line (without its newline) into `out`.  Returns 1 for a limit,
// 0 for a blank or comment line, -1 for a line that is not a limit, with
// the reason in `why`.  The line is the tool's own options, scanned by the
// tool's own scanner, so it means what the same run of the tool means; it
// sets a limit (-i and -b), never deletes one.
int parse_line(char *line, limit_entry &out, char *why, std::size_t why_len);

// How a key is written: as the options that set it
// ("-i 192.0.2.1/32 -p 6/80 -t w"), or bare, the same values without the
// option letters and without a host's "/32" ("192.0.2.1 6/80 w"), which
// tells keys apart as well in 12 characters less at most.
enum class key_form { options, bare };

// The key alone, in `form`, without a newline.
void format_key(const limit_key &key, key_form form, char *buf, std::size_t len);

// The line that sets `key` at `bps`, without a newline.
void format_line(const limit_key &key, std::int32_t bps, char *buf, std::size_t len);

#endif
