// SPDX-License-Identifier: ISC
// Netlink for the shaper: a socket for nf_tables (nfnetlink) or for links
// and traffic control (rtnetlink), single requests, dumps, one nf_tables
// batch committed as one transaction, and rtnetlink requests sent many at a
// time.  Every function returns 0 or an errno and prints nothing.
#ifndef IPRATE_SHAPER_NETLINK_H
#define IPRATE_SHAPER_NETLINK_H

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>

// A netlink socket bound in the caller's network namespace.
class nl_socket {
public:
	explicit nl_socket(int protocol);
	nl_socket(const nl_socket &) = delete;
	nl_socket &operator=(const nl_socket &) = delete;
	~nl_socket();
	// 0 when the socket is usable, else the errno that stopped it.
	int error() const { return error_; }
	mnl_socket *get() const { return sock_; }
	std::uint32_t portid() const { return portid_; }
	std::uint32_t next_seq() { return seq_++; }
	int protocol() const { return protocol_; }
	// The last request the kernel answered with an error on this socket,
	// tolerated or not: its message type, and the errno.
	struct refusal {
		std::uint16_t type;
		int error;
	};
	const refusal &last_refusal() const { return refused_; }
	void note_refusal(std::uint16_t type, int error) { refused_ = {type, error}; }

private:
	mnl_socket *sock_ = nullptr;
	std::uint32_t portid_ = 0;
	std::uint32_t seq_;
	int protocol_;
	int error_ = 0;
	refusal refused_{};
};

// What a request of `type` on a socket of `protocol` asks, as admins name
// it ("nf_tables get chain", "rtnetlink new class"); null for a type this
// shaper never sends.
const char *request_name(int protocol, std::uint16_t type);

// Room for one request, aligned for nlmsghdr.  Zeroed: attribute padding
// goes to the kernel as it stands.
struct nl_request {
	alignas(nlmsghdr) char data[8192];
};

// Sends the request in `msg` and runs `cb` (when not null) on each answer
// until the kernel acknowledges it or the dump ends.  EINTR for a dump that
// the kernel marked interrupted, because what it walks changed meanwhile
// (links made or removed, a ruleset committed): what `cb` saw may be part
// of the old state and part of the new, so the caller reads again; the
// rest of the dump has been read off the socket.
int nl_query(nl_socket &sock, nlmsghdr *msg, mnl_cb_t cb, void *data);

// Sends a dump request for `sock` and runs `cb` on the first page of the
// answer only, so that the cost stays the same however much the dump
// would hold.  The dump runs on a socket of `sock`'s protocol opened for
// it alone: the kernel ends a dump only when it has been read through or
// its socket closes, and reading the rest off `sock` would cost the whole
// dump.  A refusal is noted on `sock`, as if the request had gone there.
int nl_dump_first_page(nl_socket &sock, nlmsghdr *msg, mnl_cb_t cb, void *data);

// Messages for one nf_tables transaction, between a batch begin that
// carries the ruleset generation the plan was made against (none when it
// is 0), and a batch end.  The batch grows as messages are added; only its
// last message asks for an acknowledgement, so that a batch of any size
// is answered by its errors and one acknowledgement.
class nl_batch {
public:
	explicit nl_batch(std::uint32_t genid);
	nl_batch(const nl_batch &) = delete;
	nl_batch &operator=(const nl_batch &) = delete;
	~nl_batch();
	// A message header of `type` for `family`, with room for the largest
	// message a builder writes; fill its payload, then call done().
	nlmsghdr *add(std::uint16_t type, std::uint16_t family, std::uint16_t flags);
	void done();
	// Fails the batch: a builder could not allocate what it needed.
	void fail() { failed_ = true; }
	bool empty() const { return messages_ == 0; }
	int messages() const { return messages_; }
	// Commits the batch: 0, ERESTART when the ruleset changed since the
	// generation was read, ENOMEM when the batch could not grow, or the
	// first error the kernel reported.
	int commit(nl_socket &sock);

private:
	bool reserve(std::size_t more);
	char *buf_ = nullptr;
	std::size_t size_ = 0; // bytes in use
	std::size_t cap_ = 0;
	std::size_t last_ = 0; // offset of the last message added
	std::uint32_t seq_ = 1;
	std::uint32_t begin_seq_ = 0;
	std::uint32_t last_seq_ = 0;
	int messages_ = 0;
	bool failed_ = false;
};

// rtnetlink requests in a row: each is acknowledged or answered, and the
// answers are read after every send, so that no answer is lost however
// many requests go.  rtnetlink carries out each request alone, in order,
// and so does nf_tables a request outside a transaction.
//
// Up to `per_message` changes go to the kernel in one message, which it
// carries out within one call: a stopped run leaves none of them half
// done.  A change too big for one message goes a request at a time, each
// acknowledged before the next, as tc -batch sends them, so that a big
// restore meets the kernel as its own tools do (README: 100,000 limits).
// Gets, which change nothing, go several to a message.
class request_batch {
public:
	// Changes, `per_message` (1 to max_pending_changes) to a message.
	request_batch(nl_socket &sock, int per_message);
	// Requests answered by one message each, such as a get of one object:
	// `answer` runs on each answer, and an error stands in for the answer
	// of a request that failed.  They go unacknowledged, and fewer go at a
	// time, as each answer takes a page of the receive buffer.
	request_batch(nl_socket &sock, mnl_cb_t answer, void *data);
	request_batch(const request_batch &) = delete;
	request_batch &operator=(const request_batch &) = delete;
	// Room for the next request, zeroed; build it there, then call
	// done() with the errno its failure may end in without being one (0:
	// none).
	char *next();
	void done(int tolerated);
	// Sends what is left and reads every answer: 0, or the first error.
	int flush();
	// Whether a request has failed: later ones are not sent.
	int error() const { return error_; }

	// The most a request may take, and the most that go to one message.
	static constexpr std::size_t room = 1024;
	static constexpr int max_pending_changes = 256;
	static constexpr int max_pending_answers = 16;
	static_assert(max_pending_answers <= max_pending_changes);

private:
	nl_socket &sock_;
	int per_message_;
	mnl_cb_t answer_ = nullptr;
	void *data_ = nullptr;
	// One process-wide buffer: a run has one batch at a time.
	char *buf_;
	int pending_ = 0;
	std::size_t size_ = 0;
	std::uint32_t first_seq_ = 0;
	int tolerated_[max_pending_changes]{};
	int error_ = 0;
};

// The current ruleset generation.
int nl_generation(nl_socket &sock, std::uint32_t &genid);

#endif
