// SPDX-License-Identifier: ISC
#include "commands.h"
#include "files.h"
#include "lines.h"
#include "manage.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The status of a restore that went in whole while its last good copy
// could not be written: the limits asked for are installed, and the boot
// unit takes it for a success, but the copy is the one before.
constexpr int status_unkept = 3;

// Keeps what is installed now, after a restore of `count` limits, as the
// last good set.
int keep_last_good(session &s, const char *path, int count)
{
	char what[4300];
	std::snprintf(what, sizeof what,
		      "restore: restored %d limit%s; the last good copy %s was not written", count,
		      count == 1 ? "" : "s", path);
	vec<listed_limit> limits;
	vec<limit_key> also;
	if (const int err = read_limits(s.nft, s.rt, false, limits, also)) {
		report(what, err, failure_of(s));
		return status_unkept;
	}
	const file_fault f = write_whole(path, 0, print_save_of, &limits);
	if (f.err != 0) {
		say(what, f.cause());
		return status_unkept;
	}
	return 0;
}

// The last good set in place of whatever is installed; the status is 1,
// as the restore asked for did not happen.  A copy that this run would not
// have written (a link, a file of another's, in a folder others may
// change) was not written by a restore: it is refused, never read.
int restore_last_good(session &s, const char *last_good)
{
	std::fprintf(stderr, "%s: restore: restoring the last good set from %s\n", progname,
		     last_good);
	char what[4200];
	std::snprintf(what, sizeof what, "restore: the last good copy %s", last_good);
	if (const file_fault f = path_fault(last_good); f.err != 0)
		return say(what, f.cause());
	limit_file in;
	if (read_file(last_good, what, in) != 0)
		return 1;
	int count = in.entries.size();
	std::snprintf(what, sizeof what, "restore: the last good set from %s", last_good);
	if (const int err =
		    restore_limits(s.nft, s.rt, in.entries.begin(), count, in.also.begin(), true))
		report(what, err, failure_of(s));
	return 1;
}

// A file that cannot be read, or is refused by the reader or the kernel,
// leaves the limits as they are; with `last_good`, the set kept there by
// the last restore that succeeded is put in their place, so that a host
// booting with a damaged file, or while the kernel refuses the file's
// limits, comes up with limits, never with none.  The status stays 1.
// A last good copy that could not be written is refused before anything
// changes; one that fails to be written after the restore went in gives
// status_unkept.
int restore(const char *path, bool flush, const char *last_good)
{
	limit_file in;
	const int status = read_file(path, nullptr, in);
	if (status != 0 && last_good == nullptr)
		return status;
	if (status == 0 && last_good != nullptr) {
		if (const file_fault f = can_write(last_good); f.err != 0) {
			char what[4200];
			std::snprintf(what, sizeof what, "restore: the last good copy %s",
				      last_good);
			return say(what, f.cause());
		}
	}
	session s;
	if (s.error() != 0)
		return report("restore", s.error(), failure_of(s));
	if (status != 0)
		return restore_last_good(s, last_good);
	int count = in.entries.size();
	if (const int err = restore_limits(s.nft, s.rt, in.entries.begin(), count, in.also.begin(),
					   flush)) {
		report("restore", err, failure_of(s));
		return last_good != nullptr ? restore_last_good(s, last_good) : 1;
	}
	return last_good != nullptr ? keep_last_good(s, last_good, count) : 0;
}

// One line of what a restore would do: the verb, then the limit as save
// writes it, and for a change the rate it has now.
void print_check(const char *verb, const limit_key &key, const limit_key *also, int also_count,
		 std::int32_t bps, const listed_limit *was)
{
	char line[key_text_len + 16];
	format_line(key, also, also_count, bps, line, sizeof line);
	if (was == nullptr) {
		std::printf("%s %s\n", verb, line);
		return;
	}
	// What changes, as it is now: a joint limit's prefixes, its rate.
	std::printf("%s %s (now", verb, line);
	const bool prefixes =
		also_count != was->also_count || !std::equal(also, also + also_count, was->also);
	for (int n = 0; prefixes && n <= was->also_count; ++n) {
		const limit_key &k = n == 0 ? was->key : was->also[n - 1];
		char addr[INET6_ADDRSTRLEN];
		format_addr(k, addr, sizeof addr);
		std::printf(" -i %s/%u", addr, k.mask);
	}
	if (bps != was->bps || !prefixes)
		std::printf(" -b %d", was->bps);
	std::printf(")\n");
}

// What `restore [--flush] FILE` would do, read and planned as it would be,
// with nothing changed, as nft -c and iptables-restore --test do: each limit
// it adds, changes, removes (with --flush) and keeps, in key order, then the
// counts.
int check_file(const char *path, bool flush)
{
	limit_file in;
	if (read_file(path, nullptr, in) != 0)
		return 1;
	vec<limit_entry> &entries = in.entries;
	vec<listed_limit> installed;
	vec<limit_key> installed_also;
	{
		session s{lock_use::read};
		if (s.error() != 0)
			return report("restore", s.error(), failure_of(s));
		int count = entries.size();
		if (const int err = check_restore(s.nft, s.rt, entries.begin(), count,
						  in.also.begin(), flush))
			return report("restore", err, failure_of(s));
		while (entries.size() > count)
			entries.pop();
		if (const int err = read_limits(s.nft, s.rt, false, installed, installed_also))
			return report("restore", err, failure_of(s));
	}
	const limit_key *also = in.also.begin();
	// A joint limit both hold with other prefixes is changed, as a new
	// rate changes one.
	auto same_prefixes = [also](const limit_entry &x, const listed_limit &y) {
		return x.also_count == y.also_count &&
		       std::equal(also + x.also_at, also + x.also_at + x.also_count, y.also);
	};
	int added = 0;
	int changed = 0;
	int removed = 0;
	int kept = 0;
	const limit_entry *e = entries.begin();
	const listed_limit *l = installed.begin();
	while (e != entries.end() || l != installed.end()) {
		if (l == installed.end() || (e != entries.end() && e->key < l->key)) {
			print_check("add", e->key, also + e->also_at, e->also_count, e->bps,
				    nullptr);
			++added;
			++e;
		} else if (e == entries.end() || l->key < e->key) {
			print_check(flush ? "remove" : "keep", l->key, l->also, l->also_count,
				    l->bps, nullptr);
			++(flush ? removed : kept);
			++l;
		} else {
			if (e->bps != l->bps || !same_prefixes(*e, *l)) {
				print_check("change", e->key, also + e->also_at, e->also_count,
					    e->bps, l);
				++changed;
			} else {
				print_check("keep", e->key, also + e->also_at, e->also_count,
					    e->bps, nullptr);
				++kept;
			}
			++e;
			++l;
		}
	}
	std::printf("%s: %d to add, %d to change, %d to remove, %d to keep\n",
		    path == nullptr ? "-" : path, added, changed, removed, kept);
	return finish_output();
}

} // namespace

int restore_command(const subcommand &self, int argc, char **argv)
{
	bool flush = false;
	bool check = false;
	const char *path = nullptr;
	const char *last_good = nullptr;
	for (int i = 2; i < argc; ++i) {
		if (std::strcmp(argv[i], "--flush") == 0 && path == nullptr) {
			flush = true;
		} else if (std::strcmp(argv[i], "--check") == 0 && path == nullptr) {
			check = true;
		} else if (std::strcmp(argv[i], "--last-good") == 0 && path == nullptr &&
			   last_good == nullptr) {
			if (i + 1 == argc)
				return usage_error(self, "option --last-good needs a value");
			last_good = argv[++i];
		} else if (path == nullptr &&
			   (argv[i][0] != '-' || std::strcmp(argv[i], "-") == 0)) {
			path = argv[i];
		} else {
			return unexpected(self, argv[i]);
		}
	}
	if (check && last_good != nullptr)
		return usage_error(self, "--check takes no --last-good");
	return check ? check_file(path, flush) : restore(path, flush, last_good);
}
