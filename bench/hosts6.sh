# shellcheck shell=bash
# SPDX-License-Identifier: ISC
# IPv6 beside IPv4 on the four hosts of tests/netns-hosts.sh, sourced after
# it by the benchmark's shells: each link gets a /64 of 2001:db8::/32 as it
# has an IPv4 block, and each host's routes reach the others'.
#
#   host D  veth0 2001:db8:2::2/64                       behind A
#   host A  veth1 2001:db8:2::1/64, veth0 2001:db8:1::1/64
#   host B  veth0 2001:db8:1::2/64 and 2001:db8:1::3/64, veth1 2001:db8:3::1/64
#   host C  veth0 2001:db8:3::2/64                       behind B
#
# bench_hosts_up makes the hosts and their IPv6 addresses.  Where
# netns-hosts.sh names IPv6 addresses of its own (ADDR6_A), its hosts_up
# sets them, and those are the ones used.

if [ -n "${ADDR6_A:-}" ]; then
	bench_hosts_up() { hosts_up; }
else
	ADDR6_A=2001:db8:1::1
	ADDR6_AD=2001:db8:2::1
	ADDR6_D=2001:db8:2::2
	ADDR6_B=2001:db8:1::2
	ADDR6_B2=2001:db8:1::3
	ADDR6_BC=2001:db8:3::1
	ADDR6_C=2001:db8:3::2
	bench_hosts_up() {
		hosts_up
		# nodad: an address is usable at once, not after duplicate
		# address detection's second.
		ip -n "$HOST_A" addr add "$ADDR6_A/64" dev veth0 nodad
		ip -n "$HOST_A" addr add "$ADDR6_AD/64" dev veth1 nodad
		ip -n "$HOST_B" addr add "$ADDR6_B/64" dev veth0 nodad
		ip -n "$HOST_B" addr add "$ADDR6_B2/64" dev veth0 nodad
		ip -n "$HOST_B" addr add "$ADDR6_BC/64" dev veth1 nodad
		ip -n "$HOST_C" addr add "$ADDR6_C/64" dev veth0 nodad
		ip -n "$HOST_D" addr add "$ADDR6_D/64" dev veth0 nodad
		ip -n "$HOST_A" -6 route add 2001:db8:3::/64 via "$ADDR6_B" dev veth0
		ip -n "$HOST_B" -6 route add 2001:db8:2::/64 via "$ADDR6_A" dev veth0
		ip -n "$HOST_C" -6 route add default via "$ADDR6_BC" dev veth0
		ip -n "$HOST_D" -6 route add default via "$ADDR6_AD" dev veth0
		ip netns exec "$HOST_A" sysctl -qw net.ipv6.conf.all.forwarding=1
		ip netns exec "$HOST_B" sysctl -qw net.ipv6.conf.all.forwarding=1
	}
fi
