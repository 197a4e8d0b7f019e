// SPDX-License-Identifier: ISC
// Name resolution through libc's name-service databases (hosts, protocols,
// services).  Each function either fills its result and returns success,
// or leaves the result untouched.
#ifndef IPRATE_NAMES_H
#define IPRATE_NAMES_H

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

// Copies the first address of a host entry into `addr`.  Only a 4-byte
// AF_INET address is taken: the limit record carries IPv4 alone.
bool copy_host_addr(const hostent *entry, sockaddr &addr);

// A host name or dotted address.
bool lookup_host(const char *host, sockaddr &addr);

// A protocol name, a number in 0..255 or the empty text (no protocol, 0).
// Returns the protocol name services are to be looked up under, or null
// when the text names no protocol.
const char *lookup_proto(const char *text, std::uint16_t &proto);

// A service name under `service_proto`, else a port number in 0..65535.
bool lookup_port(const char *text, const char *service_proto, std::uint16_t &port);

// With `on`, lookup_proto and lookup_port keep their last answers, and a
// text asked again is answered without the databases: for a caller that
// reads many limits at once, during which the databases are taken to stand
// still.  Either way, what was kept is forgotten.
void keep_lookups(bool on);

#endif
