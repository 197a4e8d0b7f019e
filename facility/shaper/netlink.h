// SPDX-License-Identifier: ISC
// Netlink for the shaper: a socket for nf_tables (nfnetlink) or for links
// and traffic control (rtnetlink), single requests, dumps, and one nf_tables
// batch committed as one transaction.  Buffers are fixed, so nothing here
// allocates.  Every function returns 0 or an errno and prints nothing.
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

private:
	mnl_socket *sock_ = nullptr;
	std::uint32_t portid_ = 0;
	std::uint32_t seq_;
	int error_ = 0;
};

// Room for one request, aligned for nlmsghdr.  Zeroed: attribute padding
// goes to the kernel as it stands.
struct nl_request {
	alignas(nlmsghdr) char data[8192];
};

// Sends the request in `msg` and runs `cb` (when not null) on each answer
// until the kernel acknowledges it or the dump ends.
int nl_query(nl_socket &sock, nlmsghdr *msg, mnl_cb_t cb, void *data);

// Sends a dump request on a socket of its own and runs `cb` on the first
// page of the answer only, so that the cost stays the same however much
// the dump would hold.
int nl_dump_first_page(int protocol, nlmsghdr *msg, mnl_cb_t cb, void *data);

// Messages for one nf_tables transaction, between a batch begin that
// carries the ruleset generation the plan was made against, and a batch
// end.
class nl_batch {
public:
	explicit nl_batch(std::uint32_t genid);
	nl_batch(const nl_batch &) = delete;
	nl_batch &operator=(const nl_batch &) = delete;
	~nl_batch();
	// A message header of `type` for `family`, acknowledged by the kernel;
	// fill its payload, then call done().
	nlmsghdr *add(std::uint16_t type, std::uint16_t family, std::uint16_t flags);
	void done();
	bool empty() const { return messages_ == 0; }
	// Commits the batch: 0, ERESTART when the ruleset changed since the
	// generation was read, E2BIG when the batch outgrew its buffer, or the
	// first error the kernel reported.
	int commit(nl_socket &sock);

private:
	mnl_nlmsg_batch *batch_;
	std::uint32_t seq_ = 1;
	std::uint32_t begin_seq_ = 0;
	std::uint32_t last_seq_ = 0;
	int messages_ = 0;
	bool overflow_ = false;
};

// The current ruleset generation.
int nl_generation(nl_socket &sock, std::uint32_t &genid);

#endif
