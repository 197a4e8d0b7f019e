// SPDX-License-Identifier: ISC
#include "monitor.h"

#include "netlink.h"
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

// A refresh cut short loses nothing: each of its changes is whole by
// itself (the segmenter before the MTU that records it, the hooks in one
// transaction), and the next monitor's first refresh makes the rest.  So
// a stop never waits for the lock, which a restore may hold for minutes.
extern "C" {
static void on_stop(int /*signal*/)
{
	if (refreshing != 0)
		_exit(0);
	stop_asked = 1;
}
}

namespace {

// What the monitor knows of a link: enough to tell whether an event
// changes what a refresh acts on.
struct link_seen {
	std::uint32_t ifindex;
	std::uint32_t mtu;
	char name[IFNAMSIZ];
};

// The shaper's own IFB devices: a refresh makes and changes them, and
// their traffic is never hooked.
bool own_device(const char *name)
{
	return std::strncmp(name, "iprate-", 7) == 0;
}

int parse_link_attr(const nlattr *attr, void *data)
{
	auto &l = *static_cast<link_seen *>(data);
	switch (mnl_attr_get_type(attr)) {
	case IFLA_IFNAME:
		if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
			std::strncpy(l.name, mnl_attr_get_str(attr), sizeof l.name - 1);
		break;
	case IFLA_MTU:
		if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0)
			l.mtu = mnl_attr_get_u32(attr);
		break;
	default: break;
	}
	return MNL_CB_OK;
}

// The link a message describes.  Only the link's own messages count:
// a bridge sends messages of family AF_BRIDGE for its ports, and removes
// a port with one of type RTM_DELLINK while the link stays.
bool read_link(const nlmsghdr *nlh, link_seen &l)
{
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
		return false;
	const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
	if (ifi->ifi_family != AF_UNSPEC)
		return false;
	l = {};
	l.ifindex = static_cast<std::uint32_t>(ifi->ifi_index);
	mnl_attr_parse(nlh, sizeof *ifi, parse_link_attr, &l);
	return !own_device(l.name);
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

int add_dumped(const nlmsghdr *nlh, void *data)
{
	link_seen l{};
	if (read_link(nlh, l) && !static_cast<vec<link_seen> *>(data)->push(l)) {
		errno = ENOMEM;
		return MNL_CB_ERROR;
	}
	return MNL_CB_OK;
}

// The links present now, in place of those known.  A dump the kernel
// marks as interrupted (links changed while it ran) is read again.
int read_links(vec<link_seen> &links)
{
	int err = EINTR;
	for (int attempt = 0; attempt < 10 && err == EINTR; ++attempt) {
		links.clear();
		nl_socket rt{NETLINK_ROUTE};
		nl_request req{};
		nlmsghdr *nlh = mnl_nlmsg_put_header(req.data);
		nlh->nlmsg_type = RTM_GETLINK;
		nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
		auto *ifi = static_cast<ifinfomsg *>(
			mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
		ifi->ifi_family = AF_UNSPEC;
		err = nl_query(rt, nlh, add_dumped, &links);
	}
	return err;
}

// The kernel sends one event a read, never near this size.
alignas(nlmsghdr) char event_buf[65536];

void take_events(std::size_t len, vec<link_seen> &links, bool &changed)
{
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(event_buf);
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
int drain(int fd, vec<link_seen> &links, bool &changed, bool &lost)
{
	for (;;) {
		sockaddr_nl from{};
		iovec iov{event_buf, sizeof event_buf};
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
			take_events(static_cast<std::size_t>(n), links, changed);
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

constexpr std::int64_t first_retry_ms = 1000;
constexpr std::int64_t last_retry_ms = 300000;

} // namespace

int follow_links(bool (*refresh)())
{
	// The stop signals stay blocked but while the monitor waits for
	// events or refreshes, so that none falls between a look at
	// stop_asked and the wait.
	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGINT);
	sigset_t waiting;
	sigprocmask(SIG_BLOCK, &stops, &waiting);
	sigdelset(&waiting, SIGTERM);
	sigdelset(&waiting, SIGINT);
	struct sigaction act {};
	act.sa_handler = on_stop;
	sigemptyset(&act.sa_mask);
	sigaction(SIGTERM, &act, nullptr);
	sigaction(SIGINT, &act, nullptr);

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
	bool resync = true;
	bool owed = false;
	std::int64_t next_try = 0;
	std::int64_t retry_ms = first_retry_ms;
	while (stop_asked == 0) {
		if (resync) {
			if (const int err = read_links(links))
				return err;
			resync = false;
			owed = true;
			next_try = now_ms();
		}
		if (owed && now_ms() >= next_try) {
			owed = !run_refresh(refresh, stops);
			if (owed) {
				next_try = now_ms() + retry_ms;
				retry_ms = std::min(2 * retry_ms, last_retry_ms);
			} else {
				retry_ms = first_retry_ms;
			}
			continue;
		}
		timespec wait{};
		if (owed) {
			const std::int64_t left = std::max<std::int64_t>(next_try - now_ms(), 0);
			wait.tv_sec = static_cast<time_t>(left / 1000);
			wait.tv_nsec = static_cast<long>(left % 1000 * 1000000);
		}
		pollfd p{fd, POLLIN, 0};
		const int ready = ppoll(&p, 1, owed ? &wait : nullptr, &waiting);
		if (ready < 0 && errno != EINTR)
			return errno;
		if (ready <= 0)
			continue;
		bool changed = false;
		bool lost = false;
		if (const int err = drain(fd, links, changed, lost))
			return err;
		resync = lost;
		if (changed) {
			owed = true;
			next_try = now_ms();
		}
	}
	return 0;
}
