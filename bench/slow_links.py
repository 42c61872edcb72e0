"""libtorrent seeders behind bench/delay_proxy on a Swarm: each seeder has a
round trip and an optional rate cap on what it sends, and the tracker lists
the proxy's port instead of the seeder's own (the seeders announce nothing,
so they never dial a downloader directly either).

opentracker answers with its leechers (lowest address first), then its seeds
(highest address first; here all are 127.0.0.1, so by port), whatever the
order of announces, when the asker's numwant covers them all. So the links'
order is made the tracker's order by giving the first link the highest proxy
port. Asked for fewer than it has (our program asks for 10), it gives a
sample that changes from answer to answer: a case that wants a downloader to
see mostly slow peers must make them the majority. A case whose order must
hold for every asker uses the Swarm's static tracker instead, and lists the
proxy ports itself (with anything else, in the order it wants).
"""

import math
import os
import re
import shutil
import signal
import struct
import threading
import time
import urllib.request

from swarm import LOCALHOST, PYTHON, HarnessError, bdecode, free_port, port_open, urlencode, wait_for

# The limits of the program measured: connections it holds, requests it keeps
# outstanding on each, and the block size. A peer can carry at most
# PIPELINE * BLOCK bytes per round trip.
OUR_CONNECTIONS = 5
OUR_PIPELINE = 5
BLOCK = 16384
# With --fast a peer may be asked for up to this many blocks at once: what an
# uncapped link carries in the bound of every link.
FAST_PIPELINE = 500


class Link:
    """One seeder's path: round trip in ms and cap in bytes per second (None: uncapped)."""

    def __init__(self, rtt_ms, rate=None):
        self.rtt_ms = rtt_ms
        self.rate = rate

    def label(self):
        return f"{self.rtt_ms:g} ms" + (f", {self.rate / 1000:g} kB/s" if self.rate else "")

    def bound_rate(self):
        """The most our program can get from this peer, bytes per second."""
        window = OUR_PIPELINE * BLOCK / (self.rtt_ms / 1000)
        return min(self.rate, window) if self.rate else window

    def as_dict(self):
        return {"rtt_ms": self.rtt_ms, "rate_Bps": self.rate, "bound_Bps": round(self.bound_rate())}


def bound(links, total_bytes):
    """(bytes per second, seconds) our program could reach at best: the sum
    over the OUR_CONNECTIONS best peers of each one's bound."""
    rate = sum(sorted((l.bound_rate() for l in links), reverse=True)[:OUR_CONNECTIONS])
    return rate, total_bytes / rate


def all_links_bound(links, total_bytes):
    """(bytes per second, seconds) that every seeder's link allows together:
    the sum of the caps. An uncapped link has no rate of its own, so it
    counts by the most that --fast may ask of it per round trip."""
    rate = sum(l.rate or FAST_PIPELINE * BLOCK / (l.rtt_ms / 1000) for l in links)
    return rate, total_bytes / rate


def start_delay_proxy(sw, name, proxy_binary, maps, what="delay_proxy"):
    """delay_proxy on the Swarm with these mappings ("LISTEN:TARGET:RTT_MS:RATE"),
    once it says it listens; `what` names it in the log."""
    proc = sw._start(name, [proxy_binary] + [a for m in maps for a in ("--map", m)])
    wait_for(lambda: _has_line(proc.log_path, "ready") or not proc.alive(), 10, f"{what} to listen")
    if not proc.alive():
        raise HarnessError(f"delay_proxy did not start:\n{proc.log_tail()}")
    try:
        # The link's timing should not wait on builds sharing the machine.
        os.setpriority(os.PRIO_PROCESS, proc.pid, -10)
    except OSError as e:
        sw.log(f"{what} keeps its priority: {e}")
    return proc


def _has_line(path, line):
    try:
        with open(path) as f:
            return any(l.strip() == line for l in f)
    except OSError:
        return False


class SlowLinks:
    """Starts one libtorrent seeder per link and one delay_proxy for them all,
    registers the proxy ports with the tracker in the links' order. Everything
    belongs to the Swarm and stops with it."""

    def __init__(self, sw, links, proxy_binary):
        self.sw = sw
        self.links = links
        self.procs = [sw.start_lt_seeder(announce=False) for _ in links]
        seeder_ports = [port for _, _, port in sw.seeders[-len(links):]]
        # Highest port first: the tracker's order (see above).
        listen_ports = set()
        while len(listen_ports) < len(links):
            listen_ports.add(free_port())
        self.listen_ports = sorted(listen_ports, reverse=True)
        self.seeder_ports = seeder_ports
        maps = [f"{lp}:{sp}:{l.rtt_ms:g}:{l.rate or 0}" for lp, sp, l in zip(self.listen_ports, seeder_ports, links)]
        self.proc = start_delay_proxy(sw, "delay-proxy", proxy_binary, maps)
        for lp, sp, l in zip(self.listen_ports, seeder_ports, links):
            sw.log(f"delay_proxy 127.0.0.1:{lp} -> libtorrent seeder on {sp}: {l.label()}")
        self.announce()

    def announce(self):
        """Lists (again) every proxy port with the tracker as a seed: done
        before each run, so that no entry times out in a long case. A static
        tracker lists what the case gave it."""
        if self.sw.static_tracker:
            return
        for lp in self.listen_ports:
            self.sw.announce(self.sw.torrent.info_hash, lp, left=0)

    def wait_ready(self, timeout):
        """The tracker lists them all and each seeder answers a handshake
        through its proxy."""
        self.sw.wait_announced(len(self.links), timeout=timeout)
        for lp in self.listen_ports:
            wait_for(lambda: self.sw._handshake_probe(lp), timeout,
                     f"a handshake through delay_proxy port {lp}", interval=0.2)

    def kill(self, i):
        """Link i's seeder dies (SIGKILL); its proxy port stays, and closes
        what it accepts at once while nothing answers behind it."""
        self.procs[i].kill()

    def restart(self, indices):
        """The seeders of those links again, on their old ports; gives when
        the last of them listens."""
        for i in indices:
            self.procs[i] = self.sw.start_lt_seeder(announce=False, port=self.seeder_ports[i])
        for i in indices:
            wait_for(lambda: port_open(self.seeder_ports[i]) or not self.procs[i].alive(), 30,
                     f"the seeder of link {i} to listen again", interval=0.02)
            if not self.procs[i].alive():
                raise HarnessError(f"the seeder of link {i} did not start again:\n{self.procs[i].log_tail()}")
        return time.monotonic()

    def tracker_order(self):
        """The tracker's list as a downloader gets it, each entry named by its
        link's index (or "other:PORT" for anything else: a downloader's own
        entry)."""
        port = 1  # sorts last; removed again below
        q = {"info_hash": self.sw.torrent.info_hash, "peer_id": b"-ORDER--" + os.urandom(12), "port": port,
             "uploaded": 0, "downloaded": 0, "left": 1, "compact": 1, "numwant": 200}
        url = f"http://{LOCALHOST}:{self.sw.tracker_port}/announce?"
        with urllib.request.urlopen(url + urlencode(dict(q, event="started")), timeout=5) as r:
            meta, _ = bdecode(r.read())
        with urllib.request.urlopen(url + urlencode(dict(q, event="stopped")), timeout=5):
            pass
        peers = meta.get(b"peers", b"")
        ports = [struct.unpack(">H", peers[i + 4:i + 6])[0] for i in range(0, len(peers) - 5, 6)]
        index = {lp: i for i, lp in enumerate(self.listen_ports)}
        return [index[p] if p in index else f"other:{p}" for p in ports if p != port]

    def cpu_seconds(self):
        """The proxy's CPU time so far (user + system): it must stay small
        beside the downloads it carries."""
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def totals(self, timeout=5):
        """Bytes each proxy has carried so far from its seeder, in link order."""
        def blocks():
            with open(self.proc.log_path) as f:
                return f.read().split("totals\n")[1:]
        before = len(blocks())
        self.proc.popen.send_signal(signal.SIGUSR1)
        wait_for(lambda: len(blocks()) > before and blocks()[-1].count("\n") >= len(self.links), timeout,
                 "delay_proxy's totals")
        got = re.findall(r"(\d+) bytes from it", blocks()[-1])
        return [int(n) for n in got[:len(self.links)]]


LEECH_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lt_leech.py")


class Leechers:
    """n libtorrent leechers (lt_leech.py) on a Swarm, without delay, each
    downloading into an empty directory of its own. A set lives for one run:
    start() begins a fresh one, stop() ends it and deletes what it fetched,
    so that every run meets the same swarm."""

    def __init__(self, sw, n):
        self.sw, self.n = sw, n
        self.ports, self.procs, self.dirs = [], [], []
        self.sets = 0

    def choose_ports(self):
        """The next set's ports: the tracker must list them before they announce."""
        ports = set()
        while len(ports) < self.n:
            ports.add(free_port())
        self.ports = sorted(ports)
        return self.ports

    def start(self, timeout):
        """Starts the set on the chosen ports; gives once each answers a handshake."""
        self.sets += 1
        for i, port in enumerate(self.ports):
            d = os.path.join(self.sw.root, f"leecher-{self.sets}-{i}")
            os.makedirs(d)
            self.dirs.append(d)
            self.procs.append(self.sw._start(
                f"libtorrent-leech-{self.sets}-{port}",
                [PYTHON, LEECH_SCRIPT, "--torrent", self.sw.torrent.path, "--save-path", d, "--port", str(port)]))
        for port, proc in zip(self.ports, self.procs):
            wait_for(lambda: not proc.alive() or self.sw._handshake_probe(port), timeout,
                     f"the leecher on port {port} to answer a handshake", interval=0.05)
            if not proc.alive():
                raise HarnessError(f"the leecher on port {port} exited early:\n{proc.log_tail()}")
        self.sw.log(f"{self.n} libtorrent leechers on ports {self.ports}")

    def progress(self):
        """Each leecher's share done, as it last reported it (None: not yet)."""
        shares = []
        for proc in self.procs:
            got = re.findall(r"^progress ([\d.]+)", open(proc.log_path).read(), re.M)
            shares.append(float(got[-1]) if got else None)
        return shares

    def stop(self):
        for proc in self.procs:
            proc.stop()
        # Ended already: the Swarm need not stop them again.
        self.sw._procs = [p for p in self.sw._procs if p not in self.procs]
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        self.procs, self.dirs = [], []


class Churn:
    """Seeders that leave mid-run and come back: those of links `indices` are
    killed once the downloader reports `at` of the data, and started again
    on the same ports `gap_s` later."""

    def __init__(self, indices, at, gap_s):
        self.indices, self.at, self.gap_s = list(indices), at, gap_s

    def bound(self, links, total_bytes, at, gap_s):
        """Seconds our program could take at best when those seeders are away
        for gap_s from the moment `at` of the data is in (at the full bound's
        rate up to then, at that of the links left while they are away)."""
        full, _ = bound(links, total_bytes)
        left, _ = bound([l for i, l in enumerate(links) if i not in self.indices], total_bytes)
        before = at * total_bytes / full
        rest = (1 - at) * total_bytes
        if rest <= left * gap_s:
            return before + rest / left
        return before + gap_s + (rest - left * gap_s) / full


class ChurnRun:
    """One run's churn: on_line (the downloader's line hook) kills the
    seeders at the mark, a timer brings them back; finish() waits for them
    to answer through the proxy again and tells what happened."""

    def __init__(self, links, churn, downloader):
        self.links, self.churn, self.downloader = links, churn, downloader
        self.start = time.monotonic()
        self.killed_at = None
        self.killed_done = None  # the share of the data reported then
        self.back_at = None
        self.error = None
        self._timer = None

    def on_line(self, line):
        done = self.downloader.progress(line)
        if self.killed_at is not None or done is None or done < self.churn.at:
            return
        for i in self.churn.indices:
            self.links.kill(i)
        self.killed_at = time.monotonic()
        self.killed_done = done
        self.links.sw.log(f"killed the seeders of links {self.churn.indices} at {done:.0%}")
        self._timer = threading.Timer(self.churn.gap_s, self._restart)
        self._timer.start()

    def _restart(self):
        try:
            self.back_at = self.links.restart(self.churn.indices)
            self.links.sw.log(f"the seeders of links {self.churn.indices} listen again, "
                              f"{self.back_at - self.killed_at:.1f} s after they were killed")
        except HarnessError as e:
            self.error = str(e)

    def close(self):
        """No restart left pending (once the run is over, or given up)."""
        if self._timer:
            self._timer.cancel()
            self._timer.join()

    def finish(self, timeout=60):
        """{} if the mark was never reached, else when the seeders were
        killed (seconds from the run's start, and the share of the data the
        downloader had reported: aria2c reports once a second) and how long
        they were away."""
        if self.killed_at is None:
            return {}
        self._timer.join()
        if self.error:
            raise HarnessError(self.error)
        for i in self.churn.indices:
            lp = self.links.listen_ports[i]
            wait_for(lambda: self.links.sw._handshake_probe(lp), timeout,
                     f"a handshake through delay_proxy port {lp} after the restart", interval=0.2)
        return {"killed_at_s": round(self.killed_at - self.start, 2), "killed_at_done": self.killed_done,
                "gap_s": round(self.back_at - self.killed_at, 2)}


def fmt_rate(bps):
    if bps is None or math.isinf(bps):
        return "uncapped"
    return f"{bps / 1e6:.2f} MB/s" if bps >= 1e6 else f"{bps / 1e3:.0f} kB/s"


def describe(links):
    """Links (as_dict form) in short, runs of alike ones grouped:
    "9 x 40 ms, 100-200 kB/s; 3 x 40 ms, uncapped"."""
    groups = []
    for l in links:
        key = (l["rtt_ms"], l["rate_Bps"] is None)
        if groups and groups[-1][0] == key:
            groups[-1][1].append(l)
        else:
            groups.append((key, [l]))
    parts = []
    for (rtt, uncapped), ls in groups:
        rates = sorted(l["rate_Bps"] for l in ls if l["rate_Bps"])
        cap = "uncapped" if uncapped else (
            fmt_rate(rates[0]) if rates[0] == rates[-1]
            else f"{fmt_rate(rates[0]).split()[0]}-{fmt_rate(rates[-1])}")
        parts.append(f"{len(ls)} x {rtt:g} ms, {cap}")
    return "; ".join(parts)
