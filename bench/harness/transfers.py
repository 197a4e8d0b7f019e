# SPDX-License-Identifier: ISC
"""iperf3 transfers through limits on A (tests/transfer.py, through the
shell's `transfer`): the iperf group at the usual rates, the high group
at 256 MiB/s and 1 GiB/s with two transfers across the shaper's shards
for reference, and the nested group of two limits on C's block.

Every transfer is BBR and counted whole (--omit 0): iperf3's receiver's
total over the run's seconds, the sender's namespace's resent segments
over those it sent, and pings from the client to the server every 0.2 s
while it runs; read limits hold the replies, write limits the requests."""
import os
import sys

from . import layouts, stats
from .cases import BLOCK, IPERF_ROLES, NESTED_RATE, TWO_RATE, TWO_ROUNDS, over, rate_label
from .run import fetch, fields, number, transfer_values

def transfer(shell, name, seconds, case=None):
    """One iperf3 transfer of case NAME through whatever limits are set on
    A, over the addresses of CASE's family (IPv4 without one); (status,
    its key=value line)."""
    _, _, client, server, addr, reverse, sender = IPERF_ROLES[name]
    return shell.run(
        f'transfer "{client}" "{server}" "{over(case or {}, addr)}" 5201 --sender "{sender}" --time {seconds} '
        f'--omit 0 --ping --congestion bbr -- {reverse}', check=False)


def failed(case):
    print(f"bench: {case['figure']}: the transfer failed", file=sys.stderr)
    return dict(case, values={}, met="MISSED" if case["target"] else "-")


def judged(case, line, lower):
    values = transfer_values(line, lower)
    return dict(case, values=values, met=stats.judge(values, case["target"]))


def held_rows(bench, case):
    """One limit on A and the case's transfer through it, as many tries as
    the case has: the row of the try with the median goodput.  A try that
    fails ends the tries, and the row has no figures."""
    hosts = bench.hosts()
    hosts.round_trip(0)
    shell = hosts.shell
    direction, addr = IPERF_ROLES[case["iperf"]][:2]
    addr, family = over(case, addr), case.get("family", 4)
    shell.run(layouts.limit(case["layout"], direction, addr, case["rate"], family=family))
    lines = []
    for _ in range(case["tries"]):
        status, out = transfer(shell, case["iperf"], case["seconds"], case)
        if status != 0:
            break
        lines.append(out)
    shell.run(layouts.unlimit(case["layout"], direction, addr, family=family))
    if len(lines) < case["tries"]:
        return [failed(case)]
    line = stats.median_by(lines, lambda ln: number(fields(ln).get("rate")) or 0)
    return [judged(case, line, case["rate"])]


def high_rows(bench, case):
    return two_rows(bench, case) if case.get("shards") else held_rows(bench, case)


def two(hosts, shards, seconds):
    """Two transfers at once, local writes from A to B's two addresses, each
    held by a write limit of its own, both limits on the first shard
    (SHARDS 1) or one on each of two (SHARDS 2); the receivers' total rate,
    or None when a transfer failed."""
    shell = hosts.shell
    size = 2048 if shards == 1 else 1
    for addr in ("$ADDR_B", "$ADDR_B2"):
        shell.run(f'in_a env IPRATE_SHAPER_SHARD_SIZE={size} LD_PRELOAD="$BENCH_LIB" '
                  f'"$BENCH_TOOL" -i {addr} -t w -b {TWO_RATE}')
    # The first shard is iprate-write itself, the second iprate-write-1:
    # one class there when the two are spread, none when not.
    on_second = shell.run("in_a tc class show dev iprate-write-1 2>/dev/null "
                          "| grep -c '^class htb' || true")
    if on_second.strip() != str(shards - 1):
        sys.exit(f"bench: the two limits are not on {shards} shard(s)")
    outs = [os.path.join(hosts.scratch, f"two-{port}") for port in (5201, 5202)]
    # Waiting on the two by pid: the shell may have other children (the
    # delay line).
    status = shell.run(
        f'transfer "$HOST_A" "$HOST_B" "$ADDR_B" 5201 --time {seconds} --omit 0 '
        f'--congestion bbr >{outs[0]} & one=$!\n'
        f'transfer "$HOST_A" "$HOST_B" "$ADDR_B2" 5202 --time {seconds} --omit 0 '
        f'--congestion bbr >{outs[1]} & other=$!\n'
        'wait $one; a=$?; wait $other; b=$?; echo "$a $b"')
    for addr in ("$ADDR_B", "$ADDR_B2"):
        shell.run(layouts.unlimit("shaper", "w", addr))
    if status.split() != ["0", "0"]:
        return None
    total = 0
    for path in outs:
        with open(path, encoding="ascii") as f:
            rate = number(fields(f.read()).get("rate"))
        if rate is None:
            return None
        total += rate
    return total


def two_rows(bench, case):
    """The two transfers' total rate with the limits on two shards over the
    same on one, each the median of three rounds, the rounds taking one
    and two in turn; a reference."""
    hosts = bench.hosts()
    hosts.round_trip(0)
    ones, twos = [], []
    for _ in range(TWO_ROUNDS):
        ones.append(two(hosts, 1, case["seconds"]))
        twos.append(two(hosts, 2, case["seconds"]))
    if None in ones or None in twos:
        return [failed(case)]
    one, pair = stats.median(ones), stats.median(twos)
    r = stats.ratio(pair, one)
    values = {"ratio": r, "one_shard": one, "two_shards": pair}
    return [dict(case, values=values, met="-",
                 shown=f"{r:.3f} ({rate_label(one)} -> {rate_label(pair)})")]


def shaped(args):
    return f'in_a env LD_PRELOAD="$BENCH_LIB" "$BENCH_TOOL" {args}'


def nest(direction, order):
    lower, upper = NESTED_RATE, 4 * NESTED_RATE
    narrow, broad = (lower, upper) if order == "narrower lower" else (upper, lower)
    return (shaped(f"-i $ADDR_C -t {direction} -b {narrow}") + "\n"
            + shaped(f'-i "{BLOCK}" -t {direction} -b {broad}'))


def unnest(direction):
    return (shaped(f"-i $ADDR_C -t {direction} -d") + "\n"
            + shaped(f'-i "{BLOCK}" -t {direction} -d'))


def nested_rows(bench, case):
    """The case's transfer between the two limits, set fresh for it;
    goodput over the lower."""
    hosts = bench.hosts()
    hosts.round_trip(0)
    direction = case["kind"][0]
    hosts.shell.run(nest(direction, case["order"]))
    if case["tool"] == "curl":
        return [fetch(hosts, case, unnest(direction))]
    status, out = transfer(hosts.shell, case["iperf"], case["seconds"])
    hosts.shell.run(unnest(direction))
    if status != 0:
        return [failed(case)]
    return [judged(case, out, NESTED_RATE)]
