# SPDX-License-Identifier: ISC
"""One limit on host A, as each layout holds it: the shaper (the tool under
it; the admin command for IPv6, which the tool does not take), tc's usual
layout, and an nftables policer.  Any protocol, for reads (r) from ADDR or
writes (w) to it; all the traffic measured crosses A's veth0, the link
towards B.  FAMILY 6 takes ADDR as an IPv6 address: tc's filters then
match ip6 into the same class, and the policer matches ip6."""


def tc_match(family, field, addr, mask):
    """A u32 filter's protocol and match for ADDR/MASK (field src or dst)."""
    if family == 6:
        return f"protocol ipv6 u32 match ip6 {field} {addr}/{mask or 128}"
    return f"protocol ip u32 match ip {field} {addr}/{mask or 32}"


def limit(layout, direction, addr, rate, mask=None, family=4):
    block = f"{addr}/{mask}" if mask else addr
    if layout == "shaper" and family == 6:
        return f'in_a "$BENCH_ADMIN" set -i {block} -t {direction} -b {rate} >/dev/null'
    if layout == "shaper":
        return f'in_a env LD_PRELOAD="$BENCH_LIB" "$BENCH_TOOL" -i {block} -t {direction} -b {rate}'
    if layout == "tc" and direction == "r":
        # An ingress qdisc whose u32 filter redirects ADDR's packets to an
        # IFB device, with an HTB root and one class over HTB's default
        # leaf queue.
        match = tc_match(family, "src", addr, mask)
        return f"""in_a ip link add ifbref type ifb
in_a ip link set ifbref up
in_a tc qdisc add dev veth0 ingress
in_a tc filter add dev veth0 parent ffff: {match} \\
	action mirred egress redirect dev ifbref
in_a tc qdisc add dev ifbref root handle 1: htb
in_a tc class add dev ifbref parent 1: classid 1:10 htb rate {rate}bps
in_a tc filter add dev ifbref parent 1: {match} flowid 1:10"""
    if layout == "tc":
        return f"""in_a tc qdisc add dev veth0 root handle 1: htb
in_a tc class add dev veth0 parent 1: classid 1:10 htb rate {rate}bps
in_a tc filter add dev veth0 parent 1: {tc_match(family, "dst", addr, mask)} flowid 1:10"""
    if layout == "policer":
        # As an admin writes it: drop what passes the rate, nothing queued.
        field = "saddr" if direction == "r" else "daddr"
        hook = "ingress" if direction == "r" else "egress"
        ip = "ip6" if family == 6 else "ip"
        return f"""in_a nft add table netdev bench-policer
in_a nft add chain netdev bench-policer c "{{ type filter hook {hook} device veth0 priority 0; }}"
in_a nft add rule netdev bench-policer c {ip} {field} {addr} limit rate over {rate} bytes/second drop"""
    raise ValueError(layout)


def unlimit(layout, direction, addr, mask=None, family=4):
    block = f"{addr}/{mask}" if mask else addr
    if layout == "shaper" and family == 6:
        return f'in_a "$BENCH_ADMIN" delete -i {block} -t {direction} >/dev/null'
    if layout == "shaper":
        return f'in_a env LD_PRELOAD="$BENCH_LIB" "$BENCH_TOOL" -i {block} -t {direction} -d'
    if layout == "tc" and direction == "r":
        return "in_a tc qdisc del dev veth0 ingress\nin_a ip link del ifbref"
    if layout == "tc":
        return "in_a tc qdisc del dev veth0 root"
    if layout == "policer":
        return "in_a nft delete table netdev bench-policer"
    raise ValueError(layout)
