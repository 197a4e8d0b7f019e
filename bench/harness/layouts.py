# SPDX-License-Identifier: ISC
"""One limit on host A, as each layout holds it: the shaper (the tool under
it), tc's usual layout, and an nftables policer.  Any protocol, for reads
(r) from ADDR or writes (w) to it; all the traffic measured crosses A's
veth0, the link towards B."""


def limit(layout, direction, addr, rate, mask=32):
    if layout == "shaper":
        return f'in_a env LD_PRELOAD="$BENCH_LIB" "$BENCH_TOOL" -i {addr} -t {direction} -b {rate}'
    if layout == "tc" and direction == "r":
        # An ingress qdisc whose u32 filter redirects ADDR's packets to an
        # IFB device, with an HTB root and one class over HTB's default
        # leaf queue.
        return f"""in_a ip link add ifbref type ifb
in_a ip link set ifbref up
in_a tc qdisc add dev veth0 ingress
in_a tc filter add dev veth0 parent ffff: protocol ip u32 match ip src {addr}/{mask} \\
	action mirred egress redirect dev ifbref
in_a tc qdisc add dev ifbref root handle 1: htb
in_a tc class add dev ifbref parent 1: classid 1:10 htb rate {rate}bps
in_a tc filter add dev ifbref parent 1: protocol ip u32 match ip src {addr}/{mask} flowid 1:10"""
    if layout == "tc":
        return f"""in_a tc qdisc add dev veth0 root handle 1: htb
in_a tc class add dev veth0 parent 1: classid 1:10 htb rate {rate}bps
in_a tc filter add dev veth0 parent 1: protocol ip u32 match ip dst {addr}/{mask} flowid 1:10"""
    if layout == "policer":
        # As an admin writes it: drop what passes the rate, nothing queued.
        field = "saddr" if direction == "r" else "daddr"
        hook = "ingress" if direction == "r" else "egress"
        return f"""in_a nft add table netdev bench-policer
in_a nft add chain netdev bench-policer c "{{ type filter hook {hook} device veth0 priority 0; }}"
in_a nft add rule netdev bench-policer c ip {field} {addr} limit rate over {rate} bytes/second drop"""
    raise ValueError(layout)


def unlimit(layout, direction, addr):
    if layout == "shaper":
        return f'in_a env LD_PRELOAD="$BENCH_LIB" "$BENCH_TOOL" -i {addr} -t {direction} -d'
    if layout == "tc" and direction == "r":
        return "in_a tc qdisc del dev veth0 ingress\nin_a ip link del ifbref"
    if layout == "tc":
        return "in_a tc qdisc del dev veth0 root"
    if layout == "policer":
        return "in_a nft delete table netdev bench-policer"
    raise ValueError(layout)
