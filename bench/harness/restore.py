# SPDX-License-Identifier: ISC
"""Restores of N rw limits into an empty namespace: iprate-shaper restore
against the same kernel objects made in bulk by tc -batch (for each side
IFB devices with an HTB root, N classes and their FIFOs) plus nft -f (for
each side a table with a policer and a counter object per limit, and its
entries in a queues map, a drops map and a classes set).  The kernel's
tools make the classes on one device a side (up to 40,000: a device holds
at most 40,958), and spread evenly over as many devices a side as the
shaper's shards (one for each limit of the build's shard size, one by
default, fourteen at most).

A mixed count has every other limit an IPv6 /64 in place of an IPv4 host;
the tools' peer holds those in maps of IPv6 keys beside the IPv4 ones,
into classes of the same devices."""
import ipaddress
import os
import subprocess
import sys
import time

from . import proc, stats
from .cases import RESTORE_TARGET_COUNTS, TARGET_AGAINST_TOOLS, TARGET_RESTORE_ONE_DEVICE
from .proc import must

NS = f"iprate-bench-restore-{os.getpid()}"


def address(i):
    return f"10.{i // 62500}.{i // 250 % 250}.{i % 250}"


def minor(i):
    # The kernel numbers at most 32,768 qdiscs by itself: each FIFO gets the
    # handle its class's minor names, as the shaper's do, past the shaper's
    # own majors.
    return i + 1 if i + 1 < 0x1a70 else i + 17


def block6(i):
    """The I-th limit's /64 of a mixed count, in 2001:db8::/32."""
    return f"2001:db8:{i >> 16:x}:{i & 0xffff:x}::"


def is_v6(i, mixed):
    return mixed and i % 2 == 1


def write_limits(path, n, mixed=False):
    with open(path, "w", encoding="ascii") as f:
        for i in range(n):
            block = f"{block6(i)}/64" if is_v6(i, mixed) else f"{address(i)}/32"
            f.write(f"-i {block} -p 6/{1000 + i % 50000} -t rw -b {1000 + i}\n")


def write_peer(work, suffix, n, majors, mixed=False):
    """tcSUFFIX and nftSUFFIX: the objects on a device a side for each of
    MAJORS, each device's HTB with that major, as the shaper's shards
    have; for a MIXED count, the IPv6 limits' keys in maps of their own,
    named as the shaper names them (the block's 32 hex digits)."""
    devices = len(majors)
    per = -(-n // devices)

    def classid(i):
        return f"{majors[i // per]}:{minor(i % per):x}"

    with open(os.path.join(work, "tc" + suffix), "w", encoding="ascii") as f:
        for side in ("r", "w"):
            for d in range(devices):
                dev = f"bench-{side}{d or ''}"
                f.write(f"qdisc add dev {dev} root handle {majors[d]}: htb r2q 1\n")
                for i in range(d * per, min(n, (d + 1) * per)):
                    f.write(f"class add dev {dev} parent {majors[d]}: classid {classid(i)} "
                            f"htb rate {8 * (1000 + i)}bit quantum 1514\n")
                    f.write(f"qdisc add dev {dev} parent {classid(i)} handle {minor(i % per):x}: "
                            f"pfifo_head_drop limit 44\n")
    def name(side, i):
        if is_v6(i, mixed):
            return f"{side}-{ipaddress.ip_address(block6(i)).exploded.replace(':', '')}/64-{i}"
        return f"{side}-{address(i)}-{i}"

    def key(i):
        return f"{block6(i) if is_v6(i, mixed) else address(i)} . 6 . {1000 + i % 50000}"

    families = (("", "ipv4_addr", False), ("6", "ipv6_addr", True))
    with open(os.path.join(work, "nft" + suffix), "w", encoding="ascii") as f:
        for side in ("r", "w"):
            f.write(f"table netdev bench-{side} {{\n")
            for i in range(n):
                f.write(f"limit {name(side, i)} {{ rate over {1000 + i} bytes/second }}\n")
                f.write(f"counter {name(side, i)} {{ }}\n")
            for tag, addr_type, v6 in families:
                held = [i for i in range(n) if is_v6(i, mixed) == v6]
                if not held:
                    continue
                f.write(f"map queues{tag} {{ type {addr_type} . inet_proto . inet_service : "
                        "classid; elements = { ")
                f.write(", ".join(f"{key(i)} : {classid(i)}" for i in held))
                f.write(f" }} }}\nmap drops{tag} {{ type {addr_type} . inet_proto . "
                        "inet_service : counter; elements = { ")
                f.write(", ".join(f'{key(i)} : "{name(side, i)}"' for i in held))
                f.write(" } }\n")
            f.write("set classes { type classid; elements = { ")
            f.write(", ".join(classid(i) for i in range(n)))
            f.write(" } }\n}\n")


def run_in_ns(*cmd, **kw):
    """Runs CMD in the restores' namespace; it must succeed."""
    return must(None, proc.in_ns(NS, *cmd), **kw)


def probe():
    """Microseconds tc takes to add 50 classes to an HTB of a namespace of
    its own, the least of three.  Binding a class's filter block walks
    every block bound in the kernel, a namespace's that is still going
    down included, so the figure stays high until the last of them is
    gone."""
    least = None
    p = NS + "-probe"
    batch = "".join(f"class add dev bench-probe parent 1: classid 1:{c} htb rate 1mbit\n"
                    for c in range(1, 51))
    for _ in range(3):
        must(None, ["ip", "netns", "add", p])
        must(None, ["ip", "-n", p, "link", "add", "bench-probe", "type", "ifb"])
        must(None, proc.in_ns(p, "tc", "qdisc", "add", "dev", "bench-probe", "root",
                              "handle", "1:", "htb"))
        start = time.monotonic()
        must(None, proc.in_ns(p, "tc", "-batch", "-"), input=batch, text=True)
        took = (time.monotonic() - start) * 1e6
        must(None, ["ip", "netns", "del", p])
        least = took if least is None else min(least, took)
    return least


def busy_share(seconds=1.0):
    def sample():
        with open("/proc/stat", encoding="ascii") as f:
            v = [int(x) for x in f.readline().split()[1:8]]
        busy = v[0] + v[1] + v[2] + v[5] + v[6]
        return busy, busy + v[3] + v[4]

    b0, a0 = sample()
    time.sleep(seconds)
    b1, a1 = sample()
    return (b1 - b0) / max(1, a1 - a0)


class Restores:
    def __init__(self, work, admin):
        self.work = work
        self.admin = admin
        self.calm = probe()
        # How many limits the namespace holds from the shaper's last
        # restore, for the rows measured among them; None when it holds
        # something else.
        self.holding = None

    def settle(self):
        """Waits, fifteen minutes at most, until the machine is idle for a
        second and the probe is back within half again of what it was at
        the start.  The kernel takes a namespace down after ip netns del
        returns, and the CPU alone does not tell when it is done.  It says
        on stderr what it waits for, once a minute; one that runs out takes
        the probe it ends at as the calm one, so that the next does not
        wait fifteen minutes again for a machine that stays as it is."""
        busy, took = 0.0, None
        for waited in range(900):
            if waited % 60 == 5:
                shown = "-" if took is None else f"{took:.0f} us"
                print(f"bench: waited {waited} s for the kernel: the CPUs {100 * busy:.0f}% "
                      f"busy (under 10% wanted), the probe {shown} "
                      f"(under {self.calm * 1.5 + 2000:.0f} us wanted)", file=sys.stderr)
            busy = busy_share()
            if busy > 0.1:
                continue
            took = probe()
            if took <= self.calm * 1.5 + 2000:
                if waited >= 5:
                    print(f"bench: the kernel settled in {waited} s", file=sys.stderr)
                return
        self.calm = probe() if took is None else took
        print(f"bench: the kernel was still busy after fifteen minutes; going on, with "
              f"{self.calm:.0f} us as the calm probe from here", file=sys.stderr)

    def fresh(self):
        self.holding = None
        if subprocess.run(["ip", "netns", "del", NS], stderr=subprocess.DEVNULL).returncode == 0:
            self.settle()
        must(None, ["ip", "netns", "add", NS])
        must(None, ["ip", "-n", NS, "link", "set", "lo", "up"])

    def peer(self, n, devices, suffix):
        for d in range(devices):
            for side in ("r", "w"):
                run_in_ns("ip", "link", "add", f"bench-{side}{d or ''}", "type", "ifb")
        start = time.monotonic()
        run_in_ns("tc", "-batch", os.path.join(self.work, "tc" + suffix),
                  stderr=subprocess.DEVNULL)
        run_in_ns("nft", "-f", os.path.join(self.work, "nft" + suffix))
        took = time.monotonic() - start
        self.check_peer(n)
        return took

    def check_peer(self, n):
        """tc -batch stops at its first error: every class must be there."""
        devices = run_in_ns("ip", "-br", "link", "show", "type", "ifb", capture_output=True,
                            text=True).stdout.split("\n")
        classes = 0
        for line in devices:
            if line.split():
                out = run_in_ns("tc", "class", "show", "dev", line.split()[0],
                                capture_output=True, text=True).stdout
                classes += sum(1 for ln in out.splitlines() if ln.startswith("class htb"))
        if classes != 2 * n:
            sys.exit(f"bench: tc -batch made {classes} classes of {2 * n}")

    def shaper(self, limits="limits"):
        start = time.monotonic()
        run_in_ns(self.admin, "restore", os.path.join(self.work, limits),
                  stdout=subprocess.DEVNULL)
        return time.monotonic() - start

    def done(self):
        subprocess.run(["ip", "netns", "del", NS], stderr=subprocess.DEVNULL, check=False)


def measure(restores, n, runs, spread, suffix, one_device):
    """RUNS restores of each side, in turns, the shaper last in the last
    run: the shaper's seconds, the spread tools', and (with ONE_DEVICE)
    the tools' on one device a side, each a list."""
    ours, theirs, one = [], [], []
    what = f"restore {n}{', mixed' if suffix else ''}"

    def tools():
        if one_device:
            restores.fresh()
            one.append(restores.peer(n, 1, suffix))
            took(f"tc + nft on 1 device: {one[-1]:.2f} s")
        restores.fresh()
        theirs.append(restores.peer(n, spread, suffix + "-spread"))
        took(f"tc + nft on {spread} device{'s' if spread > 1 else ''}: {theirs[-1]:.2f} s")

    def shaper():
        restores.fresh()
        ours.append(restores.shaper("limits" + suffix))
        took(f"iprate-shaper restore: {ours[-1]:.2f} s")

    def took(done):
        # Each run as it ends: a count of 100,000 takes an hour or more.
        print(f"bench: {what}: {done}", file=sys.stderr)

    for r in range(runs):
        for side in (tools, shaper) if (runs - 1 - r) % 2 == 0 else (shaper, tools):
            side()
    return ours, theirs, one


def restore_rows(bench, case):
    """The two rows of one count: against the spread tools and, up to
    40,000, against one device a side; the median of the case's runs.  A
    restore into a namespace made just after another's removal can cost
    more, so the runs take the two sides in turns, the shaper last in the
    last run, whose limits stay for the rows measured among them.  With
    IPv6 among the case's families, the mixed count's row against the
    spread tools after them, measured first."""
    restores = bench.restores()
    n = case["count"]
    layout = bench.shaper_layout()
    majors = layout["majors"]
    spread = min(layout["shards"], -(-n // layout["shard_size"]))
    on = f"{spread} devices" if spread > 1 else "1 device, spread"
    target = TARGET_AGAINST_TOOLS if n in RESTORE_TARGET_COUNTS else None
    rows = []
    mixed = None
    if 6 in case.get("families", ()):
        write_limits(os.path.join(restores.work, "limits-mixed"), n, mixed=True)
        write_peer(restores.work, "-mixed-spread", n, majors[:spread], mixed=True)
        ours, theirs, _ = measure(restores, n, case["runs"], spread, "-mixed", False)
        a, b = stats.median(ours), stats.median(theirs)
        mixed = {"group": "restore", "count": n, "devices": spread, "peer": "mixed",
                 "target": target,
                 "figure": f"restore {n} rw limits, half IPv6 / tc + nft on {on}",
                 "values": {"ratio": stats.ratio(a, b), "shaper_s": a, "tools_s": b}}
    write_limits(os.path.join(restores.work, "limits"), n)
    if n <= 40000:
        write_peer(restores.work, "", n, majors[:1])
    write_peer(restores.work, "-spread", n, majors[:spread])
    ours, theirs, one = measure(restores, n, case["runs"], spread, "", n <= 40000)
    restores.holding = n
    a, b, c = stats.median(ours), stats.median(theirs), stats.median(one)
    rows.append({"group": "restore", "count": n, "devices": spread, "peer": "spread",
                 "target": target,
                 "figure": f"restore {n} rw limits / tc + nft on {on}",
                 "values": {"ratio": stats.ratio(a, b), "shaper_s": a, "tools_s": b}})
    if mixed:
        rows.append(mixed)
    if c is not None:
        target = TARGET_RESTORE_ONE_DEVICE if n == 20000 else None
        rows.append({"group": "restore", "count": n, "devices": 1, "peer": "one",
                     "target": target,
                     "figure": f"restore {n} rw limits / tc + nft on 1 device",
                     "values": {"ratio": stats.ratio(a, c), "shaper_s": a, "tools_s": c}})
    for row in rows:
        row["met"] = stats.judge(row["values"], row["target"])
    return rows
