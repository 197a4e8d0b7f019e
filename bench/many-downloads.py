#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""Many downloads at once, each on a port of its own, for the benchmark's
capacity group.

  many-downloads.py serve ADDR PORT COUNT
  many-downloads.py fetch ADDR PORT COUNT SECONDS

serve listens on ADDR at COUNT ports from PORT, prints "ready", and sends
whoever connects bytes without end.  fetch connects to each port at once
and counts each download from its first byte for SECONDS; it prints each
download's bytes/s, in the order of the ports, and exits 1 when one did
not last the window.  Nothing here looks a name up."""
import selectors
import socket
import sys
import threading
import time

CHUNK = bytes(range(256)) * 1024


def serve(addr, port, count):
    listeners = []
    for p in range(port, port + count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, p))
        s.listen(4)
        listeners.append(s)

    def send(conn):
        try:
            while True:
                conn.sendall(CHUNK)
        except OSError:
            conn.close()

    def accept(s):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=send, args=(conn,), daemon=True).start()

    for s in listeners:
        threading.Thread(target=accept, args=(s,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


def fetch(addr, port, count, seconds):
    sel = selectors.DefaultSelector()
    first = [None] * count
    got = [0] * count
    for i in range(count):
        s = socket.create_connection((addr, port + i), timeout=5)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, i)
    open_count = count
    deadline = time.monotonic() + seconds + 30
    while open_count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            i = key.data
            now = time.monotonic()
            try:
                data = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            if first[i] is None:
                first[i] = now
            if not data or now - first[i] >= seconds:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                open_count -= 1
                continue
            got[i] += len(data)
    if open_count:
        sys.exit(f"many-downloads: {open_count} downloads did not last {seconds} s")
    print(" ".join(f"{g / seconds:.0f}" for g in got))


def main():
    a = sys.argv[1:]
    if len(a) == 4 and a[0] == "serve":
        serve(a[1], int(a[2]), int(a[3]))
    elif len(a) == 5 and a[0] == "fetch":
        fetch(a[1], int(a[2]), int(a[3]), float(a[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
