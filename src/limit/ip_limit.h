// SPDX-License-Identifier: ISC
// The limit control interface: the record the kernel's bandwidth-limit
// facility reads, the two socket ioctl commands that carry it, and one
// operation for each.  The operations print nothing; they hand back the
// ioctl result (negative with errno set on failure) for the caller to report.
#ifndef IPRATE_LIMIT_IP_LIMIT_H
#define IPRATE_LIMIT_IP_LIMIT_H

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// Direction codes, shared with the command line.
enum : std::int32_t {
	LIMIT_READ = 0,
	LIMIT_WRITE = 1,
	LIMIT_RW = 2,
};

// The 44-byte request.  Words are in host byte order except `addr` and
// `port`, which travel in network byte order.
struct ip_limit {
	std::int32_t head;
	std::int32_t direction;
	std::array<std::uint8_t, 4> addr;
	std::uint8_t proto;
	std::uint8_t mask;
	std::uint16_t port;
	std::uint32_t flags;
	std::int32_t bps;
	std::array<std::uint8_t, 20> tail;
};

static_assert(sizeof(ip_limit) == 44);
static_assert(std::is_trivially_copyable_v<ip_limit>);
static_assert(std::is_standard_layout_v<ip_limit>);
static_assert(offsetof(ip_limit, head) == 0);
static_assert(offsetof(ip_limit, direction) == 4);
static_assert(offsetof(ip_limit, addr) == 8);
static_assert(offsetof(ip_limit, proto) == 12);
static_assert(offsetof(ip_limit, mask) == 13);
static_assert(offsetof(ip_limit, port) == 14);
static_assert(offsetof(ip_limit, flags) == 16);
static_assert(offsetof(ip_limit, bps) == 20);
static_assert(offsetof(ip_limit, tail) == 24);

// Linux ioctl numbering: direction in the top two bits, then a 14-bit size,
// the type byte and the number byte.  The size field says 4, not the size of
// the record; the facility was defined that way and reads 44 bytes anyway.
constexpr unsigned long limit_ioctl_write(unsigned type, unsigned nr, unsigned size)
{
	return (1UL << 30) | (static_cast<unsigned long>(size) << 16) | (type << 8) | nr;
}

constexpr unsigned long IP_LIMIT_SET = limit_ioctl_write(0xB3, 1, 4);
constexpr unsigned long IP_LIMIT_DELETE = limit_ioctl_write(0xB3, 2, 4);
static_assert(IP_LIMIT_SET == 0x4004B301UL);
static_assert(IP_LIMIT_DELETE == 0x4004B302UL);

// `flags` each request must carry.
constexpr std::uint32_t IP_LIMIT_SET_FLAGS = 0x01;
constexpr std::uint32_t IP_LIMIT_DELETE_FLAGS = 0x40;

// `addr` gives its first four data bytes (an IPv4 address, network order);
// `port` is already in network byte order.  `proto` and `mask` travel as
// their low byte.
ip_limit make_record(const sockaddr &addr, std::int32_t mask, std::uint16_t proto,
		     std::uint16_t port, std::int32_t direction, std::uint32_t flags);
int set_ip_limit(int fd, const sockaddr &addr, std::int32_t mask, std::uint16_t proto,
		 std::uint16_t port, std::int32_t direction, std::int32_t bps);
int delete_ip_limit(int fd, const sockaddr &addr, std::int32_t mask, std::uint16_t proto,
		    std::uint16_t port, std::int32_t direction);

#endif
