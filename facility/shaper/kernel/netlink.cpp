// SPDX-License-Identifier: ISC
#include "netlink.h"

#include <arpa/inet.h>
#include <libnftnl/common.h>
#include <libnftnl/gen.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// Large enough for any page of a dump the kernel sends.
constexpr std::size_t receive_size = 65536;
alignas(nlmsghdr) char receive_buf[receive_size];

// The largest message a builder writes.
constexpr std::size_t largest_message = sizeof(nl_request::data);
constexpr std::size_t first_batch_size = 65536;

// A lost answer must not hang the tool: give up after this long.  A batch
// of tens of thousands of changes takes the kernel seconds, so the wait
// for its answer is longer.
constexpr time_t answer_timeout_s = 10;
constexpr time_t batch_timeout_s = 300;

int set_timeout(mnl_socket *sock, time_t seconds)
{
	const timeval tv{seconds, 0};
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

// A send the kernel had no memory for (ENOBUFS, ENOMEM) did not reach it,
// and is tried again after a pause, a few times: a run that gave up there
// would leave its change half made and report a failure for a state the
// next moment could have taken whole.
constexpr int send_attempts = 5;
constexpr long send_pause_ns = 20L * 1000 * 1000;

int send_all(mnl_socket *sock, const void *buf, std::size_t len)
{
	for (int attempt = 1;; ++attempt) {
		if (mnl_socket_sendto(sock, buf, len) >= 0)
			return 0;
		const int err = errno;
		if ((err != ENOBUFS && err != ENOMEM && err != EINTR) || attempt == send_attempts)
			return err;
		const timespec pause{0, send_pause_ns};
		nanosleep(&pause, nullptr);
	}
}

// The answers to one request: the caller's callback and its data, and
// the socket an error answer is noted on.
struct answer_run {
	nl_socket &sock;
	mnl_cb_t cb;
	void *data;
};

int run_data(const nlmsghdr *nlh, void *arg)
{
	const auto &run = *static_cast<answer_run *>(arg);
	return run.cb != nullptr ? run.cb(nlh, run.data) : MNL_CB_OK;
}

// An acknowledgement ends the request; an error ends it with its errno,
// and the socket notes which request the kernel refused.
int run_error(const nlmsghdr *nlh, void *arg)
{
	if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
		errno = EBADMSG;
		return MNL_CB_ERROR;
	}
	const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
	if (e->error == 0)
		return MNL_CB_STOP;
	errno = e->error < 0 ? -e->error : e->error;
	static_cast<answer_run *>(arg)->sock.note_refusal(e->msg.nlmsg_type, errno);
	return MNL_CB_ERROR;
}

// Types below NLMSG_ERROR's are no-ops; NLMSG_DONE, past the array, ends
// a dump as libmnl's own table has it.
constexpr mnl_cb_t control_callbacks[NLMSG_ERROR + 1]{nullptr, nullptr, run_error};

// Whether `len` bytes of answers hold the end of the request `seq`: the
// end of its dump, or an error or acknowledgement.
bool ends_request(const char *buf, std::size_t len, std::uint32_t seq)
{
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf);
	auto left = static_cast<int>(len);
	for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left))
		if (nlh->nlmsg_seq == seq &&
		    (nlh->nlmsg_type == NLMSG_DONE || nlh->nlmsg_type == NLMSG_ERROR))
			return true;
	return false;
}

// Reads off the rest of a dump that mnl_cb_run left at an interrupted
// page, `len` bytes of which are in the buffer, so that the socket's next
// answers are the next request's.
int skip_dump(nl_socket &sock, std::size_t len, std::uint32_t seq)
{
	while (!ends_request(receive_buf, len, seq)) {
		const ssize_t n = receive(sock.get());
		if (n < 0)
			return errno;
		len = static_cast<std::size_t>(n);
	}
	return 0;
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
	answer_run run{sock, cb, data};
	int ret = MNL_CB_OK;
	ssize_t n = 0;
	do {
		n = receive(sock.get());
		if (n < 0)
			return errno;
		ret = mnl_cb_run2(receive_buf, static_cast<std::size_t>(n), msg->nlmsg_seq,
				  sock.portid(), run_data, &run,
				  // libmnl only reads the array.
				  const_cast<mnl_cb_t *>(control_callbacks),
				  std::size(control_callbacks));
	} while (!first_page && ret > MNL_CB_STOP);
	if (ret >= 0)
		return 0;
	const int err = errno;
	if (err == EINTR && !first_page && (msg->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP)
		if (const int lost = skip_dump(sock, static_cast<std::size_t>(n), msg->nlmsg_seq))
			return lost;
	return err;
}

} // namespace

nl_socket::nl_socket(int protocol)
    : seq_(static_cast<std::uint32_t>(time(nullptr))), protocol_(protocol)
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
	// An error answer carries the request's header only, not its whole
	// payload back.
	const int on = 1;
	setsockopt(mnl_socket_get_fd(sock_), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
	error_ = set_timeout(sock_, answer_timeout_s);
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

int nl_dump_first_page(nl_socket &sock, nlmsghdr *msg, mnl_cb_t cb, void *data)
{
	if (sock.error() != 0)
		return sock.error();
	// Closed with the rest of the dump unread.
	nl_socket dump{sock.protocol()};
	const int err = exchange(dump, msg, cb, data, true);
	if (const nl_socket::refusal &r = dump.last_refusal(); r.error != 0)
		sock.note_refusal(r.type, r.error);
	return err;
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

// --- nf_tables batches

nl_batch::nl_batch(std::uint32_t genid)
{
	if (!reserve(largest_message))
		return;
	begin_seq_ = seq_;
	nlmsghdr *nlh = nftnl_batch_begin(buf_, seq_++);
	if (genid != 0)
		mnl_attr_put_u32(nlh, NFNL_BATCH_GENID, htonl(genid));
	size_ = NLMSG_ALIGN(nlh->nlmsg_len);
}

nl_batch::~nl_batch()
{
	std::free(buf_);
}

bool nl_batch::reserve(std::size_t more)
{
	if (failed_)
		return false;
	if (size_ + more <= cap_)
		return true;
	std::size_t cap = cap_ == 0 ? first_batch_size : cap_;
	while (cap < size_ + more)
		cap *= 2;
	auto *grown = static_cast<char *>(std::realloc(buf_, cap));
	if (grown == nullptr) {
		failed_ = true;
		return false;
	}
	// Builders leave attribute padding as they find it.
	std::memset(grown + cap_, 0, cap - cap_);
	buf_ = grown;
	cap_ = cap;
	return true;
}

nlmsghdr *nl_batch::add(std::uint16_t type, std::uint16_t family, std::uint16_t flags)
{
	// Room for this message and the batch end, whatever the builder writes;
	// a message that cannot have it is built in a scratch buffer and
	// dropped, and the batch fails at commit.
	static nl_request scratch;
	++messages_;
	if (!reserve(2 * largest_message)) {
		std::memset(scratch.data, 0, sizeof scratch.data);
		return nftnl_nlmsg_build_hdr(scratch.data, type, family, flags, 0);
	}
	last_ = size_;
	last_seq_ = seq_;
	return nftnl_nlmsg_build_hdr(buf_ + size_, type, family, flags, seq_++);
}

void nl_batch::done()
{
	if (failed_)
		return;
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf_ + size_);
	size_ += NLMSG_ALIGN(nlh->nlmsg_len);
}

namespace {

// Whether an answer ends the wait for a batch: the acknowledgement of its
// last message, or an error on its begin (a stale generation).
struct batch_wait {
	std::uint32_t begin_seq;
	std::uint32_t last_seq;
	int first_error = 0;
	bool finished = false;
};

void take_answers(nl_socket &sock, const char *buf, std::size_t len, batch_wait &wait)
{
	const auto *nlh = reinterpret_cast<const nlmsghdr *>(buf);
	auto left = static_cast<int>(len);
	for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
		if (nlh->nlmsg_type != NLMSG_ERROR)
			continue;
		if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
			wait.first_error = wait.first_error != 0 ? wait.first_error : EBADMSG;
			continue;
		}
		const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
		if (err->error != 0 && wait.first_error == 0) {
			wait.first_error = -err->error;
			sock.note_refusal(err->msg.nlmsg_type, -err->error);
		}
		if (nlh->nlmsg_seq == wait.last_seq ||
		    (nlh->nlmsg_seq == wait.begin_seq && err->error != 0))
			wait.finished = true;
	}
}

// A batch goes to the kernel in one send, which the socket's send buffer
// must hold.
void make_room(mnl_socket *sock, std::size_t len)
{
	const int fd = mnl_socket_get_fd(sock);
	int have = 0;
	socklen_t size = sizeof have;
	if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &size) == 0 &&
	    static_cast<std::size_t>(have) >= len + 4096)
		return;
	const int want = static_cast<int>(len + 4096);
	if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0)
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

} // namespace

int nl_batch::commit(nl_socket &sock)
{
	if (failed_)
		return ENOMEM;
	if (sock.error() != 0)
		return sock.error();
	if (messages_ == 0)
		return 0;
	// Only the last message is acknowledged; the others answer only when
	// they fail.
	reinterpret_cast<nlmsghdr *>(buf_ + last_)->nlmsg_flags |= NLM_F_ACK;
	nftnl_batch_end(buf_ + size_, seq_++);
	size_ += NLMSG_ALIGN(reinterpret_cast<nlmsghdr *>(buf_ + size_)->nlmsg_len);
	make_room(sock.get(), size_);
	if (const int err = send_all(sock.get(), buf_, size_))
		return err;
	if (size_ > first_batch_size)
		set_timeout(sock.get(), batch_timeout_s);
	batch_wait wait{begin_seq_, last_seq_};
	int err = 0;
	while (!wait.finished) {
		const ssize_t n = receive(sock.get());
		if (n < 0) {
			err = errno;
			break;
		}
		take_answers(sock, receive_buf, static_cast<std::size_t>(n), wait);
	}
	if (size_ > first_batch_size)
		set_timeout(sock.get(), answer_timeout_s);
	return err != 0 ? err : wait.first_error;
}

// --- rtnetlink batches

namespace {

alignas(nlmsghdr) char request_batch_buf[request_batch::room * request_batch::max_pending_changes];

} // namespace

request_batch::request_batch(nl_socket &sock, int per_message)
    : sock_(sock), per_message_(per_message), buf_(request_batch_buf)
{
}

request_batch::request_batch(nl_socket &sock, mnl_cb_t answer, void *data)
    : sock_(sock), per_message_(max_pending_answers), answer_(answer), data_(data),
      buf_(request_batch_buf)
{
}

char *request_batch::next()
{
	if (pending_ == per_message_)
		flush();
	char *at = buf_ + size_;
	std::memset(at, 0, room);
	return at;
}

void request_batch::done(int tolerated)
{
	auto *nlh = reinterpret_cast<nlmsghdr *>(buf_ + size_);
	// A get's answer, or its error, is all it needs: an acknowledgement
	// besides would be a second message to read for every object.
	nlh->nlmsg_flags |= NLM_F_REQUEST | (answer_ != nullptr ? 0 : NLM_F_ACK);
	if (pending_ == 0)
		first_seq_ = sock_.next_seq();
	else
		sock_.next_seq();
	nlh->nlmsg_seq = first_seq_ + static_cast<std::uint32_t>(pending_);
	tolerated_[pending_++] = tolerated;
	size_ += NLMSG_ALIGN(nlh->nlmsg_len);
}

int request_batch::flush()
{
	const int count = pending_;
	const std::size_t size = size_;
	pending_ = 0;
	size_ = 0;
	if (count == 0 || error_ != 0)
		return error_;
	if (sock_.error() != 0)
		return error_ = sock_.error();
	make_room(sock_.get(), size);
	if (const int err = send_all(sock_.get(), buf_, size))
		return error_ = err;
	int answered = 0;
	while (answered < count) {
		const ssize_t n = receive(sock_.get());
		if (n < 0)
			return error_ = errno;
		const auto *nlh = reinterpret_cast<const nlmsghdr *>(receive_buf);
		auto left = static_cast<int>(n);
		for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) {
			const std::uint32_t i = nlh->nlmsg_seq - first_seq_;
			if (nlh->nlmsg_pid != sock_.portid() ||
			    i >= static_cast<std::uint32_t>(count))
				continue;
			if (nlh->nlmsg_type != NLMSG_ERROR) {
				if (answer_ != nullptr) {
					++answered;
					answer_(nlh, data_);
				}
				continue;
			}
			++answered;
			if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
				error_ = error_ != 0 ? error_ : EBADMSG;
				continue;
			}
			const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(nlh));
			if (e->error != 0 && -e->error != tolerated_[i] && error_ == 0) {
				error_ = -e->error;
				sock_.note_refusal(e->msg.nlmsg_type, error_);
			}
		}
	}
	return error_;
}

// --- what a request asks, for reports

namespace {

struct request_label {
	std::uint16_t type;
	const char *name;
};

constexpr std::uint16_t nft_type(int msg)
{
	return static_cast<std::uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | msg);
}

constexpr request_label nft_requests[]{
	{NFNL_MSG_BATCH_BEGIN, "nf_tables transaction"},
	{nft_type(NFT_MSG_NEWTABLE), "nf_tables new table"},
	{nft_type(NFT_MSG_GETTABLE), "nf_tables get table"},
	{nft_type(NFT_MSG_DELTABLE), "nf_tables delete table"},
	{nft_type(NFT_MSG_NEWCHAIN), "nf_tables new chain"},
	{nft_type(NFT_MSG_GETCHAIN), "nf_tables get chain"},
	{nft_type(NFT_MSG_DELCHAIN), "nf_tables delete chain"},
	{nft_type(NFT_MSG_NEWRULE), "nf_tables new rule"},
	{nft_type(NFT_MSG_GETRULE), "nf_tables get rule"},
	{nft_type(NFT_MSG_DELRULE), "nf_tables delete rule"},
	{nft_type(NFT_MSG_NEWSET), "nf_tables new set"},
	{nft_type(NFT_MSG_GETSET), "nf_tables get set"},
	{nft_type(NFT_MSG_DELSET), "nf_tables delete set"},
	{nft_type(NFT_MSG_NEWSETELEM), "nf_tables new element"},
	{nft_type(NFT_MSG_GETSETELEM), "nf_tables get element"},
	{nft_type(NFT_MSG_DELSETELEM), "nf_tables delete element"},
	{nft_type(NFT_MSG_GETGEN), "nf_tables get generation"},
	{nft_type(NFT_MSG_NEWOBJ), "nf_tables new object"},
	{nft_type(NFT_MSG_GETOBJ), "nf_tables get object"},
	{nft_type(NFT_MSG_DELOBJ), "nf_tables delete object"},
};

constexpr request_label rt_requests[]{
	{RTM_NEWLINK, "rtnetlink new link"},      {RTM_DELLINK, "rtnetlink delete link"},
	{RTM_GETLINK, "rtnetlink get link"},      {RTM_NEWQDISC, "rtnetlink new qdisc"},
	{RTM_DELQDISC, "rtnetlink delete qdisc"}, {RTM_GETQDISC, "rtnetlink get qdisc"},
	{RTM_NEWTCLASS, "rtnetlink new class"},   {RTM_DELTCLASS, "rtnetlink delete class"},
	{RTM_GETTCLASS, "rtnetlink get class"},
};

template <std::size_t N> const char *label_of(const request_label (&labels)[N], std::uint16_t type)
{
	const request_label *l =
		std::find_if(std::begin(labels), std::end(labels),
			     [type](const request_label &r) { return r.type == type; });
	return l != std::end(labels) ? l->name : nullptr;
}

} // namespace

const char *request_name(int protocol, std::uint16_t type)
{
	if (protocol == NETLINK_NETFILTER)
		return label_of(nft_requests, type);
	if (protocol == NETLINK_ROUTE)
		return label_of(rt_requests, type);
	return nullptr;
}
