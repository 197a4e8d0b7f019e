// SPDX-License-Identifier: ISC
// A limit's words: the options that set or delete one, as set and delete
// take them on the command line and restore reads them a line at a time,
// with protocols and ports as numbers in what save prints so that reading
// it back looks nothing up.
//   -i 203.0.113.0/24 -p 6/80 -t rw -b 1048576
#ifndef IPRATE_ADMIN_LINES_H
#define IPRATE_ADMIN_LINES_H

#include "manage.h"

#include <netinet/in.h>

#include <cstddef>

// What the words are read for.  A restore line sets a limit as a set
// does, but is no place to ask for help.
enum class limit_use { line, set, remove };

// What reading a limit's words gave.
enum : int {
	words_refused = -1, // the reason is in `why`
	words_limit = 1,    // the limit is in `out`
	words_help = 2,     // -h, with set or delete
};

// A limit's words as read: its entry, and a joint limit's prefixes after
// its first, `entry.also_count` of them.
struct parsed_limit {
	limit_entry entry;
	limit_key also[max_joint_prefixes - 1];
};

// Reads `count` words into `out`: each of -i, -p, -t and -b a word of its
// own followed by its value, in any order, a later one of the same option
// taking the place of the earlier, but for -i, which may be given up to
// max_joint_prefixes times, for a joint limit of that many prefixes (none
// inside another), the least its first; -h for set's or delete's usage.  A set
// and a line need -i and -b, a delete -i and no -b.  Names are looked up
// in libc's databases (names.h), numbers read as the tool reads them
// (options.h).  The first fault is the reason, one line without a newline:
//   unexpected 'WORD'          a word that is no option, nor an option's value
//   option -X needs a value    the option is the last word
//   a set takes no -d          with set, and on a line
//   a delete takes no -b
//   invalid mask TEXT          not a number from 0 to 32, or 128 for IPv6
//   zone index in TEXT: a limit is of an address on every link
//   invalid address TEXT       IPv6 text inet_pton refuses
//   IPv4-mapped address TEXT: use -i A.B.C.D
//   unknown host TEXT
//   unknown protocol TEXT      no such name, nor a number in the database
//   invalid protocol TEXT      a number over 255
//   unknown service TEXT       no such service of the protocol
//   invalid port TEXT          a number over 65535
//   unknown direction TEXT     not r, w, rw or wr
//   invalid rate TEXT          not a number, or negative
//   more than 16 prefixes (-i)
//   prefix P given twice       two -i of one block
//   prefix P is inside Q of the same limit
//   no address (-i)
//   no rate (-b)
// Words may be cut at their '/' and have control characters made '?'.
// Prints nothing.
int parse_words(char *const *words, int count, limit_use use, parsed_limit &out, char *why,
		std::size_t why_len);

// Reads one line (without its newline) into `out`.  Returns 1 for a limit,
// 0 for a blank or comment line, -1 for a line that is not a limit, with
// the reason in `why`: parse_words' for a line, or "too many words".
// Words are split at blanks and tabs, a word that begins with '#' ending
// the line.
int parse_line(char *line, parsed_limit &out, char *why, std::size_t why_len);

// The key of an IPv6 block: `addr` cut to `mask` bits.  The rest of the
// key is 0.
limit_key key_of_addr6(const in6_addr &addr, std::uint8_t mask);

// A key's address as admins write it: dotted, or IPv6 in RFC 5952's form.
void format_addr(const limit_key &key, char *buf, std::size_t len);

// The longest key as format_key writes it, its nul included: as many
// prefixes as a joint limit has, each an IPv6 address of 39 characters
// with "/128", a protocol and a port, and rw.
constexpr std::size_t key_text_len = max_joint_prefixes * 52 + 48;

// How a key is written: as the options that set it
// ("-i 192.0.2.1/32 -p 6/80 -t w"), or bare, the same values without the
// option letters and without a host's "/32" ("192.0.2.1 6/80 w"), which
// tells keys apart as well in 12 characters less at most.  A joint
// limit's prefixes come in order, each after its own -i, or bare between
// commas ("192.0.2.1,2001:db8::/56 w").
enum class key_form { options, bare };

// The key alone (and a joint limit's `also_count` prefixes after its
// first), in `form`, without a newline.
void format_key(const limit_key &key, const limit_key *also, int also_count, key_form form,
		char *buf, std::size_t len);

// A queue's delay of `us` microseconds as list -s and top show it: tenths
// of a millisecond below 100 ms ("12.3ms"), then whole ones below 10 s
// ("250ms"), then whole seconds ("12s").
void format_delay(std::uint64_t us, char *buf, std::size_t len);

// The line that sets `key` (and a joint limit's other prefixes) at `bps`,
// without a newline.
void format_line(const limit_key &key, const limit_key *also, int also_count, std::int32_t bps,
		 char *buf, std::size_t len);

#endif
