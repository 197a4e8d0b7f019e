// SPDX-License-Identifier: ISC
// The simulator: the record-keeping backend of the stand-in for the
// kernel's limit facility.  It records limits; it enforces none.
//
//   IPRATE_SIM_STATE  file holding the table; without it the table lasts
//                     for one process
//   IPRATE_SIM_ERRNO  an errno name (EPERM) or number: every limit request
//                     fails with it and changes nothing
//   IPRATE_SIM_TRACE  file to which each request is appended as a line
#include "backend.h"
#include "limit_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

const char *setting(const char *name)
{
	const char *value = std::getenv(name);
	return value != nullptr && *value != '\0' ? value : nullptr;
}

// 0 when no fault is asked for; EINVAL when the setting names no errno.
int injected_errno()
{
	const char *value = setting("IPRATE_SIM_ERRNO");
	if (value == nullptr)
		return 0;
	const std::string_view text{value};
	int number = 0;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
	if (ec == std::errc{} && end == text.data() + text.size())
		return number > 0 && number < 4096 ? number : EINVAL;
	for (int e = 1; e < 4096; ++e) {
		const char *name = strerrorname_np(e);
		if (name != nullptr && text == name)
			return e;
	}
	return EINVAL;
}

// One O_APPEND write per line, so that concurrent runs never mix lines.
int trace(unsigned long request, const ip_limit &rec)
{
	const char *path = setting("IPRATE_SIM_TRACE");
	if (path == nullptr)
		return 0;
	std::array<unsigned char, sizeof rec> bytes{};
	std::memcpy(bytes.data(), &rec, sizeof rec);
	// The name, a blank, two digits a byte and a line feed, formatted into
	// a buffer of fixed size.
	std::array<char, sizeof "IP_LIMIT_DELETE " + 2 * sizeof rec + 1> line{};
	int len = std::snprintf(line.data(), line.size(), "%s ",
				request == IP_LIMIT_SET ? "IP_LIMIT_SET" : "IP_LIMIT_DELETE");
	for (const unsigned char b : bytes)
		len += std::snprintf(line.data() + len, line.size() - static_cast<std::size_t>(len),
				     "%02x", b);
	len += std::snprintf(line.data() + len, line.size() - static_cast<std::size_t>(len), "\n");
	const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return errno;
	const auto size = static_cast<std::size_t>(len);
	const ssize_t n = write(fd, line.data(), size);
	const int err = n < 0 ? errno : (static_cast<std::size_t>(n) == size ? 0 : EIO);
	close(fd);
	return err;
}

// A set when `bps` holds a rate, a delete when it holds nothing.
using change = std::optional<std::int32_t>;

int apply(const limit_key &key, change bps, limit_table &table)
{
	if (bps) {
		table_set(table, key, *bps);
		return 0;
	}
	return table_delete(table, key) ? 0 : ENOENT;
}

// Serialises every update of one state file across processes.
class state_lock {
public:
	explicit state_lock(const std::string &state)
	    : fd_(open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
	{
		while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
			if (errno != EINTR) {
				close(fd_);
				fd_ = -1;
			}
		}
	}
	state_lock(const state_lock &) = delete;
	state_lock &operator=(const state_lock &) = delete;
	~state_lock()
	{
		if (fd_ >= 0)
			close(fd_); // releases the lock
	}
	bool held() const { return fd_ >= 0; }

private:
	int fd_;
};

// A missing file is an empty table.
int read_state(const std::string &path, std::string &text)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? 0 : errno;
	std::array<char, 4096> buf{};
	ssize_t n = 0;
	while ((n = read(fd, buf.data(), buf.size())) > 0)
		text.append(buf.data(), static_cast<std::size_t>(n));
	const int err = n < 0 ? errno : 0;
	close(fd);
	return err;
}

bool write_all(int fd, const std::string &text)
{
	std::size_t done = 0;
	while (done < text.size()) {
		const ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<std::size_t>(n);
	}
	return true;
}

// A temporary file beside the state, then a rename over it: readers see the
// old table or the new one, never a part of either.
int write_state(const std::string &path, const std::string &text)
{
	std::string temp = path + ".XXXXXX";
	const int fd = mkstemp(temp.data());
	if (fd < 0)
		return errno;
	int err = 0;
	if (fchmod(fd, 0644) != 0 || !write_all(fd, text) || fsync(fd) != 0)
		err = errno != 0 ? errno : EIO;
	if (close(fd) != 0 && err == 0)
		err = errno;
	if (err == 0 && rename(temp.c_str(), path.c_str()) != 0)
		err = errno;
	if (err != 0)
		unlink(temp.c_str());
	return err;
}

int answer_from_file(const std::string &path, const limit_key &key, change bps)
{
	const state_lock lock{path};
	if (!lock.held())
		return errno;
	std::string text;
	if (const int err = read_state(path, text))
		return err;
	std::optional<limit_table> table = parse_table(text);
	if (!table)
		return EIO; // never overwrite what cannot be read back
	if (const int err = apply(key, bps, *table))
		return err;
	return write_state(path, format_table(*table));
}

int answer(const limit_key &key, change bps)
{
	if (const char *path = setting("IPRATE_SIM_STATE"))
		return answer_from_file(path, key, bps);
	static limit_table table;
	return apply(key, bps, table);
}

} // namespace

int backend_receive(unsigned long request, const ip_limit &rec)
{
	if (const int err = trace(request, rec))
		return err;
	return injected_errno();
}

int backend_set(const limit_key &key, std::int32_t bps)
{
	return answer(key, bps);
}

int backend_delete(const limit_key &key)
{
	return answer(key, std::nullopt);
}
