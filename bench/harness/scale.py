# SPDX-License-Identifier: ISC
"""The shaper among 10,000 limits that the measured traffic does not match,
each -t rw: 4,000 hosts (/32) and 4,000 /24 blocks in 10.0.0.0/8, 2,000
/16 blocks in 240.0.0.0/4; half any protocol, half TCP with a port.

Three sets of the four hosts side by side: none with no limits, shaper
with the 10,000 under the shaper, rules with the same limits as plain
nftables rules, one per limit and direction.  Rows:
  - iperf3 local writes and reads at 1 MiB/s with a matching limit set
    among the 10,000, as in the iperf group, with its targets;
  - unlimited TCP throughput, writes and reads, 10,000 / none (target
    >= 0.90) and rules / none (a reference): five rounds of 3 s transfers
    through the three sets in turn, the median of each;
  - one set and one delete of another key, 10,000 / none: callgrind's
    instruction count (target <= 2) and the median wall time of 21 runs;
  - installing the 10,000, one run of the tool each, two at a time
    (xargs -P2), against the same runs of the bare tool, which fail at
    once with ENOTTY: the floor of starting a process (target <= 1.5).
    The two go in turns, 500 runs at a time, so that drift in the
    machine's speed falls on both alike; the simulator's runs beside
    them, and one nft -f of the rules, for reference.

With IPv6 among the case's families a fourth set, mixed, holds as many
limits by one restore, every other one IPv6 (hosts, /64 and /48 blocks in
2001:db8:8000::/33, where no host's address is), and the rows gain
unlimited TCP over IPv6, writes and reads, mixed / none (target >= 0.90),
in the same rounds as the others.  The case's count (--limits) stands
for the 10,000 throughout."""
import os
import shutil
import subprocess
import sys
import time

from . import layouts, stats, transfers
from .cases import (IPERF_ROLES, MIB, SCALE_COUNT, TARGET_AMONG_MANY, TARGET_INSTALL, TARGET_UNLIMITED,
                    micro_target)
from .proc import in_ns, must
from .run import change_costs, fmt, gbit, made, unlimited_rounds

COUNT = SCALE_COUNT
PART = 500
LAYOUTS = ("none", "shaper", "rules")
MIXED = "mixed"
TIMED_RUNS = 21
ROUNDS = 5


def limit_net(i):
    if i < 4000:
        return f"10.0.{i // 250}.{i % 250 + 1}/32"
    if i < 8000:
        return f"10.{16 + (i - 4000) // 256}.{(i - 4000) % 256}.0/24"
    return f"{240 + (i - 8000) // 256}.{(i - 8000) % 256}.0.0/16"


def key_lines(n=COUNT):
    """The tool's arguments for each limit, a line each."""
    lines = []
    for i in range(n):
        net, rate = limit_net(i), 65536 + i
        if i % 2:
            lines.append(f"-i {net} -p tcp/{1024 + i} -t rw -b {rate}\n")
        else:
            lines.append(f"-i {net} -p 0 -t rw -b {rate}\n")
    return lines


def limit_net6(i, n):
    """The I-th IPv6 limit's block of N: as IPv4's, two fifths hosts, two
    fifths /64s and the rest /48s."""
    if i < 2 * n // 5:
        return f"2001:db8:8000::{i:x}/128"
    if i < 4 * n // 5:
        return f"2001:db8:{0x9000 + (i >> 16):x}:{i & 0xffff:x}::/64"
    return f"2001:db8:{0xa000 + i - 4 * n // 5:x}::/48"


def mixed_lines(n):
    """N limits' restore lines, every other one IPv6."""
    lines = key_lines(n)
    for i in range(1, n, 2):
        net, rate = limit_net6(i, n), 65536 + i
        port = f"tcp/{1024 + i}" if i % 4 == 1 else "0"
        lines[i] = f"-i {net} -p {port} -t rw -b {rate}\n"
    return lines


def rules_text(n=COUNT):
    """The same limits as nftables rules, one per limit and direction, the
    address first, where traffic that matches no limit leaves each rule."""
    rules = []
    for i in range(n):
        match = f"tcp dport {1024 + i} " if i % 2 else ""
        rules.append(f"{limit_net(i)} {match}limit rate over {65536 + i} bytes/second drop")
    out = ["table ip rules {\n"]
    for chain, field in (("input", "saddr"), ("output", "daddr")):
        out.append(f"\tchain {chain} {{\n\t\ttype filter hook {chain} priority 0\n")
        out.extend(f"\t\tip {field} {r}\n" for r in rules)
        out.append("\t}\n")
    out.append("}\n")
    return "".join(out)


class Layouts:
    """The sets of hosts (the three, and MIXED with it), each in a bash of
    its own."""

    def __init__(self, bench, mixed):
        self.shells = {}
        pid = os.getpid()
        self.names = LAYOUTS + ((MIXED,) if mixed else ())
        try:
            for layout in self.names:
                names = {f"HOST_{h}": f"iprate-{h.lower()}-{layout}-{pid}" for h in "ABCD"}
                shell = bench.shell(**names)
                self.shells[layout] = shell
                shell.run("hosts_up")
                shell.run('for ns in "$HOST_A" "$HOST_B" "$HOST_C" "$HOST_D"; do '
                          'ip netns exec "$ns" sysctl -qw net.ipv4.tcp_no_metrics_save=1; done')
        except BaseException:
            self.close()
            raise
        self.host_a = {k: f"iprate-a-{k}-{pid}" for k in self.names}

    def close(self):
        for shell in self.shells.values():
            try:
                shell.run("hosts_down", check=False)
            except SystemExit:
                pass
            shell.close()


def install(bench, hosts, n):
    """Seconds for the N under the shaper, the bare tool and the
    simulator, 500 runs of each in turn."""
    floor = f"iprate-floor-{os.getpid()}"
    hosts.shells["shaper"].run(f"ns_add {floor}")
    a = hosts.host_a["shaper"]
    took = {"floor": 0.0, "shaper": 0.0, "simulator": 0.0}
    lines = key_lines(n)
    for first in range(0, len(lines), PART):
        part = os.path.join(bench.scratch, "part")
        with open(part, "w", encoding="ascii") as f:
            f.writelines(lines[first:first + PART])
        for who in ("floor", "shaper", "simulator"):
            with open(part, encoding="ascii") as src:
                start = time.perf_counter()
                if who == "floor":
                    # Each run fails at once with ENOTTY: no shaper behind it.
                    subprocess.run(in_ns(floor, "xargs", "-P2", "-L1", bench.tool),
                                   stdin=src, stderr=subprocess.DEVNULL,
                                   env=bench.env, check=False)
                elif who == "shaper":
                    must(bench.env, in_ns(a, "xargs", "-P2", "-L1", "env",
                                          f"LD_PRELOAD={bench.lib}", bench.tool),
                         "scale: installing the limits", stdin=src)
                else:
                    must(bench.env, in_ns(floor, "env", "IPRATE_SIM_STATE=",
                                          f"LD_PRELOAD={bench.sim}", "xargs", "-P2", "-L1",
                                          bench.tool),
                         "scale: the simulator's runs", stdin=src)
                took[who] += time.perf_counter() - start
    os.unlink(part)
    ruleset = subprocess.run(in_ns(a, "nft", "list", "ruleset"),
                             capture_output=True, text=True, check=True).stdout
    limits = sum(1 for line in ruleset.splitlines() if line.startswith("\tlimit "))
    if limits != 2 * n:
        sys.exit(f"bench: scale: {limits} limit objects after installing {n} rw limits, "
                 f"not {2 * n}")
    return took


def install_mixed(bench, hosts, n):
    """The mixed set's N limits, by one restore."""
    path = os.path.join(bench.scratch, "mixed")
    with open(path, "w", encoding="ascii") as f:
        f.writelines(mixed_lines(n))
    must(bench.env, in_ns(hosts.host_a[MIXED], bench.admin, "restore", path),
         "scale: restoring the mixed limits", stdout=subprocess.DEVNULL)
    os.unlink(path)


def load_rules(bench, hosts, n):
    path = os.path.join(bench.scratch, "rules.nft")
    with open(path, "w", encoding="ascii") as f:
        f.write(rules_text(n))
    start = time.perf_counter()
    must(bench.env, in_ns(hosts.host_a["rules"], "nft", "-f", path),
         "scale: nft -f of the rules")
    return time.perf_counter() - start


def held(shell, case, name, rate):
    """One iperf3 transfer (BBR) through a limit set among the case's
    count, as the iperf group's case NAME, its whole run counted; its
    row."""
    row = dict(case, figure=f"among {case['count']:,}: iperf3 {name}, 1 MiB/s, bbr",
               target=micro_target(rate), rate=rate)
    direction, addr = IPERF_ROLES[name][:2]
    shell.run(layouts.limit("shaper", direction, addr, rate))
    status, out = transfers.transfer(shell, name, case["seconds"])
    shell.run(layouts.unlimit("shaper", direction, addr))
    return transfers.judged(row, out, rate) if status == 0 else transfers.failed(row)


def rows(bench, case):
    for need in ("valgrind", "iperf3"):
        if shutil.which(need) is None:
            sys.exit(f"bench: scale: {need} is missing")
    if not os.path.exists(bench.sim):
        sys.exit(f"bench: scale: no {bench.sim} (cmake --build build --target iprate-sim)")
    bench.hosts_down()
    out = []
    n, v6 = case["count"], 6 in case["families"]
    many = f"{n:,}"
    hosts = Layouts(bench, v6)
    try:
        print(f"bench: scale: installing {many} limits, against the bare tool", file=sys.stderr)
        took = install(bench, hosts, n)
        rules_s = load_rules(bench, hosts, n)
        if v6:
            install_mixed(bench, hosts, n)
        print(f"bench: scale: one set and one delete, with none and with {many}",
              file=sys.stderr)
        count, ms = {}, {}
        for layout in ("none", "shaper"):
            count[layout], took_s = change_costs(bench, hosts.host_a[layout], TIMED_RUNS)
            ms[layout] = {op: 1000 * v for op, v in took_s.items()}
        for name in ("local writes", "local reads"):
            out.append(held(hosts.shells["shaper"], case, name, MIB))
        print("bench: scale: unlimited throughput, the layouts in turn", file=sys.stderr)
        paths = {layout: (hosts.shells[layout], '"$HOST_A" "$HOST_B" "$ADDR_B"')
                 for layout in LAYOUTS}
        if v6:
            for layout in ("none", MIXED):
                paths[layout + "6"] = (hosts.shells[layout], '"$HOST_A" "$HOST_B" "$ADDR6_B"')
        runs = unlimited_rounds(paths, ROUNDS, "scale")
    finally:
        hosts.close()

    for d, name in (("w", "writes"), ("r", "reads")):
        none, shaper, rules = (stats.median(runs[layout, d] or []) for layout in LAYOUTS)
        r = stats.ratio(shaper, none)
        out.append(made(case, f"scale: unlimited TCP {name}, {many} / none",
                        TARGET_UNLIMITED, {"ratio": r, "none": none, "shaper": shaper},
                        f"{fmt(r)} ({gbit(none or 0)} -> {gbit(shaper or 0)})"))
        r = stats.ratio(rules, none)
        out.append(made(case, f"  the same as {2 * n:,} nftables rules / none", None,
                        {"ratio": r, "rules": rules}, f"{fmt(r)} ({gbit(rules or 0)})"))
        if v6:
            none, mixed = (stats.median(runs[layout, d] or []) for layout in ("none6", "mixed6"))
            r = stats.ratio(mixed, none)
            out.append(made(case, f"scale: unlimited TCP {name} over IPv6, {many} half IPv6 "
                            "/ none", TARGET_UNLIMITED,
                            {"ratio": r, "none": none, "shaper": mixed},
                            f"{fmt(r)} ({gbit(none or 0)} -> {gbit(mixed or 0)})"))
    for op in ("set", "delete"):
        a, b = count["none"][op], count["shaper"][op]
        r = stats.ratio(b, a)
        out.append(made(case, f"scale: one {op}, instructions, {many} / none",
                        TARGET_AMONG_MANY, {"ratio": r, "none": a, "shaper": b},
                        f"{fmt(r)} ({a} -> {b})"))
        a, b = ms["none"][op], ms["shaper"][op]
        r = stats.ratio(b, a)
        out.append(made(case, f"scale: one {op}, wall time, {many} / none", None,
                        {"ratio": r, "none_ms": a, "shaper_ms": b},
                        f"{fmt(r)} ({a:.2f} -> {b:.2f} ms)"))
    r = stats.ratio(took["shaper"], took["floor"])
    out.append(made(case, f"scale: install {many}, xargs -P2, / bare tool", TARGET_INSTALL,
                    {"ratio": r, "floor_s": took["floor"], "shaper_s": took["shaper"]},
                    f"{fmt(r)} ({took['floor']:.1f} -> {took['shaper']:.1f} s)"))
    r = stats.ratio(took["simulator"], took["floor"])
    out.append(made(case, "  the same under the simulator / bare tool", None,
                    {"ratio": r, "simulator_s": took["simulator"]},
                    f"{fmt(r)} ({took['simulator']:.1f} s)"))
    out.append(made(case, f"  the same as {2 * n:,} rules, one nft -f", None,
                    {"seconds": rules_s}, f"{rules_s:.1f} s"))
    return out
