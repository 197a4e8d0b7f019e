// SPDX-License-Identifier: ISC
// iprate-shaper: the shaper's limits as a whole, in the network namespace
// it runs in.  It lists them with their counters, shows their traffic as it
// goes, writes their counters for monitoring, saves them as lines that
// restore reads back, restores many at once, flushes them, and hooks the
// devices that appeared since the last change.
#include "change.h"
#include "flow_watch.h"
#include "lines.h"
#include "manage.h"
#include "metrics.h"
#include "monitor.h"
#include "names.h"
#include "top.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// The tool's own (report.h, whose progname this file's would clash with):
// control characters made '?' in place.
char *printable(char *text);

namespace {

const char *const progname = "iprate-shaper";

// save's first and last lines.  A file that begins with the first must end
// with the last, so that one cut short at a line boundary is refused too.
const char *const save_header = "# iprate-shaper save: restore with iprate-shaper restore FILE";
const char *const save_trailer = "# end of iprate-shaper save";

// The words of set and delete, which their -h prints alone.
const char *const set_usage = "set -i addr_spec [-p proto_spec] [-t rw] -b bps";
const char *const delete_usage = "delete -i addr_spec [-p proto_spec] [-t rw]";
const char *const limit_options_help[]{
	"-i addr_spec: host or address, optional '/mask' (32 if not given)",
	"-p proto_spec: protocol, optional '/port'",
	"-t rw: direction, 'r', 'w' or 'rw' ('w' if not given)",
	"-b bps: bytes a second, optional K or M suffix",
};

// The usage, on `out`: standard output when asked for, standard error
// after a mistake.
int print_usage(std::FILE *out)
{
	std::fprintf(out,
		     "usage: %s list [-s] [-j]\n"
		     "       %s top [-b] [--bits] [-d SECONDS] [-n COUNT]\n"
		     "       %s metrics [-o FILE]\n"
		     "       %s save\n"
		     "       %s restore [--flush] [--last-good PATH] [FILE|-]\n"
		     "       %s restore --check [--flush] [FILE|-]\n"
		     "       %s %s\n"
		     "       %s %s\n"
		     "       %s flush\n"
		     "       %s refresh\n"
		     "       %s monitor\n"
		     "       %s -h\n",
		     progname, progname, progname, progname, progname, progname, progname,
		     set_usage, progname, delete_usage, progname, progname, progname, progname);
	return 1;
}

int usage()
{
	return print_usage(stderr);
}

// The sockets every subcommand talks to the kernel through, and the lock
// runs of the tool take turns on: shared by runs that only read.
struct session {
	explicit session(lock_use use = lock_use::change) : lock(use) {}
	shaper_lock lock;
	nl_socket nft{NETLINK_NETFILTER};
	nl_socket rt{NETLINK_ROUTE};
	int error() const
	{
		if (lock.error() != 0)
			return lock.error();
		return nft.error() != 0 ? nft.error() : rt.error();
	}
};

// The request of `s`'s that the kernel last refused with `err`, by name;
// null when none is known.
const char *refused_request(const session *s, int err)
{
	if (s == nullptr)
		return nullptr;
	for (const nl_socket *sock : {&s->nft, &s->rt}) {
		const nl_socket::refusal &r = sock->last_refusal();
		if (r.error == err)
			if (const char *name = request_name(sock->protocol(), r.type))
				return name;
	}
	return nullptr;
}

// What a failure is told with: the session whose requests the kernel may
// have refused, and the lock's own fault when taking it failed for a
// process with CAP_NET_ADMIN (a service without root's rights to the file,
// a file planted there, a read-only /run).  A run without the capability
// is told that instead, whatever the lock's state.
struct failure {
	const session *s = nullptr;
	lock_fault lock = lock_fault::none;
};

failure failure_of(const shaper_lock &lock)
{
	return {nullptr, lock.fault() == lock_fault::capability ? lock_fault::none : lock.fault()};
}

failure failure_of(const session &s)
{
	return {&s, failure_of(s.lock).lock};
}

// The lock's fault in words: what the path is, or the errno of opening or
// locking it.
const char *lock_cause(lock_fault fault, int err)
{
	switch (fault) {
	case lock_fault::link: return "is a symbolic link";
	case lock_fault::folder: return "is a folder";
	case lock_fault::not_regular: return "not a regular file";
	case lock_fault::foreign: return "not root's file of mode 0600";
	case lock_fault::none:
	case lock_fault::capability:
	case lock_fault::system: break;
	}
	return std::strerror(err);
}

// One line: what failed, then why.
int say(const char *what, const char *cause)
{
	std::fprintf(stderr, "%s: %s: %s\n", progname, what, cause);
	return 1;
}

// The one reporter: one line for a failure, naming the lock when it was
// the lock that failed, and the request when the kernel refused one of the
// session's.  Without CAP_NET_ADMIN nf_tables answers every request with
// EPERM; with it, an EPERM is the kernel's word on one request, or the
// lock's (an immutable file) when it failed at the lock.
int report(const char *what, int err, const failure &why = {})
{
	const char *request = refused_request(why.s, err);
	char cause[320];
	if (why.lock != lock_fault::none)
		std::snprintf(cause, sizeof cause, "cannot take the lock %s: %s", shaper_lock_path,
			      lock_cause(why.lock, err));
	else if (err == EPERM && !has_net_admin())
		std::snprintf(cause, sizeof cause,
			      "permission denied: the shaper needs CAP_NET_ADMIN");
	else if (err == ENOSPC)
		std::snprintf(cause, sizeof cause, "no free class left on a side's devices");
	else if (request != nullptr)
		std::snprintf(cause, sizeof cause, "%s: %s", request, std::strerror(err));
	else
		std::snprintf(cause, sizeof cause, "%s", std::strerror(err));
	return say(what, cause);
}

// --- list and save

void print_json(const listed_limit &l, bool stats, bool first)
{
	const char *d = direction_name(l.key.direction);
	const std::uint32_t a = l.key.addr;
	std::printf("%s{\"address\":\"%u.%u.%u.%u\",\"mask\":%u,\"protocol\":%u,\"port\":%u,"
		    "\"direction\":\"%s\",\"rate\":%d",
		    first ? "" : ",", a >> 24, a >> 16 & 255U, a >> 8 & 255U, a & 255U, l.key.mask,
		    l.key.proto, l.key.port, d, l.bps);
	if (stats)
		std::printf(",\"passed_bytes\":%" PRIu64 ",\"passed_packets\":%" PRIu64
			    ",\"dropped_packets\":%" PRIu64 ",\"policed_bytes\":%" PRIu64
			    ",\"queued_bytes\":%" PRIu64 ",\"flow_queues\":%u,\"busy_flows\":%u",
			    l.stats.passed_bytes, l.stats.passed_packets, l.stats.dropped_packets,
			    l.stats.policed_bytes, l.stats.queued_bytes, l.stats.flow_queues,
			    l.stats.busy_flows);
	std::printf("}");
}

void print_text(const listed_limit &l, bool stats)
{
	char line[128];
	format_line(l.key, l.bps, line, sizeof line);
	std::printf("%s\n", line);
	if (!stats)
		return;
	std::printf("\tpassed %" PRIu64 " bytes %" PRIu64 " packets, dropped %" PRIu64
		    " packets (policed %" PRIu64 " bytes), queued %" PRIu64 " bytes",
		    l.stats.passed_bytes, l.stats.passed_packets, l.stats.dropped_packets,
		    l.stats.policed_bytes, l.stats.queued_bytes);
	if (l.stats.flow_queues > 0)
		std::printf(", %u flow queues, %u busy", l.stats.flow_queues, l.stats.busy_flows);
	std::printf("\n");
}

int finish_output()
{
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
		return report("standard output", errno != 0 ? errno : EIO);
	return 0;
}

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
file_fault path_fault(const char *path)
{
	struct stat there {};
	if (lstat(path, &there) == 0) {
		if (S_ISLNK(there.st_mode))
			return {EACCES, "is a symbolic link"};
		if (S_ISDIR(there.st_mode))
			return {EISDIR, "is a folder"};
		if (!S_ISREG(there.st_mode))
			return {EACCES, "not a regular file"};
		if (there.st_uid != geteuid())
			return {EACCES, "not ours"};
	} else if (errno != ENOENT) {
		return {errno};
	}
	char folder[4096];
	std::snprintf(folder, sizeof folder, "%s", path);
	char *slash = std::strrchr(folder, '/');
	if (slash == nullptr)
		std::snprintf(folder, sizeof folder, ".");
	else
		slash[slash == folder ? 1 : 0] = '\0';
	struct stat dir {};
	if (stat(folder, &dir) != 0)
		return {errno};
	if (!S_ISDIR(dir.st_mode))
		return {ENOTDIR};
	if ((dir.st_uid != 0 && dir.st_uid != geteuid()) ||
	    ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0))
		return {EACCES, "others may change its folder"};
	return {};
}

// A new file beside `path`, of a name no one can foresee, made by this run
// (never one that was there, nor through a link), its name in `tmp` and
// its descriptor in `fd`.
file_fault make_beside(const char *path, char (&tmp)[4096], int &fd)
{
	fd = -1;
	if (std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp))
		return {ENAMETOOLONG};
	if (const file_fault f = path_fault(path); f.err != 0)
		return f;
	fd = mkostemp(tmp, O_CLOEXEC);
	return {fd < 0 ? errno : 0};
}

// Whether `path` can be written whole, tried before anything changes: by
// the file beside it made and removed, as a read-only mount, a full inode
// table or a folder we may not write to would refuse it.
file_fault can_write(const char *path)
{
	char tmp[4096];
	int fd = -1;
	const file_fault f = make_beside(path, tmp, fd);
	if (fd >= 0) {
		close(fd);
		unlink(tmp);
	}
	return f;
}

// Writes `limits` to `path` through `print`: to a new file beside it, then
// renamed over it, so that a crash, or a reader at any moment, finds the
// old copy or the new one whole.  `mode` 0 leaves the mode to the umask.
// Prints nothing.
file_fault write_whole(const char *path, mode_t mode,
		       void (*print)(std::FILE *, const vec<listed_limit> &),
		       const vec<listed_limit> &limits)
{
	char tmp[4096];
	int fd = -1;
	if (const file_fault f = make_beside(path, tmp, fd); f.err != 0)
		return f;
	if (mode == 0) {
		const mode_t mask = umask(0);
		umask(mask);
		mode = 0666 & ~mask;
	}
	std::FILE *out = fdopen(fd, "w");
	if (out == nullptr) {
		const int err = errno;
		close(fd);
		unlink(tmp);
		return {err};
	}
	int err = fchmod(fd, mode) != 0 ? errno : 0;
	if (err == 0) {
		print(out, limits);
		errno = 0;
		if (std::fflush(out) != 0 || std::ferror(out) != 0)
			err = errno != 0 ? errno : EIO;
	}
	if (err == 0 && fsync(fd) != 0)
		err = errno;
	if (std::fclose(out) != 0 && err == 0)
		err = errno;
	if (err == 0 && std::rename(tmp, path) != 0)
		err = errno;
	if (err != 0)
		unlink(tmp);
	return {err};
}

void print_save(std::FILE *out, const vec<listed_limit> &limits)
{
	std::fprintf(out, "%s\n", save_header);
	for (const listed_limit &l : limits) {
		char line[128];
		format_line(l.key, l.bps, line, sizeof line);
		std::fprintf(out, "%s\n", line);
	}
	std::fprintf(out, "%s\n", save_trailer);
}

// The limits, read under the lock, which goes with the session on return:
// a reader that stalls the output (a pager left open, a pipe into a
// sleeping process) holds up no change.
int read_listing(bool stats, const char *what, vec<listed_limit> &limits)
{
	session s{lock_use::read};
	if (s.error() != 0)
		return report(what, s.error(), failure_of(s));
	if (const int err = read_limits(s.nft, s.rt, stats, limits))
		return report(what, err, failure_of(s));
	return 0;
}

int list(bool stats, bool json, bool save)
{
	vec<listed_limit> limits;
	if (read_listing(stats, save ? "save" : "list", limits) != 0)
		return 1;
	if (save) {
		print_save(stdout, limits);
		return finish_output();
	}
	if (json)
		std::printf("[");
	for (int i = 0; i < limits.size(); ++i) {
		if (json)
			print_json(limits[i], stats, i == 0);
		else
			print_text(limits[i], stats);
	}
	if (json)
		std::printf("]\n");
	return finish_output();
}

// --- top and metrics

// Readings of the limits with their counters, and whether the last one
// failed at the lock, for its report.
struct counted_reading {
	failure last; // of the lock alone: the session is gone
};

// One reading, under the lock for its length only, so that a long watch
// holds up no change.
int read_counted(void *data, vec<listed_limit> &out)
{
	counted_reading &r = *static_cast<counted_reading *>(data);
	session s{lock_use::read};
	r.last = failure_of(s);
	r.last.s = nullptr;
	if (s.error() != 0)
		return s.error();
	out.clear();
	return read_limits(s.nft, s.rt, true, out);
}

// A number in full, within [least, most]; false for anything else.
bool number_in(const char *text, double least, double most, double &out)
{
	char *end = nullptr;
	errno = 0;
	out = std::strtod(text, &end);
	return errno == 0 && end != text && *end == '\0' && out >= least && out <= most;
}

int top_command(int argc, char **argv)
{
	top_options opts{1000, 0, false, false};
	for (int i = 2; i < argc; ++i) {
		double v = 0;
		if (std::strcmp(argv[i], "-b") == 0) {
			opts.batch = true;
		} else if (std::strcmp(argv[i], "--bits") == 0) {
			opts.bits = true;
		} else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
			if (!number_in(argv[++i], 0.1, 86400, v)) {
				std::fprintf(stderr,
					     "%s: top: -d takes seconds from 0.1 to 86400\n",
					     progname);
				return 1;
			}
			opts.delay_ms = std::lround(v * 1000);
		} else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
			if (!number_in(argv[++i], 1, 1e9, v) || v != std::floor(v)) {
				std::fprintf(stderr, "%s: top: -n takes a count from 1\n",
					     progname);
				return 1;
			}
			opts.count = static_cast<long>(v);
		} else {
			return usage();
		}
	}
	counted_reading r;
	const int err = run_top(opts, read_counted, &r);
	return err != 0 ? report("top", err, r.last) : 0;
}

int metrics_command(int argc, char **argv)
{
	const char *path = nullptr;
	for (int i = 2; i < argc; ++i) {
		if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc && path == nullptr)
			path = argv[++i];
		else
			return usage();
	}
	vec<listed_limit> limits;
	counted_reading r;
	if (const int err = read_counted(&r, limits))
		return report("metrics", err, r.last);
	if (path != nullptr) {
		const file_fault f = write_whole(path, 0644, print_metrics, limits);
		if (f.err == 0)
			return 0;
		char what[4200];
		std::snprintf(what, sizeof what, "%s: not written", path);
		return say(what, f.cause());
	}
	print_metrics(stdout, limits);
	return finish_output();
}

// --- restore

// What a line may hold: printable text and tabs, and a carriage return
// before its newline as a file written elsewhere has.  A NUL or another
// control character is damage, never a limit.
bool clean_text(const char *line, std::size_t len)
{
	if (len > 0 && line[len - 1] == '\r')
		--len;
	for (std::size_t i = 0; i < len; ++i) {
		const auto c = static_cast<unsigned char>(line[i]);
		if ((c < 0x20 && c != '\t') || c == 0x7f)
			return false;
	}
	return true;
}

struct reading {
	const char *name;
	long number; // the line read last
	bool saved;  // the input began with save's header
	bool ended;  // and save's last line has been read
};

[[gnu::format(printf, 2, 3)]] int refuse_line(const reading &r, const char *fmt, ...)
{
	char why[320];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(why, sizeof why, fmt, ap);
	va_end(ap);
	std::fprintf(stderr, "%s:%ld: %s\n", r.name, r.number, why);
	return 1;
}

// One line of `len` bytes, its newline still on it.
int take_line(reading &r, char *line, std::size_t len, vec<limit_entry> &out)
{
	if (line[len - 1] != '\n')
		return refuse_line(r, "no newline at the end: the input was cut short");
	line[--len] = '\0';
	if (!clean_text(line, len))
		return refuse_line(r, "a control character in the line");
	// A file written elsewhere ends its lines in CRLF: save's header and
	// end line are what they are without the CR, so that such a file cut
	// short is refused as well.
	if (len > 0 && line[len - 1] == '\r')
		line[--len] = '\0';
	if (r.number == 1 && std::strcmp(line, save_header) == 0)
		r.saved = true;
	if (r.saved && std::strcmp(line, save_trailer) == 0) {
		r.ended = true;
		return 0;
	}
	limit_entry e{};
	char why[320];
	const int got = parse_line(line, e, why, sizeof why);
	if (got < 0)
		return refuse_line(r, "%s", why);
	if (got > 0 && r.ended)
		return refuse_line(r, "a limit after the end of the save");
	if (got > 0 && !out.push(e))
		return report(r.name, ENOMEM);
	return 0;
}

// Reads every line before anything changes: one bad line and nothing does.
// An input that sets no limit is refused too, since it is what a save that
// failed, or an empty file, looks like; flush is the way to have none.
// The longest line an input may hold, its newline aside; a save's are
// under 60 bytes.  A longer one is damage (or /dev/zero), and read no
// further than this.
constexpr std::size_t max_line = 4096;

// One line of `in`, its newline kept if it has one, into `buf` of
// max_line + 2 bytes: its length; 0 at the end of the input; -1 for an
// error, with errno; -2 for a line longer than max_line.
ssize_t read_line(std::FILE *in, char *buf)
{
	std::size_t len = 0;
	for (int c = getc_unlocked(in); c != EOF; c = getc_unlocked(in)) {
		if (len > max_line)
			return -2;
		buf[len++] = static_cast<char>(c);
		if (c == '\n')
			break;
	}
	return std::ferror(in) != 0 ? -1 : static_cast<ssize_t>(len);
}

int read_entries(std::FILE *in, const char *name, vec<limit_entry> &out)
{
	char line[max_line + 2];
	reading r{name, 0, false, false};
	int status = 0;
	// Lines name the same few protocols and ports over and over.
	keep_lookups(true);
	while (status == 0) {
		errno = 0;
		const ssize_t len = read_line(in, line);
		if (len == 0)
			break;
		++r.number;
		if (len == -1)
			status = report(name, errno != 0 ? errno : EIO);
		else if (len == -2)
			status = refuse_line(r, "line too long (over %zu bytes)", max_line);
		else
			status = take_line(r, line, static_cast<std::size_t>(len), out);
	}
	keep_lookups(false);
	++r.number;
	if (status == 0 && r.saved && !r.ended)
		return refuse_line(r, "no end line: the save was cut short");
	// A whole save of no limit is a set of none, as save wrote it after a
	// flush; anything else that sets no limit is damage.
	if (status == 0 && out.size() == 0 && !r.ended)
		return refuse_line(r, "no limit in the input (flush removes every limit)");
	return status;
}

// `path` opened to read, if it is a regular file: a FIFO or a device
// planted in its place (or named by mistake) would hang the run or feed it
// without end, so it is opened without waiting and refused.  Null, with
// why in `f`.
std::FILE *open_regular(const char *path, file_fault &f)
{
	const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		f = {errno};
		return nullptr;
	}
	struct stat st {};
	std::FILE *in = nullptr;
	const bool stated = fstat(fd, &st) == 0;
	if (stated && !S_ISREG(st.st_mode))
		f = {EACCES, "not a regular file"};
	else if (!stated || fcntl(fd, F_SETFL, 0) != 0 || (in = fdopen(fd, "r")) == nullptr)
		f = {errno};
	if (in == nullptr)
		close(fd);
	return in;
}

// The lines of `path` ("-" or null: standard input) into `entries`.  A
// file that cannot be opened is told as `what` (null: its path).
int read_file(const char *path, const char *what, vec<limit_entry> &entries)
{
	const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
	file_fault f;
	std::FILE *in = from_stdin ? stdin : open_regular(path, f);
	if (in == nullptr)
		return say(what != nullptr ? what : path, f.cause());
	const int status = read_entries(in, from_stdin ? "-" : path, entries);
	if (!from_stdin)
		std::fclose(in);
	return status;
}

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
	if (const int err = read_limits(s.nft, s.rt, false, limits)) {
		report(what, err, failure_of(s));
		return status_unkept;
	}
	const file_fault f = write_whole(path, 0, print_save, limits);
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
	vec<limit_entry> entries;
	if (read_file(last_good, what, entries) != 0)
		return 1;
	int count = entries.size();
	std::snprintf(what, sizeof what, "restore: the last good set from %s", last_good);
	if (const int err = restore_limits(s.nft, s.rt, entries.begin(), count, true))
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
	vec<limit_entry> entries;
	const int status = read_file(path, nullptr, entries);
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
	int count = entries.size();
	if (const int err = restore_limits(s.nft, s.rt, entries.begin(), count, flush)) {
		report("restore", err, failure_of(s));
		return last_good != nullptr ? restore_last_good(s, last_good) : 1;
	}
	return last_good != nullptr ? keep_last_good(s, last_good, count) : 0;
}

// --- checking a file

// One line of what a restore would do: the verb, then the limit as save
// writes it, and for a change the rate it has now.
void print_check(const char *verb, const limit_key &key, std::int32_t bps, const std::int32_t *was)
{
	char line[128];
	format_line(key, bps, line, sizeof line);
	if (was != nullptr)
		std::printf("%s %s (now -b %d)\n", verb, line, *was);
	else
		std::printf("%s %s\n", verb, line);
}

// What `restore [--flush] FILE` would do, read and planned as it would be,
// with nothing changed, as nft -c and iptables-restore --test do: each limit
// it adds, changes, removes (with --flush) and keeps, in key order, then the
// counts.
int check_file(const char *path, bool flush)
{
	vec<limit_entry> entries;
	if (read_file(path, nullptr, entries) != 0)
		return 1;
	vec<listed_limit> installed;
	{
		session s{lock_use::read};
		if (s.error() != 0)
			return report("restore", s.error(), failure_of(s));
		int count = entries.size();
		if (const int err = check_restore(s.nft, s.rt, entries.begin(), count, flush))
			return report("restore", err, failure_of(s));
		while (entries.size() > count)
			entries.pop();
		if (const int err = read_limits(s.nft, s.rt, false, installed))
			return report("restore", err, failure_of(s));
	}
	int added = 0;
	int changed = 0;
	int removed = 0;
	int kept = 0;
	const limit_entry *e = entries.begin();
	const listed_limit *l = installed.begin();
	while (e != entries.end() || l != installed.end()) {
		if (l == installed.end() || (e != entries.end() && e->key < l->key)) {
			print_check("add", e->key, e->bps, nullptr);
			++added;
			++e;
		} else if (e == entries.end() || l->key < e->key) {
			print_check(flush ? "remove" : "keep", l->key, l->bps, nullptr);
			++(flush ? removed : kept);
			++l;
		} else {
			if (e->bps != l->bps) {
				print_check("change", e->key, e->bps, &l->bps);
				++changed;
			} else {
				print_check("keep", e->key, e->bps, nullptr);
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

// --- the rest

int simple(int (*op)(nl_socket &, nl_socket &), const char *what)
{
	session s;
	if (s.error() != 0)
		return report(what, s.error(), failure_of(s));
	const int err = op(s.nft, s.rt);
	return err != 0 ? report(what, err, failure_of(s)) : 0;
}

int list_command(int argc, char **argv, bool save)
{
	bool stats = false;
	bool json = false;
	for (int i = 2; i < argc; ++i) {
		if (!save && std::strcmp(argv[i], "-s") == 0)
			stats = true;
		else if (!save && std::strcmp(argv[i], "-j") == 0)
			json = true;
		else
			return usage();
	}
	return list(stats, json, save);
}

int restore_command(int argc, char **argv)
{
	bool flush = false;
	bool check = false;
	const char *path = nullptr;
	const char *last_good = nullptr;
	for (int i = 2; i < argc; ++i) {
		if (std::strcmp(argv[i], "--flush") == 0 && path == nullptr)
			flush = true;
		else if (std::strcmp(argv[i], "--check") == 0 && path == nullptr)
			check = true;
		else if (std::strcmp(argv[i], "--last-good") == 0 && path == nullptr &&
			 last_good == nullptr && i + 1 < argc)
			last_good = argv[++i];
		else if (path == nullptr && (argv[i][0] != '-' || std::strcmp(argv[i], "-") == 0))
			path = argv[i];
		else
			return usage();
	}
	if (check && last_good != nullptr)
		return usage();
	return check ? check_file(path, flush) : restore(path, flush, last_good);
}

// --- one limit

// `set` and `delete` read their words as restore reads a line (lines.h),
// with the same messages after the subcommand's name, and make their one
// change under the lock, reported as every other subcommand's.
int one_limit(int argc, char **argv, bool set)
{
	const char *what = set ? "set" : "delete";
	limit_entry e{};
	char why[320];
	const int got = parse_words(argv + 2, argc - 2, set ? limit_use::set : limit_use::remove, e,
				    why, sizeof why);
	if (got == words_help) {
		std::printf("usage: %s %s\n", progname, set ? set_usage : delete_usage);
		// A delete takes no rate, the last of them.
		const std::size_t lines = std::size(limit_options_help) - (set ? 0 : 1);
		for (std::size_t i = 0; i < lines; ++i)
			std::printf("\t%s\n", limit_options_help[i]);
		return finish_output();
	}
	if (got != words_limit) {
		std::fprintf(stderr, "%s: %s: %s\n", progname, what, why);
		return 1;
	}
	session s;
	if (s.error() != 0)
		return report(what, s.error(), failure_of(s));
	int err = change_limit(s.nft, s.rt, e.key, set, e.bps);
	if (!set && err == ENOENT)
		err = 0; // nothing to delete is what a delete wants
	return err != 0 ? report(what, err, failure_of(s)) : 0;
}

int set_command(int argc, char **argv)
{
	return one_limit(argc, argv, true);
}

int delete_command(int argc, char **argv)
{
	return one_limit(argc, argv, false);
}

// The subcommands that take no words of their own.
int flush_command(int argc, char ** /*argv*/)
{
	return argc == 2 ? simple(flush_limits, "flush") : usage();
}

int refresh_command(int argc, char ** /*argv*/)
{
	return argc == 2 ? simple(refresh_hooks, "refresh") : usage();
}

// The monitor's pass over the flow queues, every two seconds: a limit busy
// for that long gets them.
constexpr std::int64_t flow_pass_ms = 2000;

// What the monitor's passes remember from one to the next.
struct tending {
	flow_watch watch;
	int last_error;
};

// A pass that cannot take the lock or open its sockets says nothing: the
// refreshes report that.  One that fails says so once, not every pass.
void tend(void *data)
{
	auto &t = *static_cast<tending *>(data);
	session s;
	if (s.error() != 0)
		return;
	flow_pass done{};
	const int err = tend_flows(s.nft, s.rt, t.watch, done);
	if (err != 0 && err != t.last_error)
		report("monitor: flow queues", err, failure_of(s));
	t.last_error = err;
}

int monitor_command(int argc, char ** /*argv*/)
{
	if (argc != 2)
		return usage();
	tending t{};
	const monitor_tick tick{tend, &t, flow_pass_ms};
	const int err =
		follow_links([] { return simple(refresh_hooks, "refresh") == 0; },
			     [](int why) { report("monitor: reading the links", why); }, tick);
	return err != 0 ? report("monitor", err) : 0;
}

int list_subcommand(int argc, char **argv)
{
	return list_command(argc, argv, false);
}

int save_subcommand(int argc, char **argv)
{
	return list_command(argc, argv, true);
}

struct subcommand {
	const char *name;
	int (*run)(int argc, char **argv);
};

constexpr subcommand subcommands[]{
	{"list", list_subcommand},    {"save", save_subcommand},  {"restore", restore_command},
	{"set", set_command},         {"delete", delete_command}, {"top", top_command},
	{"metrics", metrics_command}, {"flush", flush_command},   {"refresh", refresh_command},
	{"monitor", monitor_command},
};

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	char *cmd = argv[1];
	if (std::strcmp(cmd, "-h") == 0 || std::strcmp(cmd, "--help") == 0) {
		print_usage(stdout);
		return std::fflush(stdout) == 0 ? 0 : 1;
	}
	for (const subcommand &c : subcommands)
		if (std::strcmp(cmd, c.name) == 0)
			return c.run(argc, argv);
	std::fprintf(stderr, "%s: unknown command '%s'\n", progname, printable(cmd));
	return usage();
}
