// SPDX-License-Identifier: ISC
#include "names.h"

#include "options.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

template <typename T> bool in_range(T value, T lo, T hi)
{
	return value >= lo && value <= hi;
}

// The protocol database's entry lives in a static buffer that later lookups
// may overwrite, so the name services are looked up under is copied.  The
// copy is kept until the next one or the end of the process.
const char *copy_proto_name(const char *name)
{
	static char *copy = nullptr;
	std::free(copy);
	copy = strdup(name);
	return copy;
}

} // namespace

bool copy_host_addr(const hostent *entry, sockaddr &addr)
{
	constexpr int ipv4_len = 4;
	static_assert(sizeof addr.sa_data >= ipv4_len);
	if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != ipv4_len ||
	    entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
		return false;
	addr.sa_family = AF_INET;
	std::memcpy(addr.sa_data, entry->h_addr_list[0], ipv4_len);
	return true;
}

bool lookup_host(const char *host, sockaddr &addr)
{
	return copy_host_addr(gethostbyname(host), addr);
}

const char *lookup_proto(const char *text, std::uint16_t &proto)
{
	if (const protoent *entry = getprotobyname(text)) {
		if (!in_range(entry->p_proto, 0, 255))
			return nullptr;
		proto = static_cast<std::uint16_t>(entry->p_proto);
		return text;
	}
	if (*text == '\0') {
		proto = 0;
		return "tcp";
	}
	int err = 0;
	const std::int32_t number = convert_number(text, err);
	if (err != 0 || !in_range(number, 0, 255))
		return nullptr;
	const char *service_proto = nullptr;
	if (const protoent *entry = getprotobynumber(number))
		service_proto = copy_proto_name(entry->p_name);
	else if (number == 0)
		service_proto = "tcp";
	if (service_proto != nullptr)
		proto = static_cast<std::uint16_t>(number);
	return service_proto;
}

bool lookup_port(const char *text, const char *service_proto, std::uint16_t &port)
{
	if (const servent *entry = getservbyname(text, service_proto)) {
		port = ntohs(static_cast<std::uint16_t>(entry->s_port));
		return true;
	}
	int err = 0;
	const std::int32_t number = convert_number(text, err);
	if (err != 0 || !in_range(number, 0, 65535))
		return false;
	port = static_cast<std::uint16_t>(number);
	return true;
}
