# SPDX-License-Identifier: ISC
"""What the shaper's admin command and the tool cost among many limits, and
what a reload costs and does to the traffic it leaves alone; each against
the kernel's own tools doing the same, or the same among one limit.

Among the restore rows' largest count of limits (BIG), which the restore
group's last restore leaves in place (made here when it does not):
  list -s      iprate-shaper list -s of them, against tc -s class show of
               every device that holds their classes plus nft list map of
               the maps they use; the median of five (three from 40,000
               on).  Target: at most 1.2.
  set, delete  one run of the tool setting, then deleting, another limit
               among them, against the same with one limit: callgrind's
               instruction count (target at most 2) and the median wall
               time of eleven.
  unlimited TCP
               iperf3 (tests/transfer.py) between the namespace that holds
               them and a bare one over a veth link, which no limit
               matches, writes and reads, 3 s each, against the same
               between two namespaces with no limit; nine rounds in turn,
               the median (a 3 s transfer's rate varies by a third from one
               to the next).  Target: at least 0.9.
Then, each in a namespace made for it:
  monitor      iprate-shaper monitor left running among them for SECONDS
               (30) after its first pass, none of them busy: the CPU time
               it and the kernel on its behalf took (/proc/PID/stat), over
               the seconds.  Target: at most 0.05 of a core.
  sets         SETS (10,000) write limits of the restore rows' keys set
               into an empty namespace by one run of the tool each, two
               runs at a time (xargs -P2), against a tc class add run and
               an nft add element run per limit, two at a time, making the
               same classes and queues map entries in an HTB root and a map
               made beforehand; one run each.  Target: at most 1.2.
  reload       restore --flush of a second file over 10,000 installed
               limits (the largest of --counts, up to 10,000; the restore
               rows' shape, in the documentation blocks, plus the 1 MiB/s
               write limit of the download below): in the second, 1 in 100
               have another rate, as many are new and as many are gone.  Against iprate-shaper flush then restore of the
               same file, from the same starting state, made again in a
               fresh namespace before each timed run; the median of three
               each.  Target: at most 0.1.  After each run, save must list
               exactly the second file's limits.
  reload under a download
               on the four hosts, the 10,000 installed on A, one of them a
               write limit of 1 MiB/s for C; curl on C downloads from A
               (tests/download.py, a BBR sender), and two seconds after its
               first byte the reload runs on A.  Goodput is what curl's
               socket received over the reload's seconds (ss in C, before
               and after), over the limit: about 0.955 is ideal, the limit
               counting whole frames; target 0.93-1.  Resent is A's TCP
               segments resent over those sent (nstat), from the reload's
               start to the download's end, which runs on at least three
               seconds past the reload's; target at most 0.5%.  The same
               with flush and restore in the reload's place, for reference:
               what a reload did before it kept the classes."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from transfer import tcp_counters  # tests/transfer.py

from . import stats
from .cases import (CHANGE_RUNS, MIB, RELOAD_RUNS, TARGET_AMONG_MANY, TARGET_UNDER_RELOAD,
                    TARGET_UNLIMITED, TCP_ROUNDS)
from .restore import NS, address, minor, write_limits
from .proc import in_ns, must, output
from .run import change_costs, fmt, gbit, made, unlimited_rounds

def rows(bench, case):
    for need in ("valgrind", "iperf3"):
        if shutil.which(need) is None:
            sys.exit(f"bench: admin: {need} is missing")
    work = os.path.join(bench.scratch, "admin")
    os.makedirs(work, exist_ok=True)
    part = {"list": list_rows, "changes": change_rows, "monitor": monitor_rows,
            "sets": sets_rows, "reload": reload_rows}[case["part"]]
    return part(bench, case, work)


# Running things.

def seconds(bench, *cmds, stdin=None):
    """The wall time of CMDS run one after another, each of which must
    succeed; their output is dropped."""
    start = time.perf_counter()
    for cmd in cmds:
        must(bench.env, cmd, stdout=subprocess.DEVNULL, stdin=stdin)
    return time.perf_counter() - start


def among(bench, big):
    """The restore namespace holding BIG limits, restored here when the
    restore group did not leave them, so that this group also runs
    alone."""
    restores = bench.restores()
    if restores.holding != big:
        print(f"bench: admin: restoring {big} limits to run among", file=sys.stderr)
        restores.fresh()
        write_limits(os.path.join(restores.work, "limits"), big)
        restores.shaper()
        restores.holding = big
    return restores


# list -s among them.

def list_rows(bench, case, _work):
    among(bench, case["count"])
    maps = set()
    for line in output(bench.env, in_ns(NS, "nft", "list", "maps", "netdev")).splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "map" and re.match(r"(queues|drops)", words[1]):
            maps.add(words[1])
    devices = [line.split()[0] for line in
               output(bench.env, in_ns(NS, "ip", "-br", "link", "show", "type", "ifb")).splitlines()
               if line.strip()]
    peer = [in_ns(NS, "tc", "-s", "class", "show", "dev", dev) for dev in devices]
    peer += [in_ns(NS, "nft", "list", "map", "netdev", table, m)
             for table in ("iprate-read", "iprate-write") for m in sorted(maps)]
    ours, theirs = [], []
    for _ in range(case["runs"]):
        ours.append(seconds(bench, in_ns(NS, bench.admin, "list", "-s")))
        theirs.append(seconds(bench, *peer))
    a, b = stats.median(ours), stats.median(theirs)
    r = stats.ratio(a, b)
    return [made(case, case["figure"], case["target"],
                 {"ratio": r, "shaper_s": a, "tools_s": b},
                 f"{fmt(r)} ({a:.4f} s; tc + nft {b:.4f} s)")]


# The monitor among them.

def cpu_seconds(pid):
    """User and system time of PID so far, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def monitor_rows(bench, case, _work):
    among(bench, case["count"])
    # ip netns exec runs the monitor in its own process: its pid is ours.
    monitor = subprocess.Popen(["nsenter", f"--net=/run/netns/{NS}", bench.admin, "monitor"],
                               env=bench.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    try:
        # The first pass comes two seconds in; the refresh at the start too.
        time.sleep(5)
        first, start = cpu_seconds(monitor.pid), time.monotonic()
        time.sleep(case["seconds"])
        used, spent = cpu_seconds(monitor.pid) - first, time.monotonic() - start
    finally:
        monitor.send_signal(signal.SIGTERM)
        _, err = monitor.communicate(timeout=60)
    if monitor.returncode != 0 or err:
        sys.exit(f"bench: the monitor ended {monitor.returncode}: {err}")
    r = used / spent
    return [made(case, case["figure"], case["target"],
                 {"ratio": r, "cpu_s": used, "seconds": spent},
                 f"{fmt(r)} ({used:.2f} s of {spent:.1f} s)")]


# One set and one delete, and unlimited TCP, among them.

def tool(bench, *args):
    return in_ns(NS, "env", f"LD_PRELOAD={bench.lib}", bench.tool, *args)


def link_to(shell, ns, peer):
    """A bare namespace PEER, linked to NS by a veth pair."""
    shell.run(f"""ns_add {peer}
ip -n {ns} link add veth0 type veth peer name veth0 netns {peer}
ip -n {ns} addr add 198.51.100.1/24 dev veth0
ip -n {peer} addr add 198.51.100.2/24 dev veth0
ip -n {ns} link set veth0 up
ip -n {peer} link set veth0 up""")


def unlimited(bench):
    """Bytes/s of unlimited TCP writes (w) and reads (r) from the restore
    namespace to a bare peer, and (none) between two namespaces with no
    limit: the lists of each, None for one where a transfer failed."""
    none = NS + "-none"
    shell = bench.shell()
    try:
        link_to(shell, NS, NS + "-peer")
        # A hook that names the interfaces takes the new link at a refresh.
        must(bench.env, in_ns(NS, bench.admin, "refresh"), stdout=subprocess.DEVNULL)
        shell.run(f"ns_add {none}")
        link_to(shell, none, none + "-peer")
        runs = unlimited_rounds({"limited": (shell, f"{NS} {NS}-peer 198.51.100.2"),
                                 "none": (shell, f"{none} {none}-peer 198.51.100.2")},
                                TCP_ROUNDS, "admin")
    finally:
        try:
            shell.run("hosts_down", check=False)
        except SystemExit:
            pass
        shell.close()
    return runs


def change_rows(bench, case, _work):
    big = case["count"]
    restores = among(bench, big)
    count_many, took_many = change_costs(bench, NS, CHANGE_RUNS)
    runs = unlimited(bench)
    restores.fresh()
    must(bench.env, tool(bench, "-i", "10.0.0.0/24", "-p", "tcp/80", "-t", "rw", "-b", "1k"))
    count_one, took_one = change_costs(bench, NS, CHANGE_RUNS)

    out = []
    target = TARGET_UNLIMITED
    for d, name in (("w", "writes"), ("r", "reads")):
        a, b = stats.median(runs["limited", d] or []), stats.median(runs["none", d] or [])
        r = stats.ratio(a, b)
        out.append(made(case, f"unlimited TCP {name}, {big} / none", target,
                        {"ratio": r, "limited": a, "none": b},
                        f"{fmt(r)} ({gbit(b or 0)} -> {gbit(a or 0)})"))
    for op in ("set", "delete"):
        a, b = count_many[op], count_one[op]
        r = stats.ratio(a, b)
        out.append(made(case, f"one {op} among {big} / among 1, instructions",
                        TARGET_AMONG_MANY, {"ratio": r, "among_many": a, "among_1": b},
                        f"{fmt(r)} ({b} -> {a})"))
    for op in ("set", "delete"):
        a, b = took_many[op], took_one[op]
        r = stats.ratio(a, b)
        out.append(made(case, f"  one {op}, wall time", None,
                        {"ratio": r, "among_many_s": a, "among_1_s": b},
                        f"{fmt(r)} ({b:.4f} s -> {a:.4f} s)"))
    return out


# Many sets, a run each.

def sets_rows(bench, case, work):
    n = case["sets"]
    restores = bench.restores()

    ours_file, peer_file = os.path.join(work, "sets"), os.path.join(work, "peer-sets")
    with open(ours_file, "w", encoding="ascii") as f:
        for i in range(n):
            f.write(f"-i {address(i)} -p 6/{1000 + i % 50000} -t w -b {1000 + i}\n")
    with open(peer_file, "w", encoding="ascii") as f:
        for i in range(n):
            m = f"{minor(i):x}"
            f.write(f"tc class add dev bench-w parent 1a7e: classid 1a7e:{m} "
                    f"htb rate {8 * (1000 + i)}bit quantum 1514\n")
            f.write(f"nft add element netdev bench-w queues "
                    f"{{ {address(i)} . 6 . {1000 + i % 50000} : 1a7e:{m} }}\n")

    restores.fresh()
    with open(ours_file, encoding="ascii") as src:
        a = seconds(bench, in_ns(NS, "xargs", "-P2", "-L1", "env", f"LD_PRELOAD={bench.lib}",
                                 bench.tool), stdin=src)
    got = len(output(bench.env, in_ns(NS, bench.admin, "list")).splitlines())
    if got != n:
        sys.exit(f"bench: admin: the tool's sets made {got} limits of {n}")

    restores.fresh()
    must(bench.env, in_ns(NS, "ip", "link", "add", "bench-w", "type", "ifb"))
    must(bench.env, in_ns(NS, "tc", "qdisc", "add", "dev", "bench-w", "root", "handle", "1a7e:",
                          "htb", "r2q", "1"))
    must(bench.env, in_ns(NS, "nft", "add", "table", "netdev", "bench-w"))
    must(bench.env, in_ns(NS, "nft", "add", "map", "netdev", "bench-w", "queues",
                          "{ type ipv4_addr . inet_proto . inet_service : classid; }"))
    with open(peer_file, encoding="ascii") as src:
        b = seconds(bench, in_ns(NS, "xargs", "-P2", "-L1", "env"), stdin=src)
    got = len(output(bench.env, in_ns(NS, "tc", "class", "show", "dev", "bench-w")).splitlines())
    if got != n:
        sys.exit(f"bench: admin: the peer's runs made {got} classes of {n}")
    r = stats.ratio(a, b)
    return [made(case, case["figure"], case["target"],
                 {"ratio": r, "shaper_s": a, "tools_s": b},
                 f"{fmt(r)} ({a:.4f} s; tc + nft {b:.4f} s)")]


# The reload, alone and under a download.

def write_reload_files(work, limited, count):
    """first and second: the restore rows' lines, kept to the documentation
    blocks and off the hosts' own addresses the download uses, so that none
    of them holds it; the COUNTth is the download's own limit, in both.  The
    second changes 1 in 100 of the rates, drops 1 in 100 and adds as many."""
    hosts = [f"{block}.{h}" for block in ("192.0.2", "198.51.100", "203.0.113")
             for h in range(10, 250)]

    def line(i, rate):
        return f"-i {hosts[i % len(hosts)]}/32 -p 6/{1000 + i // len(hosts)} -t rw -b {rate}\n"

    n = count - 1
    own = f"-i {limited}/32 -t w -b {MIB}\n"
    with open(os.path.join(work, "first"), "w", encoding="ascii") as f:
        f.writelines(line(i, 1000 + i) for i in range(n))
        f.write(own)
    with open(os.path.join(work, "second"), "w", encoding="ascii") as f:
        for i in range(n):
            if i % 100 == 50:
                continue
            f.write(line(i, 1000 + i + (1 << 20 if i % 100 == 25 else 0)))
        f.writelines(line(i, 1000 + i) for i in range(n, n + count // 100))
        f.write(own)


def limit_lines(text):
    return sorted(line for line in text.splitlines() if line and not line.startswith("#"))


def saved_second(bench, ns, work):
    """Whether save lists exactly the second file's limits."""
    done = subprocess.run(in_ns(ns, bench.admin, "save"), capture_output=True, text=True,
                          env=bench.env, check=False)
    with open(os.path.join(work, "second"), encoding="ascii") as f:
        return done.returncode == 0 and limit_lines(done.stdout) == limit_lines(f.read())


def reload_ops(bench, ns, work):
    """The second file in place of the first: by the reload, and the old
    way."""
    second = os.path.join(work, "second")
    return {"reload": [in_ns(ns, bench.admin, "restore", "--flush", second)],
            "flush_restore": [in_ns(ns, bench.admin, "flush"),
                              in_ns(ns, bench.admin, "restore", second)]}


def reload_rows(bench, case, work):
    shell = bench.shell()
    try:
        limited = shell.run('echo "$ADDR_C"')
    finally:
        shell.close()
    write_reload_files(work, limited, case.get("count", 10000))
    first = os.path.join(work, "first")
    restores = bench.restores()
    ops = reload_ops(bench, NS, work)
    took = {"reload": [], "flush_restore": []}
    wrong = 0
    try:
        for _ in range(RELOAD_RUNS):
            for way in ("reload", "flush_restore"):
                restores.fresh()
                must(bench.env, in_ns(NS, bench.admin, "restore", first), stdout=subprocess.DEVNULL)
                took[way].append(seconds(bench, *ops[way]))
                wrong += not saved_second(bench, NS, work)
    finally:
        restores.done()
    a, b = stats.median(took["reload"]), stats.median(took["flush_restore"])
    if wrong:
        print(f"bench: admin: {wrong} time(s) save did not list the second file's limits",
              file=sys.stderr)
        # No ratio: the row misses its target.
        out = [made(case, case["figure"], case["target"],
                    {"reload_s": a, "flush_restore_s": b, "save_wrong": wrong},
                    "save differs from the file")]
    else:
        r = stats.ratio(a, b)
        out = [made(case, case["figure"], case["target"],
                    {"ratio": r, "reload_s": a, "flush_restore_s": b, "save_wrong": 0},
                    f"{fmt(r)} ({a:.4f} s; flush + restore {b:.4f} s)")]
    print("bench: admin: reload done", file=sys.stderr)

    hosts = bench.hosts()
    hosts.round_trip(0)
    names = dict(zip(("a", "c", "addr_a"),
                     hosts.shell.run('echo "$HOST_A $HOST_C $ADDR_A"').split()))
    under_target = TARGET_UNDER_RELOAD
    try:
        for way, figure, target, expected in (
                ("reload", "reload under a 1 MiB/s curl write, bbr", under_target, a),
                ("flush_restore", "  the same with flush + restore", None, b)):
            got = under(bench, hosts, names, work, way, expected)
            if got is None:
                row = made(case, figure, target, {}, "failed")
            else:
                g, r, s, secs = got["goodput"], got["resent"], got["sent"], got["seconds"]
                pct = 100 * r / s
                row = made(case, figure, target,
                           {"goodput": g, "resent_pct": pct, "resent": r, "sent": s,
                            "seconds": secs},
                           f"{g:.3f} {pct:.2f}% resent ({r}/{s}), {secs:.2f} s")
            out.append(row)
    finally:
        # The shared hosts as other groups expect them: nothing on A.
        subprocess.run(in_ns(names["a"], bench.admin, "flush"), env=bench.env,
                       stdout=subprocess.DEVNULL, check=False)
    print("bench: admin: reload under a download done", file=sys.stderr)
    return out


def received(bench, client):
    """The time now and the bytes curl's socket on CLIENT has received."""
    out = subprocess.run(in_ns(client, "ss", "-HtinO", "state", "established",
                               "( dport = :8080 )"), capture_output=True, text=True,
                         env=bench.env, check=False).stdout
    now = time.perf_counter()
    m = re.search(r"bytes_received:(\d+)", out)
    return now, int(m.group(1)) if m else 0


def under(bench, hosts, names, work, way, expected):
    """One download from A to C through the 1 MiB/s limit, with the reload
    (or flush and restore), expected to take about EXPECTED seconds, run on
    A two seconds after its first byte: goodput, resent, sent and the op's
    seconds; None, with the reason on standard error, when it failed."""
    a, c = names["a"], names["c"]
    # Room for the lead, twice the op's usual time, and the tail.
    secs = int(2 + 2 * expected + 8)
    for cmd in (in_ns(a, bench.admin, "flush"),
                in_ns(a, bench.admin, "restore", os.path.join(work, "first"))):
        if subprocess.run(cmd, env=bench.env, stdout=subprocess.DEVNULL,
                          check=False).returncode != 0:
            print(f"bench: admin: `{' '.join(cmd)}` failed", file=sys.stderr)
            return None
    err_path = os.path.join(work, "download-err")
    with open(err_path, "w", encoding="utf-8") as err:
        download = subprocess.Popen(
            [sys.executable, os.path.join(bench.root, "tests", "download.py"),
             "--client", c, "--server", a, "--addr", names["addr_a"], "--port", "8080",
             "--file", hosts.payload, "--size", str(1 << 40), "--time", str(secs),
             "--congestion", "bbr"],
            stdout=subprocess.DEVNULL, stderr=err, env=bench.env, start_new_session=True)

    def failed(why=None):
        if why:
            print(f"bench: admin: {why}", file=sys.stderr)
        with open(err_path, encoding="utf-8") as f:
            sys.stderr.write(f.read())

    try:
        # The lead counts from the first byte, as download.py's goodput does.
        while received(bench, c)[1] == 0:
            if download.poll() is not None:
                failed("the download ended before its first byte")
                return None
            time.sleep(0.02)
        time.sleep(2)
        r0, s0 = tcp_counters(a)
        t0, b0 = received(bench, c)
        for cmd in reload_ops(bench, a, work)[way]:
            if subprocess.run(cmd, env=bench.env, stdout=subprocess.DEVNULL,
                              check=False).returncode != 0:
                print(f"bench: admin: {way} failed under the download", file=sys.stderr)
                download.wait()
                return None
        t1, b1 = received(bench, c)
        if download.wait() != 0:
            failed()
            return None
        ended = time.perf_counter()
        r1, s1 = tcp_counters(a)
    finally:
        if download.poll() is None:
            os.killpg(download.pid, signal.SIGKILL)
            download.wait()
    if ended - t1 < 3:
        print(f"bench: admin: the download ended {ended - t1:.1f} s after {way}",
              file=sys.stderr)
        return None
    if not saved_second(bench, a, work):
        print(f"bench: admin: after {way}, save did not list the second file's limits",
              file=sys.stderr)
        return None
    if s1 <= s0:
        print("bench: admin: A sent no TCP segment during the download", file=sys.stderr)
        return None
    return {"goodput": (b1 - b0) / (t1 - t0) / MIB, "resent": r1 - r0, "sent": s1 - s0,
            "seconds": t1 - t0}
