# shellcheck shell=bash
# SPDX-License-Identifier: ISC
# Two network namespaces joined by a veth pair, for runs that need real
# traffic.  Sourced by the shaper's tests, its benchmark and the demo.
#
#   side A ($PAIR_A)  veth0 192.0.2.1/24          the host that sets limits
#   side B ($PAIR_B)  veth0 198.51.100.1/24       the host it talks to
#                           198.51.100.2/24       "another host"
#
# Each side routes the other's block straight out of veth0, so no packet can
# leave the pair, and nothing here ever looks a name up.
#
#   pair_up                  make both sides (and arm the clean-up on exit)
#   pair_down                remove every namespace made here, stop servers
#   ns_add NAME              a bare namespace of one's own (lo up), removed
#                            by pair_down like the pair
#   in_a CMD... / in_b CMD...  run a command on one side
#   pair_transfer ADDR PORT [IPERF3-CLIENT-OPTIONS...]
#       an iperf3 server on side B bound to ADDR:PORT, the client on side A;
#       prints the rate the receiving end saw, in bytes/s, over the measured
#       (not omitted) seconds: A to B by default, B to A with -R, and both,
#       "A-to-B B-to-A", with --bidir.  Fails when iperf3 does or its JSON
#       holds an error.  With PAIR_JSON set, the client's JSON is left there.
#
# Namespace names carry the caller's pid, so runs side by side don't meet.
# For more than one pair, set PAIR_A and PAIR_B to new names before each
# pair_up, and back to a pair's names to work on it; pair_down removes all.

PAIR_A=iprate-a-$$
PAIR_B=iprate-b-$$
PAIR_ADDR_A=192.0.2.1
PAIR_ADDR_B=198.51.100.1
PAIR_ADDR_B2=198.51.100.2
_pair_namespaces=()
_pair_server=

ns_add() {
	ip netns add "$1"
	_pair_namespaces+=("$1")
	ip -n "$1" link set lo up
}

pair_up() {
	trap pair_down EXIT
	trap 'exit 130' INT TERM
	ns_add "$PAIR_A"
	ns_add "$PAIR_B"
	ip -n "$PAIR_A" link add veth0 type veth peer name veth0 netns "$PAIR_B"
	ip -n "$PAIR_A" addr add "$PAIR_ADDR_A/24" dev veth0
	ip -n "$PAIR_B" addr add "$PAIR_ADDR_B/24" dev veth0
	ip -n "$PAIR_B" addr add "$PAIR_ADDR_B2/24" dev veth0
	ip -n "$PAIR_A" link set veth0 up
	ip -n "$PAIR_B" link set veth0 up
	ip -n "$PAIR_A" route add 198.51.100.0/24 dev veth0
	ip -n "$PAIR_B" route add 192.0.2.0/24 dev veth0
}

pair_down() {
	local ns
	[ -z "$_pair_server" ] || kill "$_pair_server" 2>/dev/null || true
	_pair_server=
	for ns in "${_pair_namespaces[@]}"; do
		ip netns del "$ns" 2>/dev/null || true
	done
	_pair_namespaces=()
}

in_a() { ip netns exec "$PAIR_A" "$@"; }
in_b() { ip netns exec "$PAIR_B" "$@"; }

# Prints the receiving end's rate(s) from an iperf3 client's JSON on stdin.
_pair_rate() {
	python3 -c '
import json, sys
d = json.load(sys.stdin)
if d.get("error"):
    sys.exit("iperf3: " + d["error"])
end = d["end"]
keys = ["sum_received", "sum_received_bidir_reverse"]
print(" ".join("%.0f" % (end[k]["bytes"] / end[k]["seconds"]) for k in keys if k in end))
'
}

pair_transfer() {
	local addr=$1 port=$2 json log status=0 tries
	shift 2
	json=${PAIR_JSON:-$(mktemp)}
	log=$(mktemp)
	in_b iperf3 --server --one-off --bind "$addr" --port "$port" >"$log" 2>&1 &
	_pair_server=$!
	for ((tries = 0; tries < 100; tries++)); do
		[ -n "$(in_b ss -Hltn "src $addr:$port")" ] && break
		sleep 0.05
	done
	# A limit gone wrong can stall a transfer for good: give up after a while.
	timeout 60 ip netns exec "$PAIR_A" iperf3 --client "$addr" --port "$port" --json "$@" >"$json" ||
		status=$?
	if [ $status -ne 0 ]; then
		kill "$_pair_server" 2>/dev/null || true
		echo "pair_transfer: iperf3 client exited $status" >&2
		_pair_rate <"$json" >/dev/null || true
	else
		_pair_rate <"$json" || status=$?
	fi
	wait "$_pair_server" 2>/dev/null || true
	_pair_server=
	[ $status -eq 0 ] || sed 's/^/pair_transfer: server: /' "$log" >&2
	rm -f "$log"
	[ -n "${PAIR_JSON:-}" ] || rm -f "$json"
	return $status
}
