#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""One HTTP download between two network namespaces, measured as its user sees it.

  download.py --client NS --server NS --addr ADDR [--port PORT] --file FILE
              [--size BYTES] [--time T] [--congestion ALG] [--ping NS:ADDR]
              [--ping-log FILE] [--trace FILE]

A one-off HTTP server in the server namespace, bound to ADDR:PORT, sends
FILE over and over until BYTES have gone (FILE's size by default); curl in
the client namespace fetches it, from a fresh connection, for at most T
seconds (--max-time).  With --congestion ALG the server sets ALG on its
listening socket (TCP_CONGESTION), which the accepted socket inherits, so a
run picks its sender's congestion control without touching any sysctl; the
accepted socket's, as `ss -ti` shows it, must be ALG.  Prints one line of
key=value pairs:

  rate       goodput: the bytes of the body curl received over the time
             from its first byte to its end, in bytes/s (curl's
             size_download / (time_total - time_starttransfer))
  bytes      the body's bytes received
  first      seconds from the start to the first byte (time_starttransfer)
  total      seconds from the start to the end (time_total)
  retrans    TCP segments the server's namespace resent during the whole
             download (nstat TcpRetransSegs)
  segments   TCP segments it sent then (TcpOutSegs, resent ones not
             counted)
  cc         the congestion control of the server's accepted socket
  rtt        with --ping NS:ADDR: the mean round trip, in ms, of pings
             from NS to ADDR every 0.2 s while the download runs ("lost"
             when none came back); rtt_max the longest, pings how many were
             sent and lost how many never came back

With --ping-log FILE each ping reply's sequence number and round trip (ms)
go to FILE, a line each.  With --trace FILE the bytes curl's socket has
received, as ss shows them, go to FILE every 0.1 s from curl's start, a
line each: seconds since the start, bytes.

Exits 1, saying why on stderr, when curl fails (other than stopping at T
seconds), receives nothing, or the sender used another congestion control.
Nothing here looks a name up: addresses are literal and curl is told to use
no proxy.

  download.py --serve --addr ADDR --port PORT --file FILE --size BYTES
              [--congestion ALG]
is the server itself, run inside the server namespace.
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

from transfer import (endpoint, in_ns, ns_output, ping_fields, ping_start, reap,
                      tcp_counters, wait_listening)


def serve(a):
    """Answers one GET with SIZE bytes of FILE, repeated, then exits."""
    family = socket.AF_INET6 if ":" in a.addr else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.congestion:
        listener.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, a.congestion.encode())
    listener.bind((a.addr, a.port))
    listener.listen(1)
    conn, _ = listener.accept()
    listener.close()
    try:
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        if not request.startswith(b"GET "):
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % a.size)
        with open(a.file, "rb") as f:
            whole = os.fstat(f.fileno()).st_size
            left = a.size
            while left > 0:
                n = min(left, whole)
                conn.sendfile(f, 0, n)
                left -= n
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        # curl stopped at its time limit, the expected end of most runs, or
        # gave up; what it received is its own to report.
        pass
    finally:
        conn.close()


def sender_congestion(ns, port, deadline, done):
    """The congestion control ss shows on the server's connection on PORT."""
    known = set(ns_output(ns, "cat", "/proc/sys/net/ipv4/tcp_available_congestion_control").split())
    while time.monotonic() < deadline and done() is None:
        out = ns_output(ns, "ss", "-HtinO", "state", "established", f"( sport = :{port} )")
        for word in out.split():
            if word in known:
                return word
        time.sleep(0.1)
    return None


TRACE_INTERVAL = 0.1


def trace(ns, addr, port, path, done):
    """Samples the client's received bytes until DONE() is not None."""
    start = time.monotonic()
    with open(path, "w", encoding="ascii") as f:
        while done() is None:
            out = ns_output(ns, "ss", "-HtinO", "state", "established",
                            f"( dst {endpoint(addr, port)} )")
            m = re.search(r"bytes_received:(\d+)", out)
            f.write(f"{time.monotonic() - start:.3f} {m.group(1) if m else 0}\n")
            next_at = start + TRACE_INTERVAL * (int((time.monotonic() - start) / TRACE_INTERVAL) + 1)
            time.sleep(max(0.0, next_at - time.monotonic()))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serve", action="store_true")
    p.add_argument("--client")
    p.add_argument("--server")
    p.add_argument("--addr", required=True)
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--file", required=True)
    p.add_argument("--size", type=int)
    p.add_argument("--time", type=float, default=20)
    p.add_argument("--congestion")
    p.add_argument("--ping")
    p.add_argument("--ping-log")
    p.add_argument("--trace")
    a = p.parse_args()
    if a.size is None:
        a.size = os.stat(a.file).st_size
    if a.serve:
        serve(a)
        return
    if not a.client or not a.server:
        p.error("--client and --server are needed")

    here = os.path.dirname(os.path.abspath(__file__))
    server = in_ns(a.server, sys.executable, os.path.join(here, "download.py"), "--serve",
                   "--addr", a.addr, "--port", str(a.port), "--file", a.file,
                   "--size", str(a.size), *(["--congestion", a.congestion] if a.congestion else []))
    try:
        wait_listening(a.server, a.addr, a.port, "download: no HTTP server")
        first = tcp_counters(a.server)
        # -q first: no curlrc of the machine's changes what is measured.
        # --globoff: an IPv6 address's brackets are the address's, not a
        # range of URLs.
        client = in_ns(a.client, "curl", "-q", "--globoff", "--silent", "--show-error",
                       "--noproxy", "*",
                       "--output", "/dev/null", "--max-time", f"{a.time:g}",
                       "--write-out", "%{size_download} %{time_starttransfer} %{time_total}"
                       " %{http_code}", f"http://{endpoint(a.addr, a.port)}/download",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ping = None
        if a.ping:
            ping_ns, ping_addr = a.ping.split(":", 1)
            ping = ping_start(ping_ns, ping_addr, a.time)
        tracer = None
        if a.trace:
            tracer = threading.Thread(target=trace, args=(a.client, a.addr, a.port, a.trace,
                                                          client.poll))
            tracer.start()
        cc = sender_congestion(a.server, a.port, time.monotonic() + a.time, client.poll)
        out, err = client.communicate()
        last = tcp_counters(a.server)
        if tracer:
            tracer.join()
        pinged = ping_fields(ping, a.ping_log) if ping else []
    finally:
        reap(server)
    # 28: stopped at --max-time, as a download longer than the window is.
    if client.returncode not in (0, 28):
        sys.exit(f"download: curl exited {client.returncode}: {err.strip()}")
    m = re.fullmatch(r"(\d+) ([\d.]+) ([\d.]+) (\d+)", out.strip())
    if not m:
        sys.exit(f"download: curl wrote {out!r}")
    size, start, total, code = int(m.group(1)), float(m.group(2)), float(m.group(3)), m.group(4)
    if code != "200" or size == 0 or total <= start:
        sys.exit(f"download: HTTP {code}, {size} bytes received in {total:.3f} s")
    if cc is None:
        sys.exit("download: ss never showed the server's connection")
    if a.congestion and cc != a.congestion:
        sys.exit(f"download: the sender used {cc}, not {a.congestion}")
    fields = [f"rate={size / (total - start):.0f}", f"bytes={size}", f"first={start:.3f}",
              f"total={total:.3f}", f"retrans={last[0] - first[0]}",
              f"segments={last[1] - first[1]}", f"cc={cc}"]
    print(" ".join(fields + pinged))


if __name__ == "__main__":
    main()
