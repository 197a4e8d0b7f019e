# SPDX-License-Identifier: ISC
"""Runs cases between the hosts of tests/netns-hosts.sh and makes each a
row: its case, the values measured, and whether they met the target."""
import json
import os
import re
import subprocess
import sys

from . import layouts, stats
from .cases import MIB, OTHER_KEY, OTHER_RATE, over
from .proc import in_ns
from .restore import Restores
from .shell import Shell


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


class Bench:
    """What every group's runner gets: the programs under test, the
    scratch folder, and the contexts that groups share, each made when a
    runner first asks for it and kept until another asks it away."""

    def __init__(self, root, scratch):
        self.root = root
        self.scratch = scratch
        build = os.path.join(root, "build")
        self.tool = os.path.join(build, "iprate")
        self.lib = os.path.join(build, "libiprate-shaper.so")
        self.sim = os.path.join(build, "libiprate-sim.so")
        self.admin = os.path.join(build, "iprate-shaper")
        # The shell's names for them, as tests/netns-hosts.sh's users have.
        self.env = dict(os.environ, BENCH_TOOL=self.tool, BENCH_LIB=self.lib,
                        BENCH_SIM=self.sim, BENCH_ADMIN=self.admin,
                        IPRATE_DELAY_LINE=os.path.join(build, "tests", "delay-line"))
        self._hosts = None
        self._restores = None
        self._layout = None

    def shaper_layout(self):
        """The shaper's shard size and its shards' HTB majors, from the
        build (bench/shaper-layout.cpp), so that the peer copies them."""
        if self._layout is None:
            program = os.path.join(self.root, "build", "shaper-layout")
            if not os.path.exists(program):
                sys.exit(f"bench: no {program} (cmake --build build --target shaper-layout)")
            self._layout = json.loads(subprocess.run([program], capture_output=True, text=True,
                                                     check=True).stdout)
        return self._layout

    def shell(self, **names):
        """A bash of its own with tests/netns-hosts.sh sourced; NAMES
        (HOST_A=..., say) in place of the names it gives its hosts.  The
        caller closes it."""
        shell = Shell(self.root, self.env)
        if names:
            shell.run(" ".join(f"{k}={v}" for k, v in names.items()))
        return shell

    def hosts(self):
        """The four hosts of tests/netns-hosts.sh, shared by the transfer
        groups."""
        if self._hosts is None:
            self._hosts = Hosts(self.shell(), self.scratch)
        return self._hosts

    def hosts_down(self):
        if self._hosts is not None:
            self._hosts.down()
            self._hosts.shell.close()
            self._hosts = None

    def restores(self):
        """The restore namespace, which keeps the last restore's limits for
        the rows measured among them."""
        if self._restores is None:
            self._restores = Restores(self.scratch, self.admin)
        return self._restores

    def close(self):
        self.hosts_down()
        if self._restores is not None:
            self._restores.done()
            self._restores = None


def download(bench, case):
    """One curl download through the case's limit; its row, alone in a
    list."""
    hosts = bench.hosts()
    hosts.round_trip(case["rtt_ms"])
    direction = case["kind"][0]
    addr, family = over(case, "$ADDR_C"), case.get("family", 4)
    hosts.shell.run(layouts.limit(case["layout"], direction, addr, case["rate"], family=family))
    return [fetch(hosts, case, layouts.unlimit(case["layout"], direction, addr, family=family))]


def fetch(hosts, case, undo):
    """One curl download as CASE says (kind, cc, rate, seconds, trace)
    through whatever limits are set on A, over its family's addresses,
    then UNDO (a shell command) to take them away; its row, goodput over
    the case's rate."""
    shell = hosts.shell
    rate, seconds = case["rate"], case["seconds"]
    # Twice what the limit lets through in the window, so the window, not
    # the body, ends it.
    size = max(2 * rate * seconds, 64 * MIB)
    if case["kind"] == "reads":
        client, server, addr = "$HOST_A", "$HOST_C", "$ADDR_C"
    else:
        client, server, addr = "$HOST_C", "$HOST_A", "$ADDR_A"
    pings = os.path.join(hosts.scratch, "pings")
    trace = os.path.join(hosts.scratch, "trace")
    extra = f" --trace {trace}" if case.get("trace") else ""
    status, out = shell.run(
        f'python3 tests/download.py --client "{client}" --server "{server}" '
        f'--addr "{over(case, addr)}" --port 8080 --file {hosts.payload} --size {size} '
        f'--time {seconds} --congestion {case["cc"]} --ping "$HOST_A:{over(case, "$ADDR_C")}" '
        f'--ping-log {pings}{extra}',
        check=False)
    shell.run(undo)
    row = dict(case)
    if status != 0:
        print(f"bench: {case['figure']}: the download failed", file=sys.stderr)
        row["values"] = {}
        row["met"] = "-" if not case["target"] else "MISSED"
        return row
    row["values"] = transfer_values(out, rate)
    row["pings"] = read_pairs(pings)
    if case.get("trace"):
        row["trace"] = read_pairs(trace)
    row["met"] = stats.judge(row["values"], case["target"])
    return row


def transfer_values(line, rate):
    """A transfer's values from the key=value line of tests/download.py or
    tests/transfer.py: goodput over RATE, the share resent, the pings."""
    got = fields(line)
    retrans, segments = number(got.get("retrans")), number(got.get("segments"))
    return {
        "goodput": stats.ratio(number(got.get("rate")), rate),
        "resent_pct": 100 * retrans / segments if segments else None,
        "delay_ms": number(got.get("rtt")),
        "delay_max_ms": number(got.get("rtt_max")),
        "pings": int(got.get("pings", 0)),
        "lost": int(got.get("lost", 0)),
    }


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


def unlimited_rounds(paths, rounds, what):
    """Bytes/s of unlimited 3 s TCP transfers, writes (w) and reads (r),
    ROUNDS rounds through PATHS in turn, each a name for its shell and
    the transfer's client, server and address: a list for each name and
    direction, None once one of its transfers failed."""
    runs = {(name, d): [] for name in paths for d in "wr"}
    for _ in range(rounds):
        for name, (shell, ends) in paths.items():
            for d, extra in (("w", ""), ("r", " -- -R")):
                status, out = shell.run(f"transfer {ends} 5201 --time 3{extra}", check=False)
                rate = number(fields(out).get("rate")) if status == 0 else None
                if rate is None:
                    print(f"bench: {what}: an unlimited transfer ({name}, {d}) failed",
                          file=sys.stderr)
                    runs[name, d] = None
                elif runs[name, d] is not None:
                    runs[name, d].append(rate)
    return runs


def instructions(bench, ns, args):
    """callgrind's count for one run of the tool under the shaper in
    namespace NS; the run must succeed."""
    done = subprocess.run(in_ns(ns, "env", f"LD_PRELOAD={bench.lib}",
                                "valgrind", "--tool=callgrind", "--trace-children=no",
                                "--callgrind-out-file=/dev/null", bench.tool, *args),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          env=bench.env, check=False)
    m = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not m:
        sys.stderr.write(done.stderr)
        sys.exit(f"bench: callgrind of {' '.join(args)} failed")
    return int(m.group(1))


# The median wall time of one set and one delete, each run timed inside
# the namespace, so that ip netns exec's own start is not counted.
TIMING = """
import os, statistics, subprocess, sys, time
env = dict(os.environ, LD_PRELOAD=sys.argv[1])
times = {"-b": [], "-d": []}
for _ in range(int(sys.argv[3])):
    for op in ("-b", "-d"):
        cmd = [sys.argv[2]] + sys.argv[5:] + ([op, sys.argv[4]] if op == "-b" else [op])
        start = time.perf_counter()
        subprocess.run(cmd, env=env, check=True)
        times[op].append(time.perf_counter() - start)
print(statistics.median(times["-b"]), statistics.median(times["-d"]))
"""


def change_costs(bench, ns, runs):
    """One set and one delete of OTHER_KEY in namespace NS: callgrind's
    instructions, and the median seconds of RUNS of each."""
    count = {"set": instructions(bench, ns, OTHER_KEY + ["-b", OTHER_RATE]),
             "delete": instructions(bench, ns, OTHER_KEY + ["-d"])}
    out = subprocess.run(in_ns(ns, sys.executable, "-c", TIMING, bench.lib, bench.tool,
                               str(runs), OTHER_RATE, *OTHER_KEY),
                         capture_output=True, text=True, env=bench.env, check=False)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        sys.exit(f"bench: timing one set and one delete in {ns} failed")
    took_set, took_delete = (float(x) for x in out.stdout.split())
    return count, {"set": took_set, "delete": took_delete}


def made(case, figure, target, values, shown):
    """A row of FIGURE with its own target and value text; values whose
    ratio could not be taken make it a row that failed."""
    row = dict(case, figure=figure, target=target)
    if values and values.get("ratio", 0) is None:
        print(f"bench: {figure}: no figures", file=sys.stderr)
        values, shown = {}, "failed"
    row["values"] = values
    row["shown"] = shown
    row["met"] = stats.judge(values, target)
    return row


def fmt(r):
    """A ratio as the value columns show it."""
    return "-" if r is None else f"{r:.3f}"


def gbit(rate):
    return f"{rate * 8 / 1e9:.1f} Gbit/s"
