# SPDX-License-Identifier: ISC
"""Many busy limits at once on the four hosts: K iperf3 transfers, each
through a limit of its own on A (its address and port), all at once, and
beside them in the same case the same limits as one HTB on one IFB device
(an nftables map giving each transfer's class, and fwd into the device,
made by tc -batch and nft -f) and no limits, over IPv4 or IPv6 as the
case has it.  The row is the total goodput
the receivers got, over the limits' sum, over the one-HTB layout's and
over the unlimited total.

Then many downloads of the harness's own (bench/many-downloads.py), each
through a read limit of its own among many more installed by one restore:
each download's goodput over its limit, the least and the most, and the
total."""
import json
import os
import subprocess
import sys
import tempfile
import time

from . import stats
from .cases import CAPACITY_PORT, MANY_PORT, over, rate_label
from .proc import in_ns, must
from .run import fmt

# Where the limited traffic meets A: reads come in on veth0, writes leave
# by it, as layouts.py has it.
PEER_DEVICE = "bench-cap"


def names(shell, case):
    """The hosts' namespaces and C's address in the case's family."""
    return dict(zip(("A", "C", "D", "addr_c"),
                    shell.run(f'echo "$HOST_A $HOST_C $HOST_D {over(case, "$ADDR_C")}"').split()))


def held(case, *cmd):
    """CMD on the case's CPUs alone, where it has them."""
    return ["taskset", "-c", case["cpus"], *cmd] if case.get("cpus") else list(cmd)


def admin(bench, ns, *args, case=None):
    must(bench.env, in_ns(ns, *held(case or {}, bench.admin, *args)),
         f"capacity: iprate-shaper {args[0]}", stdout=subprocess.DEVNULL, text=True)


def shaper_limits(bench, ns, direction, addr, ports, rate, case=None):
    """A limit of RATE for each port, all by one restore: on the case's
    CPUs, whose count the shaper spreads its limits by."""
    with tempfile.NamedTemporaryFile("w", dir=bench.scratch, delete=False) as f:
        for port in ports:
            f.write(f"-i {addr} -p tcp/{port} -t {direction} -b {rate}\n")
        path = f.name
    admin(bench, ns, "restore", path, case=case)
    os.unlink(path)


def peer_up(ns, direction, addr, ports, rate):
    """The one-HTB layout: one IFB device, one HTB class a limit with
    HTB's own FIFO under it, and a netdev table whose map gives a
    transfer's packets their class and sends them into the device."""
    tc = [f"qdisc add dev {PEER_DEVICE} root handle 1: htb"]
    for i, _ in enumerate(ports):
        tc.append(f"class add dev {PEER_DEVICE} parent 1: classid 1:{i + 1:x} "
                  f"htb rate {8 * rate}bit")
    ip, addr_type = ("ip6", "ipv6_addr") if ":" in addr else ("ip", "ipv4_addr")
    key = f"{ip} saddr . tcp sport" if direction == "r" else f"{ip} daddr . tcp dport"
    hook = "ingress" if direction == "r" else "egress"
    elements = ", ".join(f"{addr} . {p} : 1:{i + 1:x}" for i, p in enumerate(ports))
    nft = (f"table netdev bench-cap {{\n"
           f"  map q {{ type {addr_type} . inet_service : classid; elements = {{ {elements} }} }}\n"
           f"  chain c {{ type filter hook {hook} device veth0 priority 0;\n"
           f"    meta priority set {key} map @q fwd to \"{PEER_DEVICE}\"\n  }}\n}}\n")
    for cmd, data in ((["ip", "link", "add", PEER_DEVICE, "type", "ifb"], None),
                      (["ip", "link", "set", PEER_DEVICE, "up"], None),
                      (["tc", "-batch", "-"], "\n".join(tc) + "\n"),
                      (["nft", "-f", "-"], nft)):
        must(None, in_ns(ns, *cmd), f"capacity: the one-HTB layout: {' '.join(cmd)}",
             input=data, stdout=subprocess.DEVNULL, text=True)


def peer_down(ns):
    subprocess.run(in_ns(ns, "nft", "delete", "table", "netdev", "bench-cap"),
                   capture_output=True, check=False)
    subprocess.run(in_ns(ns, "ip", "link", "del", PEER_DEVICE), capture_output=True,
                   check=False)


def listening(ns, ports, wait=5.0):
    """Waits until the servers listen on every port, WAIT seconds at most."""
    want = {str(p) for p in ports}
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        out = subprocess.run(in_ns(ns, "ss", "-Hltn"), capture_output=True, text=True,
                             check=False).stdout
        if want <= {line.split()[3].rsplit(":", 1)[-1] for line in out.splitlines()
                    if len(line.split()) > 3}:
            return
        time.sleep(0.05)


def transfers(n, case, ports, seconds):
    """The K transfers at once, each from its first byte: the receivers'
    total in bytes/s, or None when one failed."""
    client = n["D"] if case["path"] == "forwarded" else n["A"]
    servers = [subprocess.Popen(in_ns(n["C"], *held(case, "iperf3", "-s", "-1", "-B",
                                                    n["addr_c"], "-p", str(p))),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for p in ports]
    listening(n["C"], ports)
    extra = ["-R"] if case["direction"] == "r" else []
    clients = []
    for p in ports:
        cmd = in_ns(client, *held(case, "iperf3", "-c", n["addr_c"], "-p", str(p), "-t",
                                  str(seconds), "-C", case["cc"], "-J", "--connect-timeout",
                                  "3000", *extra))
        clients.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True))
    total = 0.0
    failed = False
    for c in clients:
        out, _ = c.communicate()
        try:
            total += json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8
        except (ValueError, KeyError, TypeError):
            failed = True
    for s in servers:
        s.kill()
        s.wait()
    return None if failed else total


def busy_rows(bench, case):
    """The case's K transfers through the shaper's limits, the one-HTB
    layout's and none; one row with the three totals."""
    hosts = bench.hosts()
    hosts.round_trip(0)
    n = names(hosts.shell, case)
    k, rate, d = case["busy"], case["rate"], case["direction"]
    ports = [CAPACITY_PORT + i for i in range(k)]
    totals = {}
    shaper_limits(bench, n["A"], d, n["addr_c"], ports, rate, case)
    totals["shaper"] = transfers(n, case, ports, case["seconds"])
    admin(bench, n["A"], "flush")
    peer_up(n["A"], d, n["addr_c"], ports, rate)
    totals["one_htb"] = transfers(n, case, ports, case["seconds"])
    peer_down(n["A"])
    totals["none"] = transfers(n, case, ports, case["seconds"])
    return [judged(case, totals, k * rate)]


def judged(case, totals, limits_sum):
    shaper, peer, none = totals["shaper"], totals.get("one_htb"), totals["none"]
    values = {"goodput": stats.ratio(shaper, limits_sum),
              "vs_one_htb": stats.ratio(shaper, peer),
              "vs_none": stats.ratio(shaper, none),
              "total": shaper, "one_htb": peer, "none": none}
    for name, v in totals.items():
        if v is None:
            print(f"bench: {case['figure']}: a transfer through {name} failed",
                  file=sys.stderr)
    # Limits past what the machine carries unlimited are held to that.
    if none is not None and limits_sum * 0.955 > none:
        target = {"vs_none": [0.9, None]}
    else:
        target = case["target"]
    shown = (f"{fmt(values['goodput'])} of the sum, {fmt(values['vs_one_htb'])} of one HTB "
             f"({gbit(shaper)}; one HTB {gbit(peer)}; none {gbit(none)})")
    row = dict(case, values=values, target=target, shown=shown)
    row["met"] = stats.judge(values, target)
    return row


def gbit(rate):
    return "-" if rate is None else f"{rate * 8 / 1e9:.2f}G"


def many_rows(bench, case):
    """The case's downloads, each through a read limit of its own, among
    as many more installed as the case has, all by one restore."""
    hosts = bench.hosts()
    hosts.round_trip(0)
    n = names(hosts.shell, case)
    ports = [MANY_PORT + i for i in range(case["installed"])]
    busy = ports[:case["busy"]]
    shaper_limits(bench, n["A"], "r", n["addr_c"], ports, case["rate"])
    program = os.path.join(bench.root, "bench", "many-downloads.py")
    server = subprocess.Popen(in_ns(n["C"], sys.executable, program, "serve", n["addr_c"],
                                    str(busy[0]), str(len(busy))),
                              stdout=subprocess.PIPE, text=True)
    server.stdout.readline()
    done = subprocess.run(in_ns(n["A"], sys.executable, program, "fetch", n["addr_c"],
                                str(busy[0]), str(len(busy)), str(case["seconds"])),
                          capture_output=True, text=True, check=False)
    server.kill()
    server.wait()
    admin(bench, n["A"], "flush")
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        return [dict(case, values={}, met="MISSED")]
    rates = [float(x) for x in done.stdout.split()]
    got = [r / case["rate"] for r in rates]
    values = {"least": min(got), "most": max(got), "goodput": sum(rates) /
              (len(busy) * case["rate"])}
    row = dict(case, values=values,
               shown=f"least {min(got):.3f}, most {max(got):.3f}, total "
                     f"{gbit(sum(rates))} of {rate_label(case['rate'])} x {len(busy)}")
    row["met"] = stats.judge(values, case["target"])
    return [row]


def rows(bench, case):
    return many_rows(bench, case) if case.get("many") else busy_rows(bench, case)
