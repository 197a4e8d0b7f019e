#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""One iperf3 transfer between two network namespaces, measured.

  transfer.py --client NS --server NS --addr ADDR [--port PORT]
              [--sender NS:DEV] [--time T] [--omit O] [--ping]
              [-- IPERF3-CLIENT-OPTIONS...]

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
             client to ADDR while the transfer runs

Exits 1, saying why on stderr, when iperf3 fails or its report holds an
error.  Nothing here looks a name up.
"""
import argparse
import json
import re
import subprocess
import sys
import time


def in_ns(ns, *cmd, **kw):
    return subprocess.Popen(["ip", "netns", "exec", ns, *cmd], **kw)


def ns_output(ns, *cmd):
    return subprocess.check_output(["ip", "netns", "exec", ns, *cmd], text=True)


def counters(sender):
    """The sender's interface tx bytes and its namespace's TCP counters."""
    if sender is None:
        return None
    ns, dev = sender.split(":", 1)
    tx = int(ns_output(ns, "cat", f"/sys/class/net/{dev}/statistics/tx_bytes"))
    tcp = {}
    for line in ns_output(ns, "nstat", "-az", "TcpRetransSegs", "TcpOutSegs").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].startswith("Tcp"):
            tcp[fields[0]] = int(fields[1])
    return time.monotonic(), tx, tcp.get("TcpRetransSegs", 0), tcp.get("TcpOutSegs", 0)


def wait_listening(ns, addr, port):
    for _ in range(200):
        out = ns_output(ns, "ss", "-Hltn", f"src {addr}:{port}")
        if out.strip():
            return
        time.sleep(0.025)
    sys.exit(f"transfer: no iperf3 server on {addr}:{port}")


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
    p.add_argument("iperf", nargs="*")
    a = p.parse_args()

    server = in_ns(a.server, "iperf3", "--server", "--one-off", "--bind", a.addr,
                   "--port", str(a.port), stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, text=True)
    try:
        wait_listening(a.server, a.addr, a.port)
        client = in_ns(a.client, "timeout", str(int(a.time + a.omit + 60)), "iperf3",
                       "--client", a.addr, "--port", str(a.port), "--json",
                       "--time", str(a.time), "--omit", str(a.omit), *a.iperf,
                       stdout=subprocess.PIPE, text=True)
        time.sleep(a.omit + 0.2)
        first = counters(a.sender)
        ping = None
        if a.ping:
            ping = in_ns(a.client, "ping", "-q", "-n", "-i", "0.2", "-w",
                         str(max(1, int(a.time - 1))), a.addr,
                         stdout=subprocess.PIPE, text=True)
        time.sleep(max(0.0, a.time - 0.4))
        last = counters(a.sender)
        out, _ = client.communicate()
        pings = ping.communicate()[0] if ping else ""
    finally:
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
    try:
        report = json.loads(out)
    except json.JSONDecodeError:
        sys.exit(f"transfer: iperf3 exited {client.returncode} without a report")
    if report.get("error"):
        sys.exit("transfer: iperf3: " + report["error"])
    end = report["end"]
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
    if ping is not None:
        m = re.search(r"= [\d.]+/([\d.]+)/", pings)
        fields.append(f"rtt={m.group(1) if m else 'lost'}")
    print(" ".join(fields))


if __name__ == "__main__":
    main()
