// SPDX-License-Identifier: ISC
#include "netlink.h"

#include <arpa/inet.h>
#include <libnftnl/common.h>
#include <libnftnl/gen.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace {

// Large enough for any page of a dump the kernel sends.
constexpr std::size_t receive_size = 65536;
alignas(nlmsghdr) char receive_buf[receive_size];

// The largest message a builder writes, and the whole batch.
constexpr std::size_t largest_message = sizeof(nl_request::data);
constexpr std::size_t batch_size = 262144;
alignas(nlmsghdr) char batch_buf[batch_size];
// Where a message that does not fit is built, and dropped.
nl_request overflow_buf;

// A lost answer must not hang the tool: give up after this long.
constexpr time_t answer_timeout_s = 10;

int set_timeout(mnl_socket *sock)
{
	const timeval tv{answer_timeout_s, 0};
	return setsockopt(mnl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0
		       ? 0
		       : errno;
}

ssize_t receive(mnl_socket *sock)
{
	ssize_t n = 0;
	do
		n = mnl_socket_recvfrom(sock, receive_buf, receive_size);
	while (n < 0 && errno == EINTR);
	return n;
}

int send_all(mnl_socket *sock, const void *buf, std::size_t len)
{
	return mnl_socket_sendto(sock, buf, len) < 0 ? errno : 0;
}

// Sends `msg` and runs `cb` on the answers: until the kernel acknowledges
// the request or ends the dump, or with `first_page` on those of the first
// read only.
int exchange(nl_socket &sock, nlmsghdr *msg, mnl_cb_t cb, void *data, bool first_page)
{
	if (sock.error() != 0)
		return sock.error();
	msg->nlmsg_seq = sock.next_seq();
	if (const int err = send_all(sock.get(), msg, msg->nlmsg_len))
		return err;
	int ret = MNL_CB_OK;
	do {
		const ssize_t n = receive(sock.get());
		if (n < 0)
			return errno;
		ret = mnl_cb_run(receive_buf, static_cast<std::size_t>(n), msg->nlmsg_seq,
				 sock.portid(), cb, data);
	} while (!first_page && ret > MNL_CB_STOP);
	return ret < 0 ? errno : 0;
}

} // namespace

nl_socket::nl_socket(int protocol) : seq_(static_cast<std::uint32_t>(time(nullptr)))
{
	sock_ = mnl_socket_open2(protocol, SOCK_CLOEXEC);
	if (sock_ == nullptr) {
		error_ = errno;
		return;
	}
	if (mnl_socket_bind(sock_, 0, MNL_SOCKET_AUTOPID) < 0) {
		error_ = errno;
		return;
	}
	error_ = set_timeout(sock_);
	portid_ = mnl_socket_get_portid(sock_);
}

nl_socket::~nl_socket()
{
	if (sock_ != nullptr)
		mnl_socket_close(sock_);
}

int nl_query(nl_socket &sock, nlmsghdr *msg, mnl_cb_t cb, void *data)
{
	return exchange(sock, msg, cb, data, false);
}

int nl_dump_first_page(int protocol, nlmsghdr *msg, mnl_cb_t cb, void *data)
{
	// A socket of its own, closed with the rest of the dump unread.
	nl_socket sock{protocol};
	return exchange(sock, msg, cb, data, true);
}

namespace {

int parse_gen(const nlmsghdr *nlh, void *data)
{
	nftnl_gen *gen = nftnl_gen_alloc();
	if (gen == nullptr)
		return MNL_CB_ERROR;
	if (nftnl_gen_nlmsg_parse(nlh, gen) == 0)
		*static_cast<std::uint32_t *>(data) = nftnl_gen_get_u32(gen, NFTNL_GEN_ID);
	nftnl_gen_free(gen);
	return MNL_CB_OK;
}

} // namespace

int nl_generation(nl_socket &sock, std::uint32_t &genid)
{
	nl_request req{};
	nlmsghdr *msg = nftnl_nlmsg_build_hdr(req.data, NFT_MSG_GETGEN, AF_UNSPEC, NLM_F_ACK, 0);
	return nl_query(sock, msg, parse_gen, &genid);
}

nl_batch::nl_batch(std::uint32_t genid) : batch_(mnl_nlmsg_batch_start(batch_buf, batch_size))
{
	if (batch_ == nullptr) {
		overflow_ = true;
		return;
	}
	begin_seq_ = seq_;
	nlmsghdr *nlh =
		nftnl_batch_begin(static_cast<char *>(mnl_nlmsg_batch_current(batch_)), seq_++);
	mnl_attr_put_u32(nlh, NFNL_BATCH_GENID, htonl(genid));
	mnl_nlmsg_batch_next(batch_);
}

nl_batch::~nl_batch()
{
	if (batch_ != nullptr)
		mnl_nlmsg_batch_stop(batch_);
}

nlmsghdr *nl_batch::add(std::uint16_t type, std::uint16_t family, std::uint16_t flags)
{
	char *at = overflow_buf.data;
	// Room for this message and the batch end, whatever the builder writes.
	if (!overflow_ && mnl_nlmsg_batch_size(batch_) + 2 * largest_message <= batch_size)
		at = static_cast<char *>(mnl_nlmsg_batch_current(batch_));
	else
		overflow_ = true;
	last_seq_ = seq_;
	++messages_;
	return nftnl_nlmsg_build_hdr(at, type, family,
				     static_cast<std::uint16_t>(flags | NLM_F_ACK), seq_++);
}

void nl_batch::done()
{
	if (!overflow_)
		mnl_nlmsg_batch_next(batch_);
}

namespace {

// Whether an answer ends the wait for a batch's acknowledgements: the ack
// of its last message, or an error on its begin (a stale generation).
struct batch_wait {
	std::uint32_t begin_seq;
	std::uint32_t last_seq;
	int first_error = 0;
	bool finished = false;
};

void take_answers(const char *buf, std::size_t len, batch_wait &wait)
{
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf);
	auto left = static_cast<int>(len);
	for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
		if (nlh->nlmsg_type != NLMSG_ERROR)
			continue;
		const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
		if (err->error != 0 && wait.first_error == 0)
			wait.first_error = -err->error;
		if (nlh->nlmsg_seq == wait.last_seq ||
		    (nlh->nlmsg_seq == wait.begin_seq && err->error != 0))
			wait.finished = true;
	}
}

} // namespace

int nl_batch::commit(nl_socket &sock)
{
	if (overflow_)
		return E2BIG;
	if (sock.error() != 0)
		return sock.error();
	if (messages_ == 0)
		return 0;
	nftnl_batch_end(static_cast<char *>(mnl_nlmsg_batch_current(batch_)), seq_++);
	mnl_nlmsg_batch_next(batch_);
	if (const int err = send_all(sock.get(), mnl_nlmsg_batch_head(batch_),
				     mnl_nlmsg_batch_size(batch_)))
		return err;
	batch_wait wait{begin_seq_, last_seq_};
	while (!wait.finished) {
		const ssize_t n = receive(sock.get());
		if (n < 0)
			return errno;
		take_answers(receive_buf, static_cast<std::size_t>(n), wait);
	}
	return wait.first_error;
}
