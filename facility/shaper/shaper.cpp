// SPDX-License-Identifier: ISC
// The shaper: the enforcing backend of the stand-in for the kernel's limit
// facility.  Each request becomes one nf_tables transaction in the caller's
// network namespace, planned from a few single-object questions and
// committed against the ruleset generation the questions were asked in; a
// commit that finds the ruleset changed since is planned again.
#include "backend.h"
#include "layout.h"
#include "query.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Runs of the tool wait their turn here rather than race to commit and
// plan again.  Correctness does not rest on it: a process that cannot open
// the lock plans and commits all the same.
const char *const lock_path = "/run/iprate-shaper.lock";

// Commits that found the ruleset changed are planned again, this often.
constexpr int max_attempts = 100;

class shaper_lock {
public:
	shaper_lock() : fd_(open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))
	{
		while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
		}
	}
	shaper_lock(const shaper_lock &) = delete;
	shaper_lock &operator=(const shaper_lock &) = delete;
	~shaper_lock()
	{
		if (fd_ >= 0)
			close(fd_);
	}

private:
	int fd_;
};

// The interfaces present now, for the write side's hook.
class interfaces {
public:
	interfaces() : list_(if_nameindex())
	{
		if (list_ == nullptr)
			return;
		for (const struct if_nameindex *i = list_; i->if_index != 0; ++i)
			names_.push_back(i->if_name);
		names_.push_back(nullptr);
	}
	interfaces(const interfaces &) = delete;
	interfaces &operator=(const interfaces &) = delete;
	~interfaces()
	{
		if (list_ != nullptr)
			if_freenameindex(list_);
	}
	int error() const { return list_ == nullptr ? errno : 0; }
	const char *const *names() const { return names_.data(); }
	// Those not among `hooked`, null-terminated.
	std::vector<const char *> missing(const std::vector<std::string> &hooked) const
	{
		std::vector<const char *> out;
		for (const char *name : names_)
			if (name != nullptr &&
			    std::find(hooked.begin(), hooked.end(), name) == hooked.end())
				out.push_back(name);
		out.push_back(nullptr);
		return out;
	}

private:
	struct if_nameindex *list_;
	std::vector<const char *> names_;
};

std::vector<const side *> sides_of(const limit_key &key)
{
	if (key.direction == LIMIT_READ)
		return {&read_side};
	if (key.direction == LIMIT_WRITE)
		return {&write_side};
	return {&read_side, &write_side};
}

// Creates the side's table, or hooks interfaces that appeared since the
// last request.  `fresh` tells whether the table is new in this batch.
int plan_table(nl_socket &sock, nl_batch &batch, const side &s, bool &fresh)
{
	const int err = table_exists(sock, s);
	fresh = err == ENOENT;
	if (err != 0 && !fresh)
		return err;
	if (s.family != write_side.family) { // the input hook covers every interface
		if (fresh)
			add_table(batch, s, nullptr);
		return 0;
	}
	interfaces now;
	if (const int e = now.error())
		return e;
	if (fresh) {
		add_table(batch, s, now.names());
		return 0;
	}
	std::vector<std::string> hooked;
	if (const int e = chain_devices(sock, s, hooked))
		return e;
	const std::vector<const char *> missing = now.missing(hooked);
	if (missing.size() > 1)
		add_devices(batch, s, missing.data());
	return 0;
}

// What one side of a set adds to the batch: whatever part of the layout
// the limit needs and is missing, then the limit.  An existing limit is
// deleted and made anew in the same transaction.
int plan_set(nl_socket &sock, nl_batch &batch, const side &s, const limit_key &key,
	     std::int32_t bps, std::uint32_t &set_id)
{
	const shape sh = shape_of(key);
	bool fresh = false;
	if (const int err = plan_table(sock, batch, s, fresh))
		return err;
	int err = fresh ? ENOENT : set_exists(sock, s, block_set(sh.prefix));
	if (err == ENOENT)
		add_prefix(batch, s, sh.prefix, set_id++);
	else if (err != 0)
		return err;
	err = err == ENOENT ? ENOENT : set_exists(sock, s, map_name(sh));
	if (err == ENOENT)
		add_map(batch, s, sh, set_id++);
	else if (err != 0)
		return err;
	err = err == ENOENT ? ENOENT : limit_exists(sock, s, object_name(key));
	if (err == 0)
		delete_limit(batch, s, key);
	else if (err != ENOENT)
		return err;
	add_block(batch, s, key);
	add_limit(batch, s, key, bps);
	if (sh.port)
		add_same_port(batch, s, key.port);
	return 0;
}

// Removes a shape's map and its rules, and with the last map of its prefix
// length the prefix's chain, set and jump.  `maps` lists the side's maps.
int plan_map_delete(nl_socket &sock, nl_batch &batch, const side &s, shape sh,
		    const std::vector<std::string> &maps)
{
	const std::string chain = prefix_chain(sh.prefix);
	const auto same_prefix = std::count_if(maps.begin(), maps.end(), [&](const std::string &m) {
		return m == chain || m.rfind(chain + '-', 0) == 0;
	});
	std::vector<std::uint64_t> jump;
	if (same_prefix <= 1) {
		if (const int err = rule_handles(sock, s, s.base_chain, {chain}, jump))
			return err;
		if (jump.size() != 1)
			return EIO; // the layout is not what this shaper made
	}
	std::vector<std::uint64_t> rules;
	const std::vector<std::string> comments =
		sh.port ? std::vector<std::string>{rule_comment(sh, "dport"),
						   rule_comment(sh, "sport")}
			: std::vector<std::string>{rule_comment(sh, nullptr)};
	if (const int err = rule_handles(sock, s, chain, comments, rules))
		return err;
	for (const std::uint64_t h : rules)
		delete_rule(batch, s, chain.c_str(), h);
	delete_map(batch, s, sh);
	if (!jump.empty())
		delete_prefix(batch, s, sh.prefix, jump.front());
	return 0;
}

// What one side of a delete adds to the batch: the limit, and with the
// last limit of its shape the map and its rules, and with the last map the
// whole table.
int plan_delete(nl_socket &sock, nl_batch &batch, const side &s, const limit_key &key)
{
	const shape sh = shape_of(key);
	if (const int err = limit_exists(sock, s, object_name(key)))
		return err;
	bool others = false;
	if (const int err = map_holds_others(s, map_name(sh), others))
		return err;
	if (others) {
		delete_limit(batch, s, key);
		return 0;
	}
	std::vector<std::string> maps;
	if (const int err = limit_maps(sock, s, maps))
		return err;
	if (maps.size() <= 1) {
		delete_table(batch, s);
		return 0;
	}
	delete_limit(batch, s, key);
	return plan_map_delete(sock, batch, s, sh, maps);
}

// A set when `set` is true, else a delete.  A delete is ENOENT only when
// no side holds the limit.
int plan(nl_socket &sock, nl_batch &batch, const limit_key &key, bool set, std::int32_t bps)
{
	int missing = 0;
	std::uint32_t set_id = 16; // above the fixed sets' ids
	const std::vector<const side *> sides = sides_of(key);
	for (const side *s : sides) {
		const int err = set ? plan_set(sock, batch, *s, key, bps, set_id)
				    : plan_delete(sock, batch, *s, key);
		if (err == ENOENT && !set)
			++missing;
		else if (err != 0)
			return err;
	}
	return missing == static_cast<int>(sides.size()) ? ENOENT : 0;
}

int change(const limit_key &key, bool set, std::int32_t bps)
{
	const shaper_lock lock;
	nl_socket sock;
	if (sock.error() != 0)
		return sock.error();
	for (int attempt = 0; attempt < max_attempts; ++attempt) {
		std::uint32_t genid = 0;
		if (const int err = nl_generation(sock, genid))
			return err;
		nl_batch batch{genid};
		if (const int err = plan(sock, batch, key, set, bps))
			return err;
		const int err = batch.commit(sock);
		if (err != ERESTART)
			return err;
	}
	return EBUSY;
}

} // namespace

int backend_receive(unsigned long /*request*/, const ip_limit & /*rec*/)
{
	return 0;
}

int backend_set(const limit_key &key, std::int32_t bps)
{
	return change(key, true, bps);
}

int backend_delete(const limit_key &key)
{
	return change(key, false, 0);
}
