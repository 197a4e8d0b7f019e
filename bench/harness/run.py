# SPDX-License-Identifier: ISC
"""Runs cases between the hosts of tests/netns-hosts.sh and makes each a
row: its case, the values measured, and whether they met the target."""
import os
import sys

from . import layouts, stats
from .cases import MIB


def fields(line):
    return dict(word.split("=", 1) for word in line.split() if "=" in word)


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class Hosts:
    """The four hosts, none keeping TCP metrics from one connection for the
    next to the same peer, so each transfer starts cold; the delay line's
    round trip as the cases ask."""

    def __init__(self, shell, scratch):
        self.shell = shell
        self.scratch = scratch
        self.rtt_ms = 0
        shell.run("hosts_up")
        shell.run('for ns in "$HOST_A" "$HOST_B" "$HOST_C" "$HOST_D"; do '
                  'ip netns exec "$ns" sysctl -qw net.ipv4.tcp_no_metrics_save=1; done')
        self.payload = os.path.join(scratch, "payload")
        with open("/dev/urandom", "rb") as src, open(self.payload, "wb") as dst:
            dst.write(src.read(64 * MIB))

    def round_trip(self, rtt_ms):
        if rtt_ms != self.rtt_ms:
            self.shell.run(f"path_delay {rtt_ms / 2:g}")
            self.rtt_ms = rtt_ms

    def down(self):
        self.shell.run("path_delay 0; hosts_down")


def download(hosts, case):
    """One curl download through the case's limit; its row, alone in a
    list."""
    shell = hosts.shell
    hosts.round_trip(case["rtt_ms"])
    rate, seconds = case["rate"], case["seconds"]
    # Twice what the limit lets through in the window, so the window, not
    # the body, ends it.
    size = max(2 * rate * seconds, 64 * MIB)
    if case["kind"] == "reads":
        client, server, addr = "$HOST_A", "$HOST_C", "$ADDR_C"
    else:
        client, server, addr = "$HOST_C", "$HOST_A", "$ADDR_A"
    direction = case["kind"][0]
    pings = os.path.join(hosts.scratch, "pings")
    trace = os.path.join(hosts.scratch, "trace")
    extra = f" --trace {trace}" if case.get("trace") else ""
    shell.run(layouts.limit(case["layout"], direction, "$ADDR_C", rate))
    status, out = shell.run(
        f'python3 tests/download.py --client "{client}" --server "{server}" --addr "{addr}" '
        f'--port 8080 --file {hosts.payload} --size {size} --time {seconds} '
        f'--congestion {case["cc"]} --ping "$HOST_A:$ADDR_C" --ping-log {pings}{extra}',
        check=False)
    shell.run(layouts.unlimit(case["layout"], direction, "$ADDR_C"))
    row = dict(case)
    if status != 0:
        print(f"bench: {case['figure']}: the download failed", file=sys.stderr)
        row["values"] = {}
        row["met"] = "-" if not case["target"] else "MISSED"
        return [row]
    got = fields(out)
    retrans, segments = number(got.get("retrans")), number(got.get("segments"))
    row["values"] = {
        "goodput": stats.ratio(number(got.get("rate")), rate),
        "resent_pct": 100 * retrans / segments if segments else None,
        "delay_ms": number(got.get("rtt")),
        "delay_max_ms": number(got.get("rtt_max")),
        "pings": int(got.get("pings", 0)),
        "lost": int(got.get("lost", 0)),
    }
    row["pings"] = read_pairs(pings)
    if case.get("trace"):
        row["trace"] = read_pairs(trace)
    row["met"] = stats.judge(row["values"], case["target"])
    return [row]


def read_pairs(path):
    pairs = []
    with open(path, encoding="ascii") as f:
        for line in f:
            a, b = line.split()
            pairs.append([float(a), float(b)])
    return pairs


def progress(row):
    v = row.get("values", {})
    shown = " ".join(f"{k}={v[k]:.3g}" for k in sorted(v)
                     if isinstance(v[k], float))
    print(f"bench: {row['figure']}: {shown} {row['met']}", file=sys.stderr)
