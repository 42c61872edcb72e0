#!/usr/bin/python3
"""Checks bench/delay_proxy by measuring through it on 127.0.0.1.

- round trip: small ping-pongs through a mapping with a given RTT take that
  RTT (and, without the proxy, almost nothing);
- no other cap: a bulk transfer through an uncapped mapping with that RTT
  runs far faster than any rate the benchmarks need, its bytes intact;
- the cap: a capped mapping delivers its rate;
- a window: 5 requests of 16 KiB kept outstanding carry 5 x 16 KiB per
  round trip, the bound the benchmark's rtt cases print;
- cost: three capped mappings at 4 MB/s each at once, and the proxy's CPU
  time over that, as a share of one core.

Prints each figure and exits 1 if one is out of its bounds.
    bench/delay_proxy_check.py [--proxy build-bench/bench/delay_proxy]
"""

import argparse
import hashlib
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from swarm import free_port  # noqa: E402

LOCALHOST = "127.0.0.1"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def serve(handler):
    """A listening socket whose connections each get a thread running handler."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((LOCALHOST, 0))
    srv.listen(16)

    def loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=handler, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv, srv.getsockname()[1]


def echo(c):
    with c:
        while data := c.recv(65536):
            c.sendall(data)


def sender(size, digests):
    """Sends size random bytes, then closes; the stream's digest goes to digests."""
    def handler(c):
        h = hashlib.sha256()
        with c:
            left = size
            while left:
                block = os.urandom(min(left, 1 << 20))
                h.update(block)
                c.sendall(block)
                left -= len(block)
        digests.append(h.hexdigest())
    return handler


def block_server(c):
    """Answers every 4-byte request with a 16 KiB block."""
    block = os.urandom(16384)
    with c:
        while True:
            got = b""
            while len(got) < 4:
                data = c.recv(4 - len(got))
                if not data:
                    return
                got += data
            c.sendall(block)


def windowed(port, window=5, seconds=3.0):
    """Bytes per second with window requests of 16 KiB always outstanding."""
    with connect(port) as s:
        for _ in range(window):
            s.sendall(b"req!")
        start, got = time.monotonic(), 0
        while time.monotonic() - start < seconds:
            got += len(s.recv(1 << 20))
            while got >= 16384:  # a block done: ask for the next
                got -= 16384
                s.sendall(b"req!")
                window += 1
        return (window - 5) * 16384 / (time.monotonic() - start)


def connect(port):
    s = socket.create_connection((LOCALHOST, port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def ping(port, count=20):
    """Median seconds for 100 bytes there and back."""
    times = []
    with connect(port) as s:
        for _ in range(count):
            t = time.monotonic()
            s.sendall(b"x" * 100)
            got = 0
            while got < 100:
                got += len(s.recv(100 - got))
            times.append(time.monotonic() - t)
    return statistics.median(times)


def receive(port):
    """(bytes, seconds from the first byte to the end, sha256) of what the port sends."""
    h = hashlib.sha256()
    n, first = 0, None
    with connect(port) as s:
        while data := s.recv(1 << 20):
            if first is None:
                first = time.monotonic()
            h.update(data)
            n += len(data)
    return n, time.monotonic() - first, h.hexdigest()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


class Proxy:
    def __init__(self, binary, maps):
        self.proc = subprocess.Popen([binary] + [a for m in maps for a in ("--map", m)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.strip() == "ready":
                break
        else:
            raise SystemExit(f"delay_proxy did not start: {self.proc.stderr.read()}")

    def stop(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=10)
        return err


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--proxy", default=os.path.join(REPO, "build", "bench", "delay_proxy"))
    ap.add_argument("--rtt-ms", type=float, default=50)
    args = ap.parse_args()
    rtt = args.rtt_ms / 1000
    failures = []

    def check(what, ok, text):
        print(f"{'ok  ' if ok else 'FAIL'} {what}: {text}", flush=True)
        if not ok:
            failures.append(what)

    _, echo_port = serve(echo)
    bulk_size = 256 << 20
    bulk_digests = []
    _, bulk_port = serve(sender(bulk_size, bulk_digests))
    cap = 1_000_000
    capped_digests = []
    _, capped_src = serve(sender(4 * cap, capped_digests))
    _, block_port = serve(block_server)
    ports = [free_port() for _ in range(4)]
    proxy = Proxy(args.proxy, [f"{ports[0]}:{echo_port}:{args.rtt_ms}",
                               f"{ports[1]}:{bulk_port}:{args.rtt_ms}",
                               f"{ports[2]}:{capped_src}:{args.rtt_ms}:{cap}",
                               f"{ports[3]}:{block_port}:{args.rtt_ms}"])
    try:
        direct = ping(echo_port)
        through = ping(ports[0])
        check("round trip", abs(through - direct - rtt) < 0.003,
              f"{through * 1000:.2f} ms through the proxy ({args.rtt_ms:g} ms set), "
              f"{direct * 1000:.3f} ms direct")

        n, secs, digest = receive(ports[1])
        rate = n / secs
        check("uncapped bulk", n == bulk_size and digest == bulk_digests[-1] and rate > 50e6,
              f"{n} bytes intact={digest == bulk_digests[-1]} at {rate / 1e6:.0f} MB/s "
              f"(a {args.rtt_ms:g} ms round trip)")

        n, secs, digest = receive(ports[2])
        rate = n / secs
        check("capped bulk", n == 4 * cap and digest == capped_digests[-1] and abs(rate / cap - 1) < 0.05,
              f"{n} bytes intact={digest == capped_digests[-1]} at {rate / 1e6:.3f} MB/s ({cap / 1e6:g} set)")

        rate, expected = windowed(ports[3]), 5 * 16384 / rtt
        check("5 x 16 KiB window", abs(rate / expected - 1) < 0.05,
              f"{rate / 1e6:.3f} MB/s, {expected / 1e6:.3f} expected")
    finally:
        print(proxy.stop().strip())

    # Three seeders' worth at once, as the benchmark's cases have.
    cap, seconds = 4_000_000, 8
    digests = []
    _, src = serve(sender(cap * seconds, digests))
    ports = [free_port() for _ in range(3)]
    proxy = Proxy(args.proxy, [f"{p}:{src}:{args.rtt_ms}:{cap}" for p in ports])
    try:
        results = [None] * 3
        threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, receive(ports[i])))
                   for i in range(3)]
        cpu0, t0 = cpu_seconds(proxy.proc.pid), time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds * 3)
        cpu1, t1 = cpu_seconds(proxy.proc.pid), time.monotonic()
        rates = [n / s for n, s, _ in results if n]
        share = (cpu1 - cpu0) / (t1 - t0)
        check("3 x 4 MB/s", len(rates) == 3 and all(abs(r / cap - 1) < 0.05 for r in rates)
              and sorted(d for *_, d in results) == sorted(digests),
              " ".join(f"{r / 1e6:.2f}" for r in rates) + " MB/s")
        check("proxy CPU at 3 x 4 MB/s", share < 0.2, f"{share * 100:.1f} % of one core over {t1 - t0:.1f} s")
    finally:
        print(proxy.stop().strip())
    print(f"{'FAILED: ' + ', '.join(failures) if failures else 'all within bounds'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
