// SPDX-License-Identifier: ISC
// The files the admin command reads and writes: a restore's input and the
// last good copy, read a line at a time and refused whole for one bad
// line; and the copies and metrics files it writes, each replaced whole so
// that a reader never finds half of one.  A path is refused for what it
// is (a link, a folder, another's file) before anything is read or
// written through it.
#ifndef IPRATE_ADMIN_FILES_H
#define IPRATE_ADMIN_FILES_H

#include "manage.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>

// Why a file was not read or written: 0, or an errno, and in place of its
// words, what the path is when that is the cause.
struct file_fault {
	int err = 0;
	const char *what = nullptr;
	const char *cause() const { return what != nullptr ? what : std::strerror(err); }
};

// What stops `path` from being written whole without another user
// steering the write: what it is, if there (only a regular file of ours is
// replaced: a link or a file of another's there was planted, or named by
// mistake); then its folder, which must be root's or ours and writable by
// no one else, unless sticky as /tmp is, where no one may replace a file
// of ours.
file_fault path_fault(const char *path);

// Whether `path` can be written whole, tried before anything changes: by
// the file beside it made and removed, as a read-only mount, a full inode
// table or a folder we may not write to would refuse it.
file_fault can_write(const char *path);

// Writes `what` to `path` through `print`: to a new file beside it, then
// renamed over it, so that a crash, or a reader at any moment, finds the
// old copy or the new one whole.  `mode` 0 leaves the mode to the umask.
// Prints nothing.
file_fault write_whole(const char *path, mode_t mode, void (*print)(std::FILE *, const void *),
		       const void *what);

// The limits as save writes them, between its first and last lines, which
// read_file takes as a whole save.
void print_save(std::FILE *out, const vec<listed_limit> &limits);

// print_save for write_whole, of a `vec<listed_limit>`.
void print_save_of(std::FILE *out, const void *limits);

// The limits of an input: its entries, and the joint limits' prefixes
// after their first, which the entries name by place.
struct limit_file {
	vec<limit_entry> entries;
	vec<limit_key> also;
	vec<long> lines; // each entry's line
};

// The lines of `path` ("-" or null: standard input) into `out`, all of
// them read before the caller changes anything: 0, or 1 once a failure is
// reported, a bad line as "NAME:LINE: why".  A file that cannot be opened
// is told as `what` (null: its path).
int read_file(const char *path, const char *what, limit_file &out);

#endif
