// SPDX-License-Identifier: ISC
#include "monitor.h"

#include "links.h"
#include "netlink.h"
#include "schema.h"
#include "vec.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t refreshing = 0;

} // namespace

// A refresh cut short loses nothing: it is the upkeep (change.h), planned
// from what the kernel holds, so whatever it had not done yet (a device
// made again, its frame size, hooks for new links, a rebuild to finish) is
// still called for when the next monitor's first refresh reads the state,
// and is done then.  So a stop never waits for the lock, which a restore
// may hold for minutes.
extern "C" {
static void on_monitor_signal(int /*signal*/)
{
	if (refreshing != 0)
		_exit(0);
	stop_asked = 1;
}
}

namespace {

// What the monitor knows of a link: enough to tell whether an event
// changes what a refresh acts on.
using link_seen = device_entry;

// Whether the monitor follows a link: not one of the shaper's own devices
// (an IFB device of the shaper's name), which a refresh makes and changes
// and whose traffic is never hooked.
bool followed(const link_seen &l)
{
	return !(l.ifb && is_shaper_device(l.name));
}

// The link an event describes, if followed.  Only the link's own messages
// count: a bridge sends messages of family AF_BRIDGE for its ports, and
// removes a port with one of type RTM_DELLINK while the link stays.
bool read_link(const nlmsghdr *nlh, link_seen &l)
{
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
		return false;
	const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
	return ifi->ifi_family == AF_UNSPEC && parse_link(nlh, l) && followed(l);
}

link_seen *find_link(vec<link_seen> &links, std::uint32_t ifindex)
{
	link_seen *at = std::find_if(links.begin(), links.end(), [ifindex](const link_seen &l) {
		return l.ifindex == ifindex;
	});
	return at != links.end() ? at : nullptr;
}

// Records `l`: whether it is a link, a name or an MTU the monitor had
// not seen.  A link the table has no room for counts as new each time.
bool note_link(vec<link_seen> &links, const link_seen &l)
{
	link_seen *known = find_link(links, l.ifindex);
	if (known == nullptr) {
		links.push(l);
		return true;
	}
	const bool changed = known->mtu != l.mtu || std::strcmp(known->name, l.name) != 0;
	*known = l;
	return changed;
}

void forget_link(vec<link_seen> &links, std::uint32_t ifindex)
{
	link_seen *known = find_link(links, ifindex);
	if (known == nullptr)
		return;
	*known = links[links.size() - 1];
	links.pop();
}

// The links followed now, in place of those known.
int read_links(vec<link_seen> &links)
{
	nl_socket rt{NETLINK_ROUTE};
	const link_reader keep{[](void *arg) { static_cast<vec<link_seen> *>(arg)->clear(); },
			       [](const link_seen &l, void *arg) {
				       return !followed(l) ||
					      static_cast<vec<link_seen> *>(arg)->push(l);
			       },
			       &links};
	return dump_links(rt, keep);
}

// Where events are read to.  The kernel sends one event a read, never near
// this size.
struct event_buffer {
	alignas(nlmsghdr) char data[65536];
};

void take_events(const event_buffer &events, std::size_t len, vec<link_seen> &links, bool &changed)
{
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(events.data);
	auto left = static_cast<int>(len);
	for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
		link_seen l{};
		if ((nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) ||
		    !read_link(nlh, l))
			continue;
		if (nlh->nlmsg_type == RTM_DELLINK)
			forget_link(links, l.ifindex);
		else if (note_link(links, l))
			changed = true;
	}
}

// Reads every event queued on `fd`.  `lost` when the kernel dropped some.
int drain(int fd, event_buffer &events, vec<link_seen> &links, bool &changed, bool &lost)
{
	for (;;) {
		sockaddr_nl from{};
		iovec iov{events.data, sizeof events.data};
		msghdr msg{};
		msg.msg_name = &from;
		msg.msg_namelen = sizeof from;
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return 0;
		if (n < 0 && errno != ENOBUFS && errno != EINTR)
			return errno;
		// An overflow, or an event larger than the buffer: either way
		// events went unread.
		if ((n < 0 && errno == ENOBUFS) || (n >= 0 && (msg.msg_flags & MSG_TRUNC) != 0))
			lost = true;
		else if (n > 0 && from.nl_pid == 0)
			take_events(events, static_cast<std::size_t>(n), links, changed);
	}
}

std::int64_t now_ms()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// A refresh runs with the stop signals open, so that a stop ends it.
bool run_refresh(bool (*refresh)(), const sigset_t &stops)
{
	refreshing = 1;
	sigprocmask(SIG_UNBLOCK, &stops, nullptr);
	const bool ok = refresh();
	sigprocmask(SIG_BLOCK, &stops, nullptr);
	refreshing = 0;
	return ok;
}

// A tick runs with the stop signals open, as a refresh does.
void run_tick(const monitor_tick &tick, const sigset_t &stops)
{
	refreshing = 1;
	sigprocmask(SIG_UNBLOCK, &stops, nullptr);
	tick.run(tick.data);
	sigprocmask(SIG_BLOCK, &stops, nullptr);
	refreshing = 0;
}

constexpr std::int64_t first_retry_ms = 1000;
// How much longer than a tick the wait after it is, at the least.
constexpr std::int64_t tick_spacing = 24;
constexpr std::int64_t last_retry_ms = 300000;

// When the monitor next reads the links or refreshes, and how long it
// waits after a failure.
struct retry {
	std::int64_t next_try = 0;
	std::int64_t wait_ms = first_retry_ms;
	// A failure: the next try waits, longer each time.
	void failed()
	{
		next_try = now_ms() + wait_ms;
		wait_ms = std::min(2 * wait_ms, last_retry_ms);
	}
	// An event that calls for a refresh, or a success: at once, and the
	// next failure waits the least again.
	void now()
	{
		next_try = now_ms();
		wait_ms = first_retry_ms;
	}
};

// The timeout of a wait for events until the next try.
timespec until(const retry &r)
{
	const std::int64_t left = std::max<std::int64_t>(r.next_try - now_ms(), 0);
	timespec wait{};
	wait.tv_sec = static_cast<time_t>(left / 1000);
	wait.tv_nsec = static_cast<long>(left % 1000 * 1000000);
	return wait;
}

} // namespace

int follow_links(bool (*refresh)(), void (*unread)(int err), const monitor_tick &tick)
{
	// The stop signals stay blocked but while the monitor waits for
	// events or refreshes, so that none falls between a look at
	// stop_asked and the wait.
	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGINT);
	sigset_t waiting;
	if (sigprocmask(SIG_BLOCK, &stops, &waiting) != 0)
		return errno;
	sigdelset(&waiting, SIGTERM);
	sigdelset(&waiting, SIGINT);
	struct sigaction act {};
	act.sa_handler = on_monitor_signal;
	sigemptyset(&act.sa_mask);
	if (sigaction(SIGTERM, &act, nullptr) != 0 || sigaction(SIGINT, &act, nullptr) != 0)
		return errno;

	// Subscribed before the links are read, so that no change falls
	// between the two.
	nl_socket events{NETLINK_ROUTE};
	if (events.error() != 0)
		return events.error();
	int group = RTNLGRP_LINK;
	if (mnl_socket_setsockopt(events.get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
		return errno;
	const int fd = mnl_socket_get_fd(events.get());

	vec<link_seen> links;
	// Whether the links are to be read anew, and whether a refresh is
	// owed: both are tried again after a failure, so that no error of one
	// refresh or one reading ends the monitor.
	bool resync = true;
	bool owed = false;
	retry r;
	event_buffer buf;
	std::int64_t next_tick = now_ms() + tick.every_ms;
	while (stop_asked == 0) {
		if (tick.run != nullptr && now_ms() >= next_tick) {
			const std::int64_t began = now_ms();
			run_tick(tick, stops);
			const std::int64_t took = now_ms() - began;
			next_tick = now_ms() + std::max(tick.every_ms, took * tick_spacing);
			continue;
		}
		if ((resync || owed) && now_ms() >= r.next_try) {
			if (resync) {
				const int err = read_links(links);
				resync = err != 0;
				owed = owed || !resync;
				if (resync)
					unread(err);
			}
			if (!resync && owed)
				owed = !run_refresh(refresh, stops);
			if (resync || owed)
				r.failed();
			else
				r.wait_ms = first_retry_ms;
			continue;
		}
		const bool retrying = resync || owed;
		retry due = r;
		if (tick.run != nullptr && (!retrying || next_tick < r.next_try))
			due.next_try = next_tick;
		const timespec wait = until(due);
		pollfd p{fd, POLLIN, 0};
		const int ready =
			ppoll(&p, 1, retrying || tick.run != nullptr ? &wait : nullptr, &waiting);
		if (ready < 0 && errno != EINTR)
			return errno;
		if (ready <= 0)
			continue;
		bool changed = false;
		bool lost = false;
		if (const int err = drain(fd, buf, links, changed, lost))
			return err;
		resync = resync || lost;
		if (changed || lost) {
			owed = true;
			r.now();
		}
	}
	return 0;
}
