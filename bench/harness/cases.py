# SPDX-License-Identifier: ISC
"""The cases, as data: what each row measures and the target it is held to.

A download case: curl over HTTP (tests/download.py) through one limit on A,
    reads   the server on C, curl on A, a read limit on A for C
    writes  the server on A, curl on C, a write limit on A for C
A pings C meanwhile, every 0.2 s: the replies are reads, the requests
writes, and the limits have no protocol, so the pings share them with the
download.  rtt_ms is the round trip the delay line adds between A and C
(0: none, a path of microseconds)."""

KIB = 1024
MIB = 1024 * 1024

# The key of the one set and one delete timed among many limits and among
# none: no limit the groups install has it, and no traffic they send
# matches it.
OTHER_KEY = ["-i", "203.0.113.0/24", "-p", "tcp/443", "-t", "rw"]
OTHER_RATE = "1M"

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


def clients(rates=CLIENT_RATES, senders=SENDERS, seconds=WINDOW):
    """curl reads and writes on the microsecond path (no delay line), the
    shaper and tc's layout beside it."""
    for rate in rates:
        for kind in KINDS:
            for cc in senders:
                for layout in ("shaper", "tc"):
                    yield curl_case("clients", kind, rate, cc, layout, 0,
                                    window(rate, seconds), micro_target(rate))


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


def restore(counts=RESTORE_COUNTS, runs=None):
    """Each count's restores, RUNS times each side: three below 40,000 and
    one from there on by default, where one takes most of an hour."""
    for n in counts:
        yield {"group": "restore", "count": n, "runs": runs or (1 if n >= 40000 else 3),
               "figure": f"restore {n} rw limits"}
