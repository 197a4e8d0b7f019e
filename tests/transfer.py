#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""One iperf3 transfer between two network namespaces, measured.

  transfer.py --client NS --server NS --addr ADDR [--port PORT]
              [--sender NS:DEV] [--time T] [--omit O] [--ping]
              [--congestion ALG] [-- IPERF3-CLIENT-OPTIONS...]

An iperf3 server in the server namespace, bound to ADDR:PORT, and its
client in the client namespace.  Prints one line of key=value pairs:

  rate       bytes/s the receiving end saw over the measured seconds (after
             the omitted ones); with --bidir also rate_back, the reverse
  sent       bytes/s the sending end handed to the network then
  wire       bytes/s that left the sender's interface (--sender), headers
             and retransmissions included, over the measured seconds
  retrans    TCP segments the sender's namespace retransmitted then
  segments   TCP segments it sent then
  rtt        with --ping: the mean round trip, in ms, of pings from the
             client to ADDR every 0.2 s while the transfer runs ("lost"
             when none came back); rtt_max the longest, pings how many
             were sent and lost how many never came back
  cc         the congestion control iperf3 reports for the sender

With --omit 0 nothing is left out: iperf3's totals run from the first
byte, and the counters are read before the client starts and after it
ends.  --congestion ALG has both ends' data sockets use ALG (iperf3 -C);
a sender that reports another one is an error.

Exits 1, saying why on stderr, when iperf3 fails or its report holds an
error.  Nothing here looks a name up.
"""
import argparse
import json
import re
import signal
import subprocess
import sys
import time


def in_ns(ns, *cmd, **kw):
    return subprocess.Popen(["ip", "netns", "exec", ns, *cmd], **kw)


def ns_output(ns, *cmd):
    return subprocess.check_output(["ip", "netns", "exec", ns, *cmd], text=True)


def tcp_counters(ns):
    """The namespace's TCP segments resent and sent so far."""
    tcp = {}
    for line in ns_output(ns, "nstat", "-az", "TcpRetransSegs", "TcpOutSegs").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].startswith("Tcp"):
            tcp[fields[0]] = int(fields[1])
    return tcp.get("TcpRetransSegs", 0), tcp.get("TcpOutSegs", 0)


def counters(sender):
    """The sender's interface tx bytes and its namespace's TCP counters."""
    if sender is None:
        return None
    ns, dev = sender.split(":", 1)
    tx = int(ns_output(ns, "cat", f"/sys/class/net/{dev}/statistics/tx_bytes"))
    return (time.monotonic(), tx, *tcp_counters(ns))


def endpoint(addr, port):
    """ADDR:PORT as ss filters and URLs write it: an IPv6 address bracketed."""
    return f"[{addr}]:{port}" if ":" in addr else f"{addr}:{port}"


def wait_listening(ns, addr, port, what="transfer: no iperf3 server"):
    for _ in range(200):
        out = ns_output(ns, "ss", "-Hltn", f"src {endpoint(addr, port)}")
        if out.strip():
            return
        time.sleep(0.025)
    sys.exit(f"{what} on {addr}:{port}")


PING_INTERVAL = 0.2
# How long after the last ping its replies may still come back: a queue of
# seconds at a low rate holds them behind the data sent before them.
PING_GRACE = 10


def ping_start(ns, addr, seconds):
    """Pings ADDR from NS every 0.2 s for SECONDS.

    A deadline (-w) would have ping send on until COUNT replies came back,
    so the wait for late replies is ping_fields' instead.
    """
    count = max(1, int(seconds / PING_INTERVAL))
    ping = in_ns(ns, "ping", "-n", "-i", str(PING_INTERVAL), "-c", str(count),
                 "-W", str(PING_GRACE), addr, stdout=subprocess.PIPE, text=True)
    ping.deadline = time.monotonic() + seconds + PING_GRACE
    return ping


def ping_fields(ping, log=None):
    """rtt (mean ms, or "lost"), rtt_max, pings and lost, from ping's summary.

    A reply not back by PING_GRACE seconds after the pings' time counts as
    lost: ping, interrupted, sums up what it has.  With LOG, a path, each
    reply's sequence number and round trip in ms go there, a line each.
    """
    try:
        out = ping.communicate(timeout=max(0.0, ping.deadline - time.monotonic()))[0]
    except subprocess.TimeoutExpired:
        ping.send_signal(signal.SIGINT)
        out = ping.communicate()[0]
    if log:
        with open(log, "w", encoding="ascii") as f:
            for m in re.finditer(r"icmp_seq=(\d+) .*time=([\d.]+) ms", out):
                f.write(f"{m.group(1)} {m.group(2)}\n")
    m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
    sent, got = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
    m = re.search(r"= [\d.]+/([\d.]+)/([\d.]+)/", out)
    mean, most = (m.group(1), m.group(2)) if m else ("lost", "lost")
    return [f"rtt={mean}", f"rtt_max={most}", f"pings={sent}", f"lost={sent - got}"]


def reap(server):
    """Waits for a server that should end by itself, and kills one that
    does not within 5 s."""
    try:
        server.wait(timeout=5)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--addr", required=True)
    p.add_argument("--port", type=int, default=5201)
    p.add_argument("--sender")
    p.add_argument("--time", type=float, default=3)
    p.add_argument("--omit", type=float, default=0)
    p.add_argument("--ping", action="store_true")
    p.add_argument("--congestion")
    p.add_argument("iperf", nargs="*")
    a = p.parse_args()
    # Stopped (a case ends its download early), it ends both ends first.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    client = ping = None
    server = in_ns(a.server, "iperf3", "--server", "--one-off", "--bind", a.addr,
                   "--port", str(a.port), stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, text=True)
    try:
        wait_listening(a.server, a.addr, a.port)
        whole = a.omit == 0
        first = counters(a.sender) if whole else None
        congestion = ["--congestion", a.congestion] if a.congestion else []
        client = in_ns(a.client, "timeout", str(int(a.time + a.omit + 60)), "iperf3",
                       "--client", a.addr, "--port", str(a.port), "--json",
                       "--time", str(a.time), "--omit", str(a.omit), *congestion,
                       *a.iperf, stdout=subprocess.PIPE, text=True)
        if whole:
            if a.ping:
                ping = ping_start(a.client, a.addr, a.time)
            out, _ = client.communicate()
            last = counters(a.sender)
        else:
            time.sleep(a.omit + 0.2)
            first = counters(a.sender)
            if a.ping:
                ping = ping_start(a.client, a.addr, max(1, a.time - 1))
            time.sleep(max(0.0, a.time - 0.4))
            last = counters(a.sender)
            out, _ = client.communicate()
        pinged = ping_fields(ping) if ping else []
    finally:
        # timeout passes a SIGTERM on to iperf3.
        for running in (client, ping):
            if running is not None and running.poll() is None:
                running.terminate()
                running.wait()
        reap(server)
    try:
        report = json.loads(out)
    except json.JSONDecodeError:
        sys.exit(f"transfer: iperf3 exited {client.returncode} without a report")
    if report.get("error"):
        sys.exit("transfer: iperf3: " + report["error"])
    end = report["end"]
    cc = end.get("sender_tcp_congestion")
    if a.congestion and cc != a.congestion:
        sys.exit(f"transfer: the sender used {cc}, not {a.congestion}")
    fields = []
    for key, name in (("sum_received", "rate"), ("sum_received_bidir_reverse", "rate_back"),
                      ("sum_sent", "sent")):
        if key in end:
            fields.append(f"{name}={end[key]['bytes'] / end[key]['seconds']:.0f}")
    if first and last:
        seconds = last[0] - first[0]
        fields.append(f"wire={(last[1] - first[1]) / seconds:.0f}")
        fields.append(f"retrans={last[2] - first[2]}")
        fields.append(f"segments={last[3] - first[3]}")
    fields += pinged
    if cc:
        fields.append(f"cc={cc}")
    print(" ".join(fields))


if __name__ == "__main__":
    main()
