# shellcheck shell=bash
# SPDX-License-Identifier: ISC
# Four network namespaces in a line, joined by veth pairs, for runs that
# need real traffic.  Sourced by the shaper's tests, its benchmark and the
# demo.
#
#   host D ($HOST_D)  veth0 192.0.2.130/25     2001:db8:2::2/64   behind A
#   host A ($HOST_A)  veth1 192.0.2.129/25     2001:db8:2::1/64   the host that
#                     veth0 192.0.2.1/25       2001:db8:1::1/64   sets limits, and
#                                                                 a router
#   host B ($HOST_B)  veth0 198.51.100.1/24    2001:db8:1::2/64   the host A talks
#                           198.51.100.2/24    2001:db8:1::3/64   to, and a router:
#                                                                 "another host"
#                     veth1 203.0.113.1/24     2001:db8:3::1/64   on A's side
#   host C ($HOST_C)  veth0 203.0.113.2/24     2001:db8:3::2/64   behind B
#
# The addresses are in ADDR_* and, for IPv6, ADDR6_* of the same names
# (ADDR6_A 2001:db8:1::1, ADDR6_AD 2001:db8:2::1, ADDR6_D 2001:db8:2::2,
# ADDR6_B 2001:db8:1::2, ADDR6_B2 2001:db8:1::3, ADDR6_BC 2001:db8:3::1,
# ADDR6_C 2001:db8:3::2).  The IPv6 ones skip duplicate address detection,
# so that they are usable at once rather than a second or two later.
#
# Traffic between D and B or C crosses A, which forwards it, in either
# family.  Every host routes the others' blocks over its own links, so no
# packet can leave the four, and nothing here ever looks a name up.
#
# A packet that crosses a veth pair keeps its sender's socket until the
# receiving namespace's IP layer takes it, so a queue at A's ingress would
# hold a direct neighbour's packets against the neighbour's own send
# buffer and TCP small queues, which no sender across a real link feels.
# So a sender that a read limit on A is to hold sits two hops away: C for
# A's own reads, and for traffic A forwards to D.
#
#   hosts_up                 make the four (and arm the clean-up on exit)
#   hosts_down               remove every namespace made here
#   ns_add NAME              a bare namespace of one's own (lo up), removed
#                            by hosts_down like the hosts
#   in_a / in_b / in_c / in_d CMD...  run a command on one host
#   path_delay MS            hold each packet B forwards for MS ms (fractions
#                            too), so that a round trip between C and A or D
#                            takes 2*MS more: the delay line $IPRATE_DELAY_LINE
#                            (tests/delay_line.cpp) on an NFQUEUE queue of B's
#                            FORWARD chains (iptables-legacy and
#                            ip6tables-legacy); 0 takes it away
#   transfer CLIENT SERVER ADDR PORT [transfer.py OPTIONS...] [-- IPERF3...]
#       one measured iperf3 transfer (tests/transfer.py): the server on
#       namespace SERVER bound to ADDR:PORT, the client on CLIENT; prints
#       its key=value line
#
# Namespace names carry the caller's pid, so runs side by side don't meet.
# For more than one set of hosts, set HOST_A to HOST_D to new names before
# each hosts_up, and back to a set's names to work on it.

HOST_A=iprate-a-$$
HOST_B=iprate-b-$$
HOST_C=iprate-c-$$
HOST_D=iprate-d-$$
ADDR_A=192.0.2.1
ADDR_AD=192.0.2.129
ADDR_D=192.0.2.130
ADDR_B=198.51.100.1
ADDR_B2=198.51.100.2
ADDR_BC=203.0.113.1
ADDR_C=203.0.113.2
ADDR6_A=2001:db8:1::1
ADDR6_AD=2001:db8:2::1
ADDR6_D=2001:db8:2::2
ADDR6_B=2001:db8:1::2
ADDR6_B2=2001:db8:1::3
ADDR6_BC=2001:db8:3::1
ADDR6_C=2001:db8:3::2
_hosts_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
_hosts_namespaces=()

ns_add() {
	ip netns add "$1"
	_hosts_namespaces+=("$1")
	ip -n "$1" link set lo up
}

hosts_up() {
	local ns
	trap hosts_down EXIT
	trap 'exit 130' INT TERM
	ns_add "$HOST_A"
	ns_add "$HOST_B"
	ns_add "$HOST_C"
	ns_add "$HOST_D"
	# No address waits for duplicate address detection, the links' own
	# (link-local) ones included: until one is usable, the first neighbour
	# solicitations on its link wait seconds.
	for ns in "$HOST_A" "$HOST_B" "$HOST_C" "$HOST_D"; do
		ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0
	done
	ip -n "$HOST_A" link add veth0 type veth peer name veth0 netns "$HOST_B"
	ip -n "$HOST_B" link add veth1 type veth peer name veth0 netns "$HOST_C"
	ip -n "$HOST_A" link add veth1 type veth peer name veth0 netns "$HOST_D"
	ip -n "$HOST_A" addr add "$ADDR_A/25" dev veth0
	ip -n "$HOST_A" addr add "$ADDR_AD/25" dev veth1
	ip -n "$HOST_B" addr add "$ADDR_B/24" dev veth0
	ip -n "$HOST_B" addr add "$ADDR_B2/24" dev veth0
	ip -n "$HOST_B" addr add "$ADDR_BC/24" dev veth1
	ip -n "$HOST_C" addr add "$ADDR_C/24" dev veth0
	ip -n "$HOST_D" addr add "$ADDR_D/25" dev veth0
	ip -n "$HOST_A" addr add "$ADDR6_A/64" dev veth0 nodad
	ip -n "$HOST_A" addr add "$ADDR6_AD/64" dev veth1 nodad
	ip -n "$HOST_B" addr add "$ADDR6_B/64" dev veth0 nodad
	ip -n "$HOST_B" addr add "$ADDR6_B2/64" dev veth0 nodad
	ip -n "$HOST_B" addr add "$ADDR6_BC/64" dev veth1 nodad
	ip -n "$HOST_C" addr add "$ADDR6_C/64" dev veth0 nodad
	ip -n "$HOST_D" addr add "$ADDR6_D/64" dev veth0 nodad
	ip -n "$HOST_A" link set veth0 up
	ip -n "$HOST_A" link set veth1 up
	ip -n "$HOST_B" link set veth0 up
	ip -n "$HOST_B" link set veth1 up
	ip -n "$HOST_C" link set veth0 up
	ip -n "$HOST_D" link set veth0 up
	ip -n "$HOST_A" route add 198.51.100.0/24 dev veth0
	ip -n "$HOST_A" route add 203.0.113.0/24 via "$ADDR_B" dev veth0 onlink
	ip -n "$HOST_B" route add 192.0.2.0/25 dev veth0
	ip -n "$HOST_B" route add 192.0.2.128/25 via "$ADDR_A" dev veth0 onlink
	ip -n "$HOST_C" route add 192.0.2.0/24 via "$ADDR_BC" dev veth0
	ip -n "$HOST_C" route add 198.51.100.0/24 via "$ADDR_BC" dev veth0
	ip -n "$HOST_D" route add default via "$ADDR_AD" dev veth0
	ip -n "$HOST_A" -6 route add 2001:db8:3::/64 via "$ADDR6_B" dev veth0
	ip -n "$HOST_B" -6 route add 2001:db8:2::/64 via "$ADDR6_A" dev veth0
	ip -n "$HOST_C" -6 route add 2001:db8:1::/64 via "$ADDR6_BC" dev veth0
	ip -n "$HOST_C" -6 route add 2001:db8:2::/64 via "$ADDR6_BC" dev veth0
	ip -n "$HOST_D" -6 route add default via "$ADDR6_AD" dev veth0
	ip netns exec "$HOST_A" sysctl -qw net.ipv4.ip_forward=1
	ip netns exec "$HOST_B" sysctl -qw net.ipv4.ip_forward=1
	ip netns exec "$HOST_A" sysctl -qw net.ipv6.conf.all.forwarding=1
	ip netns exec "$HOST_B" sysctl -qw net.ipv6.conf.all.forwarding=1
}

hosts_down() {
	local ns
	for ns in "${_hosts_namespaces[@]}"; do
		ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
		ip netns del "$ns" 2>/dev/null || true
	done
	_hosts_namespaces=()
	_hosts_delay_pid=
}

_hosts_delay_pid=
path_delay() {
	local i
	if [ -n "$_hosts_delay_pid" ]; then
		in_b iptables-legacy -D FORWARD -j NFQUEUE --queue-num 0
		in_b ip6tables-legacy -D FORWARD -j NFQUEUE --queue-num 0
		kill "$_hosts_delay_pid" 2>/dev/null || true
		wait "$_hosts_delay_pid" 2>/dev/null || true
		_hosts_delay_pid=
	fi
	[ "$1" != 0 ] || return 0
	# ip netns exec execs the line, so that $! is the line itself.
	ip netns exec "$HOST_B" "${IPRATE_DELAY_LINE:?the delay line}" 0 "$1" &
	_hosts_delay_pid=$!
	# No packet goes to the queue before the line holds it: the kernel
	# drops what a queue without a reader gets.
	for ((i = 0; i < 100; i++)); do
		in_b awk '$1 == 0 { found = 1 } END { exit !found }' /proc/net/netfilter/nfnetlink_queue &&
			break
		sleep 0.05
	done
	# The legacy tables, which leave nf_tables' ruleset, that the tests
	# compare, as it was; both families, on the one queue.
	in_b iptables-legacy -A FORWARD -j NFQUEUE --queue-num 0
	in_b ip6tables-legacy -A FORWARD -j NFQUEUE --queue-num 0
}

in_a() { ip netns exec "$HOST_A" "$@"; }
in_b() { ip netns exec "$HOST_B" "$@"; }
in_c() { ip netns exec "$HOST_C" "$@"; }
in_d() { ip netns exec "$HOST_D" "$@"; }

transfer() {
	local client=$1 server=$2 addr=$3 port=$4
	shift 4
	python3 "$_hosts_here/transfer.py" --client "$client" --server "$server" --addr "$addr" \
		--port "$port" "$@"
}
