// SPDX-License-Identifier: ISC
#include "files.h"

#include "lines.h"
#include "names.h"
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// save's first and last lines.  A file that begins with the first must end
// with the last, so that one cut short at a line boundary is refused too.
const char *const save_header = "# iprate-shaper save: restore with iprate-shaper restore FILE";
const char *const save_trailer = "# end of iprate-shaper save";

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
int take_line(reading &r, char *line, std::size_t len, limit_file &out)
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
	parsed_limit p{};
	char why[320];
	const int got = parse_line(line, p, why, sizeof why);
	if (got < 0)
		return refuse_line(r, "%s", why);
	if (got > 0 && r.ended)
		return refuse_line(r, "a limit after the end of the save");
	p.entry.also_at = out.also.size();
	if (got > 0 && (!out.entries.push(p.entry) || !out.lines.push(r.number) ||
			!out.also.append(p.also, p.also + p.entry.also_count)))
		return report(r.name, ENOMEM);
	return 0;
}

// No prefix in two of the input's joint limits, each known by its first
// prefix, of which the last line holds: the line that puts a prefix in a
// second is refused.
int joints_apart(const reading &at, const limit_file &in)
{
	struct owned {
		limit_key prefix;
		int entry;
	};
	vec<owned> prefixes;
	const vec<limit_entry> &e = in.entries;
	// The last line of each limit holds: the earlier are left out.
	vec<int> latest;
	for (int i = 0; i < e.size(); ++i)
		if (e[i].key.joint)
			latest.push(i);
	std::sort(latest.begin(), latest.end(), [&e](int x, int y) {
		const limit_key &kx = e[x].key;
		const limit_key &ky = e[y].key;
		return kx == ky ? x > y : kx < ky;
	});
	for (int k = 0; k < latest.size(); ++k) {
		const int i = latest[k];
		if (k > 0 && e[latest[k - 1]].key == e[i].key)
			continue;
		prefixes.push({e[i].key, i});
		for (int n = 0; n < e[i].also_count; ++n)
			prefixes.push({in.also[e[i].also_at + n], i});
	}
	if (prefixes.failed() || latest.failed())
		return report(at.name, ENOMEM);
	std::sort(prefixes.begin(), prefixes.end(), [](const owned &a, const owned &b) {
		return a.prefix < b.prefix || (a.prefix == b.prefix && a.entry < b.entry);
	});
	for (int i = 1; i < prefixes.size(); ++i) {
		if (!(prefixes[i].prefix == prefixes[i - 1].prefix))
			continue;
		char addr[INET6_ADDRSTRLEN];
		format_addr(prefixes[i].prefix, addr, sizeof addr);
		reading r = at;
		r.number = in.lines[prefixes[i].entry];
		return refuse_line(r, "prefix %s/%u is in the joint limit of line %ld too", addr,
				   prefixes[i].prefix.mask, in.lines[prefixes[i - 1].entry]);
	}
	return 0;
}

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

// Reads every line before anything changes: one bad line and nothing does.
// An input that sets no limit is refused too, since it is what a save that
// failed, or an empty file, looks like; flush is the way to have none.
int read_entries(std::FILE *in, const char *name, limit_file &out)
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
	if (status == 0)
		status = joints_apart(r, out);
	++r.number;
	if (status == 0 && r.saved && !r.ended)
		return refuse_line(r, "no end line: the save was cut short");
	// A whole save of no limit is a set of none, as save wrote it after a
	// flush; anything else that sets no limit is damage.
	if (status == 0 && out.entries.size() == 0 && !r.ended)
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

} // namespace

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

file_fault write_whole(const char *path, mode_t mode, void (*print)(std::FILE *, const void *),
		       const void *what)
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
		print(out, what);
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

void print_save_of(std::FILE *out, const void *limits)
{
	print_save(out, *static_cast<const vec<listed_limit> *>(limits));
}

void print_save(std::FILE *out, const vec<listed_limit> &limits)
{
	std::fprintf(out, "%s\n", save_header);
	for (const listed_limit &l : limits) {
		char line[key_text_len + 16];
		format_line(l.key, l.also, l.also_count, l.bps, line, sizeof line);
		std::fprintf(out, "%s\n", line);
	}
	std::fprintf(out, "%s\n", save_trailer);
}

int read_file(const char *path, const char *what, limit_file &out)
{
	const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
	file_fault f;
	std::FILE *in = from_stdin ? stdin : open_regular(path, f);
	if (in == nullptr)
		return say(what != nullptr ? what : path, f.cause());
	const int status = read_entries(in, from_stdin ? "-" : path, out);
	if (!from_stdin)
		std::fclose(in);
	return status;
}
