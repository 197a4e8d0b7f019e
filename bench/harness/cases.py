# SPDX-License-Identifier: ISC
"""The cases, as data: what each row measures and the target it is held to.

A download case: curl over HTTP (tests/download.py) through one limit on A,
    reads   the server on C, curl on A, a read limit on A for C
    writes  the server on A, curl on C, a write limit on A for C
A pings C meanwhile, every 0.2 s: the replies are reads, the requests
writes, and the limits have no protocol, so the pings share them with the
download.  rtt_ms is the round trip the delay line adds between A and C
(0: none, a path of microseconds)."""
import os

KIB = 1024
MIB = 1024 * 1024

# The key of the one set and one delete timed among many limits and among
# none: no limit the groups install has it, and no traffic they send
# matches it.
OTHER_KEY = ["-i", "203.0.113.0/24", "-p", "tcp/443", "-t", "rw"]
OTHER_RATE = "1M"

# The address families the transfer groups run their cases over, by
# default: IPv4 alone.  An IPv6 case is its IPv4 twin's, over the hosts'
# IPv6 addresses (tests/netns-hosts.sh), its figure marked ", IPv6" and next
# to its twin's in the table, with the same target but for goodput's least.
FAMILIES = (4,)

# What a full frame carries to the application over IPv6 against IPv4: a
# limit counts whole frames, and an IPv6 header is 20 bytes longer, so a
# TCP segment (timestamps on, 1500-byte MTU) carries 1428 bytes, not 1448.
# The ideal goodput is 0.943 over IPv6 where it is 0.955 over IPv4.
IPV6_PAYLOAD = 1428 / 1448


def over_ipv6(target):
    """TARGET for an IPv6 twin: goodput's least scaled as the ideal is, the
    rest as it is."""
    if not target or not target.get("goodput") or target["goodput"][0] is None:
        return target
    least, most = target["goodput"]
    return dict(target, goodput=[round(least * IPV6_PAYLOAD, 3), most])


def twins(case, families):
    """CASE once for each of FAMILIES, IPv4's first."""
    for family in families:
        if family == 4:
            yield dict(case, family=4)
        elif family == 6:
            twin = dict(case, family=6, figure=case["figure"] + ", IPv6")
            if "target" in case:
                twin["target"] = over_ipv6(case["target"])
            yield twin
        else:
            raise ValueError(f"no address family {family}")


def over(case, text):
    """TEXT, a shell word naming the hosts' addresses ("$ADDR_C"), for the
    case's family: "$ADDR6_C" over IPv6."""
    return text.replace("$ADDR_", "$ADDR6_") if case.get("family") == 6 else text


# The round trips of the paths group, in ms, and its rates and senders.
PATH_RTTS = (2, 20, 100)
PATH_RATES = (64 * KIB, MIB, 16 * MIB)
SENDERS = ("bbr", "cubic")
KINDS = ("reads", "writes")
# A download's window, in seconds, counted from its first byte.
WINDOW = 20


def rate_label(rate):
    if rate >= 1024 * MIB:
        return f"{rate / (1024 * MIB):g} GiB/s"
    if rate >= MIB:
        return f"{rate / MIB:g} MiB/s"
    return f"{rate / KIB:g} KiB/s"


def micro_target(rate):
    """On the microsecond path, from 64 KiB/s up: goodput 0.93-1; at most
    5% resent and pings at most 1 s below 1 MiB/s, 0.5% and 100 ms from
    1 MiB/s up.  Below 64 KiB/s, none: {} (None marks tc's rows, which are
    there for reference)."""
    if rate < 64 * KIB:
        return {}
    if rate < MIB:
        return {"goodput": [0.93, 1.0], "resent_pct": [None, 5], "delay_ms": [None, 1000]}
    return {"goodput": [0.93, 1.0], "resent_pct": [None, 0.5], "delay_ms": [None, 100]}


def window(rate, seconds=WINDOW):
    """A transfer's seconds at RATE: three windows below 64 KiB/s, where
    TCP's first window alone takes about 15 s at 1 KiB/s."""
    return 3 * seconds if rate < 64 * KIB else seconds


# The rates of the microsecond rows.
CLIENT_RATES = (KIB, 64 * KIB, MIB, 16 * MIB)


def curl_case(group, kind, rate, cc, layout, rtt_ms, seconds, target):
    """A curl download's case, its figure named by what it varies: the
    round trip is named when the path has one."""
    path = f", {rtt_ms} ms" if rtt_ms else ""
    return {"group": group, "kind": kind, "rate": rate, "cc": cc, "layout": layout,
            "rtt_ms": rtt_ms, "seconds": seconds,
            "figure": f"curl {kind}, {rate_label(rate)}, {cc}{path}, {layout}",
            "target": target if layout == "shaper" else None}


def clients(rates=CLIENT_RATES, senders=SENDERS, seconds=WINDOW, families=FAMILIES):
    """curl reads and writes on the microsecond path (no delay line), the
    shaper and tc's layout beside it."""
    for rate in rates:
        for kind in KINDS:
            for cc in senders:
                for layout in ("shaper", "tc"):
                    yield from twins(curl_case("clients", kind, rate, cc, layout, 0,
                                               window(rate, seconds), micro_target(rate)),
                                     families)


def path_target(rate, rtt_ms):
    """On a path of 2 ms or more: goodput 0.93-1, at most 0.5% resent, and
    pings at most the round trip plus 1 s at 64 KiB/s, plus 100 ms from
    1 MiB/s up."""
    queue_ms = 1000 if rate < MIB else 100
    return {"goodput": [0.93, 1.0], "resent_pct": [None, 0.5],
            "delay_ms": [None, rtt_ms + queue_ms]}


def paths(rtts=PATH_RTTS, rates=PATH_RATES, senders=SENDERS, seconds=WINDOW):
    """curl reads and writes over paths with a real round trip, the shaper
    and tc's layout beside it."""
    for rtt in rtts:
        for kind in KINDS:
            for rate in rates:
                for cc in senders:
                    for layout in ("shaper", "tc"):
                        yield curl_case("paths", kind, rate, cc, layout, rtt, seconds,
                                        path_target(rate, rtt))


# A download's first seconds through a 1 MiB/s read limit, its bytes every
# 0.1 s, for the picture of how each layout lets a cold start through.
RAMP_LAYOUTS = ("shaper", "tc", "policer")


def ramp(rtt_ms=20, seconds=10):
    for layout in RAMP_LAYOUTS:
        yield {
            "group": "ramp", "kind": "reads", "rate": MIB, "cc": "cubic", "layout": layout,
            "rtt_ms": rtt_ms, "seconds": seconds, "trace": True,
            "figure": f"ramp: curl reads, 1 MiB/s, cubic, {rtt_ms} ms, {layout}",
            "target": None,
        }


# Restores of this many rw limits (harness/restore.py); 40,000 and 100,000
# take most of an hour more.
RESTORE_COUNTS = (1000, 10000, 20000)


def restore(counts=RESTORE_COUNTS, runs=None, families=FAMILIES):
    """Each count's restores, RUNS times each side: three below 40,000 and
    one from there on by default, where one takes most of an hour; with 6
    among FAMILIES, a mixed count's too, half of its limits IPv6."""
    for n in counts:
        yield {"group": "restore", "count": n, "runs": runs or (1 if n >= 40000 else 3),
               "families": tuple(families), "figure": f"restore {n} rw limits"}


# The targets of rows that the groups make beside their cases' own.
# Unlimited TCP beside limits it does not match / beside none:
TARGET_UNLIMITED = {"ratio": [0.9, None]}
# One set or delete among many limits / among one or none, in instructions:
TARGET_AMONG_MANY = {"ratio": [None, 2]}
# The shaper / tc and nft making the same kernel objects:
TARGET_AGAINST_TOOLS = {"ratio": [None, 1.2]}
# A restore's counts held to TARGET_AGAINST_TOOLS, and that of 20,000
# against tc and nft on one device a side:
RESTORE_TARGET_COUNTS = (10000, 20000, 100000)
TARGET_RESTORE_ONE_DEVICE = {"ratio": [None, 0.3]}
# Installing 10,000 a run each / the bare tool's runs:
TARGET_INSTALL = {"ratio": [None, 1.5]}
# A reload of a few changes / flush + restore:
TARGET_RELOAD = {"ratio": [None, 0.1]}
# The monitor's passes over the flow queues, among many limits and none of
# them busy: what top shows for it.
TARGET_MONITOR = {"ratio": [None, 0.05]}
# A download through a limit that a reload keeps:
TARGET_UNDER_RELOAD = {"goodput": [0.93, 1.0], "resent_pct": [None, 0.5]}


# The iperf3 cases: the limit's direction and the address it holds, the
# client, the server and its address, iperf3's direction option, and the
# sender's namespace:interface, whose counters are read.  A sender that a
# read limit on A holds sits two hops away (tests/netns-hosts.sh says
# why): C, for A's own reads and for what A forwards to D.
IPERF_ROLES = {
    "local reads": ("r", "$ADDR_C", "$HOST_A", "$HOST_C", "$ADDR_C", "-R", "$HOST_C:veth0"),
    "local writes": ("w", "$ADDR_B", "$HOST_A", "$HOST_B", "$ADDR_B", "", "$HOST_A:veth0"),
    "forwarded reads": ("r", "$ADDR_C", "$HOST_D", "$HOST_C", "$ADDR_C", "-R", "$HOST_C:veth0"),
    "forwarded writes": ("w", "$ADDR_C", "$HOST_D", "$HOST_C", "$ADDR_C", "", "$HOST_D:veth0"),
    "local writes to C": ("w", "$ADDR_C", "$HOST_A", "$HOST_C", "$ADDR_C", "", "$HOST_A:veth0"),
}
IPERF_CASES = ("local reads", "local writes", "forwarded reads", "forwarded writes")
IPERF_RATES = (64 * 1024, MIB, 16 * MIB)
HIGH_RATES = (256 * MIB, 1024 * MIB)
HELD_LAYOUTS = ("shaper", "tc")


def iperf(rates=IPERF_RATES, seconds=WINDOW, families=FAMILIES):
    """iperf3 at each rate, the four cases, the shaper and tc's layout
    beside it."""
    for rate in rates:
        for name in IPERF_CASES:
            for layout in HELD_LAYOUTS:
                yield from twins(held_case("iperf", name, rate, layout, window(rate, seconds)),
                                 families)


def held_case(group, name, rate, layout, seconds, tries=1):
    return {
        "group": group, "iperf": name, "rate": rate, "layout": layout,
        "seconds": seconds, "tries": tries,
        "figure": f"iperf3 {name}, {rate_label(rate)}, bbr, {layout}",
        "target": micro_target(rate) if layout == "shaper" else None,
    }


# Two transfers' limits, each at 60 MiB/s: about the fastest a class on
# the shards takes.
TWO_RATE = 60 * MIB
TWO_ROUNDS = 3


def high(seconds=WINDOW):
    """Local reads and writes at 256 MiB/s and 1 GiB/s, half the window
    each, the median of three; then the two-shards reference."""
    half = (seconds + 1) // 2
    for rate in HIGH_RATES:
        for name in ("local reads", "local writes"):
            for layout in HELD_LAYOUTS:
                yield held_case("high", name, rate, layout, half, tries=3)
    yield {"group": "high", "shards": True, "seconds": half, "rate": TWO_RATE,
           "figure": f"two transfers at {TWO_RATE // MIB} MiB/s, 2 shards / 1", "target": None}


# Two limits on C's block, the /32 and its /24, one at 1 MiB/s and the
# other at 4 MiB/s.
NESTED_RATE = MIB
ORDERS = ("narrower lower", "broader lower")
BLOCK = "${ADDR_C%.*}.0/24"


def nested_target(order):
    """With the broader limit the lower, the narrower one's class borrows
    from it: at most 0.5% resent, goodput at most 1 (over the lower
    limit).  The narrower-lower rows have the usual targets."""
    if order == "broader lower":
        return {"goodput": [None, 1.0], "resent_pct": [None, 0.5]}
    return micro_target(NESTED_RATE)


def nested(seconds=WINDOW):
    """Reads and writes, both orders: curl (BBR, as in clients), then
    iperf3 (local reads; for writes from A to C, the limit on C)."""
    for kind in KINDS:
        for order in ORDERS:
            common = {"group": "nested", "kind": kind, "order": order, "rate": NESTED_RATE,
                      "seconds": seconds, "target": nested_target(order)}
            yield dict(common, tool="curl", cc="bbr", rtt_ms=0,
                       figure=f"nested curl {kind}, {order}, bbr")
            yield dict(common, tool="iperf3",
                       iperf="local reads" if kind == "reads" else "local writes to C",
                       figure=f"nested iperf3 {kind}, {order}, bbr")



# The admin group: how many limits it sets a run each, and how often it
# times each of its rows.
SETS = 10000
# How many times the one set and one delete (cases.OTHER_KEY) are timed.
CHANGE_RUNS = 11
TCP_ROUNDS = 9
RELOAD_RUNS = 3


def admin(counts=RESTORE_COUNTS, sets=SETS):
    big = max(counts)
    yield {"group": "admin", "part": "list", "count": big,
           "runs": 3 if big >= 40000 else 5,
           "figure": f"list -s of {big} / tc -s class show + nft list map",
           "target": TARGET_AGAINST_TOOLS}
    # One case for these rows: the costs among many are measured before
    # the TCP rows, in the namespace as the restore left it, and the costs
    # among one after them, in a fresh one.
    yield {"group": "admin", "part": "changes", "count": big,
           "figure": f"one set and one delete, and unlimited TCP, among {big}",
           "target": None}
    yield {"group": "admin", "part": "monitor", "count": big, "seconds": 30,
           "figure": f"iprate-shaper monitor among {big}, idle, CPU / one core",
           "target": TARGET_MONITOR}
    yield {"group": "admin", "part": "sets", "sets": sets,
           "figure": f"{sets} sets, a run each, -P2 / tc + nft runs",
           "target": TARGET_AGAINST_TOOLS}
    # The reload's time sets how long the downloads under it run.  It
    # reloads the largest count up to 10,000, 3 in 100 of them changed.
    n = min(big, 10000)
    yield {"group": "admin", "part": "reload", "count": n,
           "figure": f"reload {n:,}, {3 * (n // 100)} changes / flush + restore",
           "target": TARGET_RELOAD}


# How many limits the scale group sets.
SCALE_COUNT = 10000


def scale(seconds=WINDOW, families=FAMILIES, limits=SCALE_COUNT):
    # One case: every row is measured among the same sets of hosts.
    yield {"group": "scale", "figure": "scale", "target": None, "seconds": seconds,
           "count": limits, "families": tuple(families)}




# The capacity group: K transfers at once, each through a limit of its own
# (harness/capacity.py), at rates of the frames band and of the bursts
# band.  The full sweep is every busy count for every path, direction,
# rate and sender; a default run takes the counts below for the rest.
CAPACITY_BUSY = (1, 2, 4, 8, 12, 16)
CAPACITY_FEW = (1, 8, 16)
CAPACITY_RATES = (MIB, 50 * MIB, 256 * MIB)
CAPACITY_SECONDS = 6
# The first port of the busy transfers, and of the many downloads' limits.
CAPACITY_PORT = 5301
MANY_PORT = 20000
# The rows on a small machine: every sender, receiver and shaper command
# held to these CPUs (taskset), so that the packets' softirq work, which
# runs where they are sent, and the shaper's count of CPUs are a two-CPU
# machine's.
SMALL_CPUS = "0,1"
# The many downloads: how many at once, among how many limits.
MANY_BUSY = 200
MANY_INSTALLED = 10000
# Together at least 0.93 of the limits' sum and 0.95 of the one-HTB
# layout's; where the limits pass what the machine carries unlimited, 0.9
# of that (capacity.judged).
TARGET_CAPACITY = {"goodput": [0.93, None], "vs_one_htb": [0.95, None]}
# Each of many downloads within 0.90-1.0 of its limit.
TARGET_MANY = {"least": [0.90, None], "most": [None, 1.0]}


def capacity_case(path, direction, rate, cc, busy, seconds):
    kind = "reads" if direction == "r" else "writes"
    return {"group": "capacity", "path": path, "direction": direction, "rate": rate,
            "cc": cc, "busy": busy, "seconds": seconds,
            "figure": f"{busy} x iperf3 {path} {kind}, {rate_label(rate)}, {cc}, "
                      f"{os.cpu_count()} cores",
            "target": TARGET_CAPACITY}


def capacity(seconds=CAPACITY_SECONDS, rates=CAPACITY_RATES, senders=SENDERS, busy=None,
             full=False, families=FAMILIES):
    """Local writes and reads at 50 MiB/s (BBR) for every busy count; the
    other rates, CUBIC and forwarded traffic at a few counts (all of them
    with FULL, or BUSY); eight at 50 MiB/s on two CPUs; each over
    FAMILIES; then the many downloads, over IPv4."""
    for path in ("local", "forwarded"):
        for direction in ("w", "r"):
            for rate in rates:
                for cc in senders:
                    main = path == "local" and rate == 50 * MIB and cc == "bbr"
                    if not full and not busy and (path == "forwarded" or cc == "cubic") \
                            and rate != 50 * MIB:
                        continue
                    counts = busy or (CAPACITY_BUSY if main or full else CAPACITY_FEW)
                    for k in counts:
                        yield from twins(capacity_case(path, direction, rate, cc, k, seconds),
                                         families)
    # Eight limits of 50 MiB/s on two CPUs, as on a small machine.
    for direction in ("w", "r"):
        case = capacity_case("local", direction, 50 * MIB, "bbr", 8, seconds)
        cores = len(SMALL_CPUS.split(","))
        case.update(cpus=SMALL_CPUS,
                    figure=case["figure"].replace(f"{os.cpu_count()} cores",
                                                  f"{cores} of {os.cpu_count()} cores"))
        yield from twins(case, families)
    yield {"group": "capacity", "many": True, "busy": MANY_BUSY, "installed": MANY_INSTALLED,
           "rate": MIB, "seconds": 10,
           "figure": f"{MANY_BUSY} downloads at once, {rate_label(MIB)} each, among "
                     f"{MANY_INSTALLED:,} read limits",
           "target": TARGET_MANY}


# The flows group (bench/harness/flows.py): one read limit on A, for C or
# for C's block, filled by CUBIC downloads (and BBR ones beside them).
FLOWS_PORT = 5401
FLOWS_RATES = (64 * KIB, MIB, 16 * MIB)
FLOWS_HOST = "203.0.113.2"  # C, as tests/netns-hosts.sh has it
FLOWS_BLOCK = "203.0.113.0"  # C's block, which B's address 203.0.113.1 is in


def flows_target(rate, rtt_ms):
    """Pings and irtt beside a busy limit: mean within 5 ms of the idle
    path from 1 MiB/s up, within 50 ms at 64 KiB/s (two frames' time
    there), the longest within twice that; goodput 0.93-1.0; on a path
    of 2 ms and more, at most 5% resent at 64 KiB/s and 0.5% from 1 MiB/s
    up."""
    bound = 50 if rate < MIB else 5
    target = {"ping_ms": [None, bound], "ping_max_ms": [None, 2 * bound],
              "irtt_ms": [None, bound], "irtt_max_ms": [None, 2 * bound],
              "goodput": [0.93, 1.0]}
    if rtt_ms >= 2:
        target["resent_pct"] = [None, 5 if rate < MIB else 0.5]
    return target


def flows_delay(rate, count, rtt_ms):
    many = "s" if count > 1 else ""
    return {"group": "flows", "kind": "delay", "rate": rate, "rtt_ms": rtt_ms,
            "block": FLOWS_HOST, "mask": 32, "flows": [("C", "cubic")] * count,
            "series": rate == MIB and count == 1 and rtt_ms == 20,
            "figure": f"ping and irtt beside {count} CUBIC download{many}, "
                      f"{rate_label(rate)}, {rtt_ms} ms",
            "target": flows_target(rate, rtt_ms)}


def flows(rates=FLOWS_RATES, families=FAMILIES):
    """Round trips beside one and four downloads on the microsecond path,
    beside one over 20 ms (four at 1 MiB/s); then at 1 MiB/s, CUBIC
    against BBR, two of each, and a block's host with one flow beside
    another's four.  Over IPv6 the limit is C's /128, or its /64 (which
    B's address on that link is in) for the block."""
    def both(case):
        for twin in twins(case, families):
            if twin["family"] == 6 and twin["mask"] == 24:
                twin["figure"] = twin["figure"].replace("a /24", "a /64")
            yield twin

    for rate in rates:
        for count in (1, 4):
            yield from both(flows_delay(rate, count, 0))
    for rate in rates:
        yield from both(flows_delay(rate, 1, 20))
    if MIB in rates:
        yield from both(flows_delay(MIB, 4, 20))
    share = {"group": "flows", "rate": MIB, "rtt_ms": 0, "block": FLOWS_HOST, "mask": 32}
    yield from both(dict(share, kind="pair", flows=[("C", "cubic"), ("C", "bbr")],
                         figure="CUBIC against BBR, one download each, 1 MiB/s: smaller over "
                                "larger",
                         target={"fairness": [0.8, None], "goodput": [0.93, 1.0]}))
    yield from both(dict(share, kind="mixed", flows=[("C", "cubic")] * 2 + [("C", "bbr")] * 2,
                         figure="two CUBIC and two BBR downloads, 1 MiB/s: Jain's index",
                         target={"jain": [0.95, None], "goodput": [0.93, 1.0]}))
    yield from both(dict(share, kind="block", block=FLOWS_BLOCK, mask=24,
                         flows=[("C", "cubic")] * 4 + [("B", "cubic")],
                         figure="a /24 at 1 MiB/s: one host's one download beside another's "
                                "four",
                         target={"one_host": [0.4, None], "goodput": [0.93, 1.0]}))
