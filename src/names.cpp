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

// With keep_lookups on, the answers for protocol and service texts are
// kept, a few of each, the oldest making way.  Texts and names too long
// for an entry are looked up each time.
constexpr int kept_count = 16;
constexpr std::size_t kept_len = 32;

struct kept_answer {
	char text[kept_len];
	char under[kept_len]; // a port's protocol name; empty for a protocol
	char name[kept_len];  // a protocol's answer: what its services go under
	std::uint16_t value;
	bool found;
	bool used;
};

bool keeping = false;
kept_answer kept_protos[kept_count];
kept_answer kept_ports[kept_count];
int next_proto;
int next_port;

const kept_answer *find_kept(const kept_answer (&kept)[kept_count], const char *text,
			     const char *under)
{
	for (const kept_answer &k : kept)
		if (k.used && std::strcmp(k.text, text) == 0 && std::strcmp(k.under, under) == 0)
			return &k;
	return nullptr;
}

// Null when a text does not fit.
const kept_answer *keep(kept_answer (&kept)[kept_count], int &next, const char *text,
			const char *under, const char *name, std::uint16_t value, bool found)
{
	if (std::strlen(text) >= kept_len || std::strlen(under) >= kept_len ||
	    std::strlen(name) >= kept_len)
		return nullptr;
	kept_answer &k = kept[next];
	next = (next + 1) % kept_count;
	std::strcpy(k.text, text);
	std::strcpy(k.under, under);
	std::strcpy(k.name, name);
	k.value = value;
	k.found = found;
	k.used = true;
	return &k;
}

const char *resolve_proto(const char *text, std::uint16_t &proto)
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

bool resolve_port(const char *text, const char *service_proto, std::uint16_t &port)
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

} // namespace

void keep_lookups(bool on)
{
	keeping = on;
	for (kept_answer &k : kept_protos)
		k.used = false;
	for (kept_answer &k : kept_ports)
		k.used = false;
}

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
	if (!keeping)
		return resolve_proto(text, proto);
	const kept_answer *k = find_kept(kept_protos, text, "");
	if (k == nullptr) {
		std::uint16_t value = 0;
		const char *service_proto = resolve_proto(text, value);
		k = keep(kept_protos, next_proto, text, "",
			 service_proto != nullptr ? service_proto : "", value,
			 service_proto != nullptr);
		if (k == nullptr) {
			if (service_proto != nullptr)
				proto = value;
			return service_proto;
		}
	}
	if (!k->found)
		return nullptr;
	proto = k->value;
	return k->name;
}

bool lookup_port(const char *text, const char *service_proto, std::uint16_t &port)
{
	if (!keeping)
		return resolve_port(text, service_proto, port);
	const kept_answer *k = find_kept(kept_ports, text, service_proto);
	if (k == nullptr) {
		std::uint16_t value = 0;
		const bool found = resolve_port(text, service_proto, value);
		k = keep(kept_ports, next_port, text, service_proto, "", value, found);
		if (k == nullptr) {
			if (found)
				port = value;
			return found;
		}
	}
	if (k->found)
		port = k->value;
	return k->found;
}
