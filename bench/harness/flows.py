# SPDX-License-Identifier: ISC
"""A busy limit's flows on the four hosts: one read limit on A, filled by
iperf3 downloads from C (and, for a block, from B's address in C's
block), measured three ways in the same case:

  flows  the shaper with its monitor running, which gives the busy limit
         flow queues within a pass (two seconds)
  fifo   the shaper without the monitor: the limit's one FIFO, as before
  tc     tc's layout (layouts.py): an IFB device, HTB, one class and the
         FIFO HTB gives it

A delay case pings C from A, and sends irtt's UDP round trips every 10 ms,
beside the downloads, from the WARM-th second on, once the flow queues
are there: the rows give each one's mean and longest round trip over the
idle path's, the downloads' goodput over the limit (every byte, from the
first download's start to the last one's end) and the share of segments
resent.  A sharing case gives the downloads' shares, each one's bytes
over the same MEASURE seconds: the smaller over the larger of two, Jain's
index of four, or the share of a block's host that runs one flow beside
another host's four."""
import ipaddress
import json
import re
import subprocess
import sys
import time

from . import layouts, stats
from .cases import FLOWS_PORT, over, rate_label
from .proc import in_ns, must
from .run import fmt

# Seconds of the downloads before the round trips are counted, and how
# long they are counted.
WARM = 4
MEASURE = 8
PING_INTERVAL = 0.05
IRTT_INTERVAL_MS = 10
# A TCP segment's payload at a 1500-byte MTU, for the share resent.
MSS = 1448


def names(shell, case):
    """The hosts' namespaces and addresses in the case's family."""
    return dict(zip(("A", "B", "C", "addr_c", "addr_bc"),
                    shell.run(over(case, 'echo "$HOST_A $HOST_B $HOST_C $ADDR_C $ADDR_BC"'))
                    .split()))


def limited(case, n):
    """The limit's block and prefix length: the case's own over IPv4; over
    IPv6, C's /128 for a host and C's /64 for a /24."""
    if case.get("family") != 6:
        return case["block"], case["mask"]
    mask = 128 if case["mask"] == 32 else 64
    net = ipaddress.ip_network(f"{n['addr_c']}/{mask}", strict=False)
    return str(net.network_address), mask


def limit_up(bench, hosts, n, layout, case):
    """The case's limit on A as LAYOUT holds it; the monitor, for flows."""
    rate = case["rate"]
    block, mask = limited(case, n)
    family = case.get("family", 4)
    hosts.shell.run(layouts.limit("tc" if layout == "tc" else "shaper", "r", block, rate, mask,
                                  family))
    if layout != "flows":
        return None
    return subprocess.Popen(in_ns(n["A"], bench.admin, "monitor"), stdout=subprocess.DEVNULL)


def limit_down(hosts, n, layout, case, monitor):
    if monitor is not None:
        monitor.terminate()
        monitor.wait()
    block, mask = limited(case, n)
    hosts.shell.run(layouts.unlimit("tc" if layout == "tc" else "shaper", "r", block, mask,
                                    case.get("family", 4)))


def serving(ns, addr, port, wait=5.0):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        out = subprocess.run(in_ns(ns, "ss", "-Hltn", f"sport = :{port}"), capture_output=True,
                             text=True, check=False).stdout
        if out.strip():
            return
        time.sleep(0.05)
    sys.exit(f"bench: flows: no iperf3 server on {addr}:{port}")


def downloads(n, case, seconds):
    """The case's downloads at once, each from its first byte: the servers
    first, listening, then the clients together, so that the downloads'
    windows agree; and when the clients started."""
    ends = []
    for i, (host, cc) in enumerate(case["flows"]):
        ns, addr = (n["C"], n["addr_c"]) if host == "C" else (n["B"], n["addr_bc"])
        ends.append((ns, addr, FLOWS_PORT + i, cc))
    servers = [subprocess.Popen(in_ns(ns, "iperf3", "-s", "-1", "-B", addr, "-p", str(port)),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for ns, addr, port, _ in ends]
    for ns, addr, port, _ in ends:
        serving(ns, addr, port)
    began = time.monotonic()
    # A handshake's answer queues behind the downloads already running,
    # which in tc's layout at 64 KiB/s is some six seconds.
    clients = [subprocess.Popen(in_ns(n["A"], "iperf3", "-c", addr, "-p", str(port), "-R",
                                      "-t", str(seconds), "-C", cc, "-J",
                                      "--connect-timeout", "20000"),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for _, addr, port, cc in ends]
    return list(zip(servers, clients)), began


def iperf3_error(out):
    try:
        return json.loads(out).get("error", "no figures")
    except ValueError:
        return (out or "no output").strip()[-200:]


def finished(started):
    """Each download's segments resent and sent, and its bytes; None for
    one that failed."""
    got = []
    for server, client in started:
        out, _ = client.communicate()
        server.kill()
        server.wait()
        try:
            end = json.loads(out)["end"]
            sent = end["sum_sent"]
            got.append((sent.get("retransmits", 0), sent["bytes"] / MSS,
                        end["sum_received"]["bytes"]))
        except (ValueError, KeyError, TypeError):
            print(f"bench: flows: iperf3: {iperf3_error(out)}", file=sys.stderr)
            got.append(None)
    return got


def ping(n, count):
    return subprocess.Popen(in_ns(n["A"], "ping", "-n", "-D", "-i", str(PING_INTERVAL), "-c",
                                  str(count), "-W", "3", n["addr_c"]),
                            stdout=subprocess.PIPE, text=True)


def ping_series(proc):
    """The round trips in ms, each with its time in s from the first."""
    out, _ = proc.communicate()
    series = []
    for m in re.finditer(r"^\[([0-9.]+)\].* time=([0-9.]+) ms", out, re.M):
        series.append((float(m.group(1)), float(m.group(2))))
    if not series:
        return []
    first = series[0][0]
    return [(round(t - first, 3), r) for t, r in series]


def irtt_host(addr):
    """ADDR as irtt takes a host: an IPv6 address in brackets."""
    return f"[{addr}]" if ":" in addr else addr


def irtt(n, seconds):
    return subprocess.Popen(in_ns(n["A"], "irtt", "client", "-Q", "-i",
                                  f"{IRTT_INTERVAL_MS}ms", "-d", f"{seconds}s", "-o", "-",
                                  irtt_host(n["addr_c"])),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def irtt_rtts(proc):
    """irtt's round trips in ms, the lost ones left out."""
    out, _ = proc.communicate()
    try:
        trips = json.loads(out)["round_trips"]
    except (ValueError, KeyError, TypeError):
        return []
    return [t["delay"]["rtt"] / 1e6 for t in trips if "rtt" in t.get("delay", {})]


def received(n, case):
    """The bytes each download's sockets on A have received so far, by
    its server's port: over a window common to all, the downloads' shares
    do not depend on when each one started."""
    out = subprocess.run(in_ns(n["A"], "ss", "-Htin", "state", "established"),
                         capture_output=True, text=True, check=False).stdout
    ports = {FLOWS_PORT + i for i in range(len(case["flows"]))}
    got = dict.fromkeys(sorted(ports), 0)
    peer = None
    for line in out.splitlines():
        if not line[:1].isspace():
            fields = line.split()
            peer = int(fields[-1].rsplit(":", 1)[1]) if fields else None
            continue
        m = re.search(r"\bbytes_received:(\d+)", line)
        if m and peer in ports:
            got[peer] += int(m.group(1))
    return [got[p] for p in sorted(ports)]


def flow_queues(bench, n):
    """The flow queues the limit has now, as list -s -j shows them."""
    out = subprocess.run(in_ns(n["A"], bench.admin, "list", "-s", "-j"), capture_output=True,
                         text=True, check=False).stdout
    try:
        return sum(l.get("flow_queues", 0) for l in json.loads(out))
    except (ValueError, TypeError):
        return None


def mean(values):
    return sum(values) / len(values) if values else None


def measure(bench, hosts, n, case, layout):
    """One layout's round trips and downloads."""
    monitor = limit_up(bench, hosts, n, layout, case)
    idle = [r for _, r in ping_series(ping(n, 10))]
    measured = case["kind"] == "delay"
    started, began = downloads(n, case, WARM + MEASURE + 1)
    time.sleep(WARM)
    given = flow_queues(bench, n) if layout != "tc" else None
    pinger = ping(n, int(MEASURE / PING_INTERVAL)) if measured else None
    tripper = irtt(n, MEASURE) if measured else None
    mark, before = time.monotonic(), received(n, case)
    if measured:
        series = ping_series(pinger)
        trips = irtt_rtts(tripper)
    else:
        series, trips = [], []
        time.sleep(MEASURE)
    window = time.monotonic() - mark
    in_window = [b - a for a, b in zip(before, received(n, case))]
    got = finished(started)
    ended = time.monotonic()
    limit_down(hosts, n, layout, case, monitor)
    if None in got:
        print(f"bench: {case['figure']}: a download through {layout} failed", file=sys.stderr)
        return None
    pings = [r for _, r in series]
    base = min(idle) if idle else 0.0
    return {"idle_ms": base, "flow_queues": given,
            "ping_ms": None if not pings else mean(pings) - base,
            "ping_max_ms": None if not pings else max(pings) - base,
            "irtt_ms": None if not trips else mean(trips) - base,
            "irtt_max_ms": None if not trips else max(trips) - base,
            # Each download's rate over the window all of them ran in.
            "rates": [b / window for b in in_window],
            # Every byte the downloads got, over the time from the first
            # one's start to the last one's end.
            "goodput": sum(g[2] for g in got) / (ended - began) / case["rate"],
            "resent_pct": 100 * sum(g[0] for g in got) / max(sum(g[1] for g in got), 1),
            "series": series}


def jain(xs):
    return sum(xs) ** 2 / (len(xs) * sum(x * x for x in xs)) if xs else None


def sharing(case, m):
    rates = m["rates"]
    if case["kind"] == "pair":
        return {"fairness": min(rates) / max(rates) if max(rates) > 0 else None}
    if case["kind"] == "mixed":
        return {"jain": jain(rates)}
    # The block: B's one flow, the last, against C's four.
    return {"one_host": rates[-1] / case["rate"]}


def ms(v):
    return "-" if v is None else f"{v:.2f}"


def shown(case, got):
    f = got["flows"]
    if case["kind"] == "delay":
        return (f"ping +{ms(f['ping_ms'])} ms (max +{ms(f['ping_max_ms'])}), irtt "
                f"+{ms(f['irtt_ms'])} ms (max +{ms(f['irtt_max_ms'])}); FIFO ping "
                f"+{ms(got['fifo']['ping_ms'])}, tc +{ms(got['tc']['ping_ms'])}; goodput "
                f"{fmt(f['goodput'])}, resent {f['resent_pct']:.2f}%")
    name = next(iter(sharing(case, f)))
    return (f"{name} {fmt(sharing(case, f)[name])}; FIFO {fmt(sharing(case, got['fifo'])[name])}"
            f", tc {fmt(sharing(case, got['tc'])[name])}; goodput {fmt(f['goodput'])}, resent "
            f"{f['resent_pct']:.2f}%")


def rows(bench, case):
    hosts = bench.hosts()
    hosts.round_trip(case["rtt_ms"])
    n = names(hosts.shell, case)
    irtt_server = subprocess.Popen(in_ns(n["C"], "irtt", "server", "-b",
                                         irtt_host(n["addr_c"])),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    got = {}
    for layout in ("flows", "fifo", "tc"):
        got[layout] = measure(bench, hosts, n, case, layout)
    irtt_server.kill()
    irtt_server.wait()
    if any(v is None for v in got.values()):
        return [dict(case, values={}, met="MISSED")]
    values = {k: v for k, v in got["flows"].items() if k not in ("series", "rates")}
    if case["kind"] != "delay":
        values.update(sharing(case, got["flows"]))
    values["fifo"] = {k: v for k, v in got["fifo"].items() if k != "series"}
    values["tc"] = {k: v for k, v in got["tc"].items() if k != "series"}
    row = dict(case, values=values, shown=shown(case, got))
    if case.get("series"):
        row["series"] = {"flows": got["flows"]["series"], "fifo": got["fifo"]["series"],
                         "tc": got["tc"]["series"]}
    row["met"] = stats.judge(values, case["target"])
    return [row]
