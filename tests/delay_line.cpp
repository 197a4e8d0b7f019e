// SPDX-License-Identifier: ISC
// A delay line: holds every packet of an NFQUEUE queue for a fixed time and
// then lets it go, in the order it came, so that a path between network
// namespaces has the round trip of a real one.  This kernel has no netem.
//
//   delay-line QUEUE MS
//
// Binds queue QUEUE (an iptables rule "-j NFQUEUE --queue-num QUEUE" sends
// packets to it) and passes each packet MS milliseconds (fractions too)
// after the kernel queued it.  A router's FORWARD chain sees both
// directions, so MS there adds twice MS to a round trip.  Runs until
// SIGTERM or SIGINT; says why on stderr and exits 1 if the queue fails.
// The C library's headers before the kernel's, which then leave out what
// the library defines.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Packets held at once: 16 MiB/s held for 50 ms is some 600 frames and
// their ACKs; this leaves room for far more.
constexpr std::uint32_t most_held = 1U << 17;
constexpr std::uint32_t queue_maxlen = most_held / 2;
// Room for one request: a header and an attribute or four.
constexpr std::size_t request_size = 512;

struct held {
	std::uint32_t id;
	std::int64_t due_ns;
};

held ring[most_held];
std::uint32_t head;
std::uint32_t tail;

volatile std::sig_atomic_t stopped;

void on_stop(int /*sig*/)
{
	stopped = 1;
}

std::int64_t now_ns()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int fail(const char *what)
{
	std::fprintf(stderr, "delay-line: %s: %s\n", what, std::strerror(errno));
	return 1;
}

nlmsghdr *queue_message(char *buf, int type, std::uint16_t queue)
{
	nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
	nlh->nlmsg_type = static_cast<std::uint16_t>(NFNL_SUBSYS_QUEUE << 8 | type);
	nlh->nlmsg_flags = NLM_F_REQUEST;
	auto *nfg = static_cast<nfgenmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
	nfg->nfgen_family = AF_UNSPEC;
	nfg->version = NFNETLINK_V0;
	nfg->res_id = htons(queue);
	return nlh;
}

// Sends a request and waits for its acknowledgement: false, with errno
// set, if the kernel refused it (EPERM for a queue another process holds).
bool acknowledged(mnl_socket *nl, nlmsghdr *nlh, std::uint32_t seq)
{
	nlh->nlmsg_flags |= NLM_F_ACK;
	nlh->nlmsg_seq = seq;
	if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
		return false;
	char buf[request_size * 2];
	const ssize_t n = mnl_socket_recvfrom(nl, buf, sizeof buf);
	return n >= 0 && mnl_cb_run(buf, static_cast<std::size_t>(n), seq,
				    mnl_socket_get_portid(nl), nullptr, nullptr) >= 0;
}

// Binds the queue, asks for each packet's metadata alone, room for many,
// and the GSO packets whole, as the stack has them.
bool configure(mnl_socket *nl, std::uint16_t queue)
{
	char buf[request_size];
	nlmsghdr *nlh = queue_message(buf, NFQNL_MSG_CONFIG, queue);
	nfqnl_msg_config_cmd cmd{NFQNL_CFG_CMD_BIND, 0, htons(AF_INET)};
	mnl_attr_put(nlh, NFQA_CFG_CMD, sizeof cmd, &cmd);
	if (!acknowledged(nl, nlh, 1))
		return false;
	nlh = queue_message(buf, NFQNL_MSG_CONFIG, queue);
	nfqnl_msg_config_params params{htonl(0), NFQNL_COPY_META};
	mnl_attr_put(nlh, NFQA_CFG_PARAMS, sizeof params, &params);
	mnl_attr_put_u32(nlh, NFQA_CFG_QUEUE_MAXLEN, htonl(queue_maxlen));
	mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
	mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
	return acknowledged(nl, nlh, 2);
}

struct taking {
	std::int64_t due_ns;
	bool full;
};

int take_attr(const nlattr *attr, void *data)
{
	if (mnl_attr_get_type(attr) != NFQA_PACKET_HDR)
		return MNL_CB_OK;
	auto *t = static_cast<taking *>(data);
	if (tail - head == most_held) {
		t->full = true;
		return MNL_CB_ERROR;
	}
	const auto *ph = static_cast<const nfqnl_msg_packet_hdr *>(mnl_attr_get_payload(attr));
	ring[tail++ % most_held] = {ntohl(ph->packet_id), t->due_ns};
	return MNL_CB_OK;
}

int take_packet(const nlmsghdr *nlh, void *data)
{
	return mnl_attr_parse(nlh, sizeof(nfgenmsg), take_attr, data);
}

// Lets every packet that is due go with one verdict: the kernel passes
// each queued packet whose id is at most the one named, and ids grow in
// the order packets came.
bool release(mnl_socket *nl, std::uint16_t queue, std::int64_t now)
{
	if (head == tail || ring[head % most_held].due_ns > now)
		return true;
	std::uint32_t last = 0;
	while (head != tail && ring[head % most_held].due_ns <= now)
		last = ring[head++ % most_held].id;
	char buf[request_size];
	nlmsghdr *nlh = queue_message(buf, NFQNL_MSG_VERDICT_BATCH, queue);
	nfqnl_msg_verdict_hdr verdict{htonl(NF_ACCEPT), htonl(last)};
	mnl_attr_put(nlh, NFQA_VERDICT_HDR, sizeof verdict, &verdict);
	return mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0;
}

bool parse_args(int argc, char **argv, std::uint16_t &queue, std::int64_t &delay_ns)
{
	if (argc != 3)
		return false;
	char *end = nullptr;
	const unsigned long q = std::strtoul(argv[1], &end, 10);
	if (*argv[1] == '\0' || *end != '\0' || q > 65535)
		return false;
	const double ms = std::strtod(argv[2], &end);
	if (*argv[2] == '\0' || *end != '\0' || !(ms >= 0 && ms <= 10000))
		return false;
	queue = static_cast<std::uint16_t>(q);
	delay_ns = static_cast<std::int64_t>(ms * 1e6);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	std::uint16_t queue = 0;
	std::int64_t delay_ns = 0;
	if (!parse_args(argc, argv, queue, delay_ns)) {
		std::fprintf(stderr, "usage: delay-line QUEUE MS\n");
		return 2;
	}
	struct sigaction sa {};
	sa.sa_handler = on_stop;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	mnl_socket *nl = mnl_socket_open(NETLINK_NETFILTER);
	if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
		return fail("netlink");
	const int fd = mnl_socket_get_fd(nl);
	const int rcvbuf = 64 << 20;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
	if (!configure(nl, queue))
		return fail("binding the queue");
	static char buf[1 << 16];
	while (stopped == 0) {
		const std::int64_t now = now_ns();
		if (!release(nl, queue, now))
			return fail("verdict");
		timespec wait{1, 0};
		if (head != tail) {
			const std::int64_t left = ring[head % most_held].due_ns - now;
			wait = {static_cast<time_t>(left / 1000000000),
				static_cast<long>(left % 1000000000)};
		}
		pollfd p{fd, POLLIN, 0};
		if (ppoll(&p, 1, &wait, nullptr) <= 0)
			continue;
		// Every message waiting, stamped with the time it was read: the
		// kernel's own stamp would be finer, but packets wait here only
		// microseconds.
		for (;;) {
			const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
			if (n < 0 && (errno == EAGAIN || errno == EINTR))
				break;
			if (n < 0)
				return fail("receiving");
			taking t{now_ns() + delay_ns, false};
			if (mnl_cb_run(buf, static_cast<std::size_t>(n), 0, 0, take_packet, &t) <
			    0) {
				if (t.full)
					errno = ENOBUFS;
				return fail("reading a packet");
			}
		}
	}
	mnl_socket_close(nl);
	return 0;
}
