"""A throw-away BitTorrent swarm on 127.0.0.1 for end-to-end runs.

It makes sample data (seeded, so every run has the same bytes), a torrent,
starts opentracker (or StaticTracker, whose list is fixed) and seeders of
three kinds (aria2c, transmission-cli and libtorrent through lt_seed.py)
plus scripted peers (peers.py), runs a downloader in a directory that holds
mnist.torrent and checks the files it wrote. Every process and thread it
starts is stopped when the Swarm is left, however it is left. Nothing talks
to anything but 127.0.0.1.

Run with /usr/bin/python3: it has the libtorrent bindings.
"""

import hashlib
import http.server
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
LOCALHOST = "127.0.0.1"

# Listening ports come from below Linux's ephemeral range (32768 and up), so
# that no outgoing connection takes one between its choice and its use; the
# downloader's announced port 6881 and aria2c's default range lie below.
_PORTS = range(20000, 32768)
_port_rng = random.SystemRandom()


class HarnessError(Exception):
    """The swarm could not be set up or the download failed a check."""


def wait_for(condition, timeout, what, interval=0.05):
    """Polls condition until it is truthy; its value is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout:g}s waiting for {what}")
        time.sleep(interval)


def free_port():
    """A port that is free for TCP and UDP on 127.0.0.1 right now."""
    for _ in range(200):
        port = _port_rng.choice(_PORTS)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                tcp.bind((LOCALHOST, port))
                udp.bind((LOCALHOST, port))
            return port
        except OSError:
            continue
    raise HarnessError("no free port found")


def urlencode(params):
    """A query with every reserved byte as %XX. opentracker does not read '+'
    as a space, so a quote_plus-encoded info hash holding 0x20 would miss."""
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


def port_open(port):
    try:
        with socket.create_connection((LOCALHOST, port), timeout=0.5):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- bencode

def _bdecode(data, i, spans):
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        i += 1
        items = []
        while data[i:i + 1] != b"e":
            item, i = _bdecode(data, i, spans)
            items.append(item)
        return items, i + 1
    if c == b"d":
        i += 1
        d = {}
        while data[i:i + 1] != b"e":
            key, i = _bdecode(data, i, spans)
            start = i
            d[key], i = _bdecode(data, i, spans)
            spans.setdefault(key, (start, i))
        return d, i + 1
    if c.isdigit():
        colon = data.index(b":", i)
        n = int(data[i:colon])
        return data[colon + 1:colon + 1 + n], colon + 1 + n
    raise ValueError(f"bad bencode at offset {i}")


def bencode(value):
    """Encodes ints, bytes, str (as UTF-8), lists and dicts (keys sorted)."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError(f"cannot bencode {type(value).__name__}")


def bdecode(data):
    """Decodes bencode; also gives the byte spans of dictionary values by key
    (first occurrence), which is how the info dictionary's raw bytes are found."""
    spans = {}
    value, end = _bdecode(data, 0, spans)
    if end != len(data):
        raise ValueError("trailing bytes after bencode value")
    return value, spans


class TorrentInfo:
    """What the harness needs of a .torrent file."""

    def __init__(self, path):
        raw = open(path, "rb").read()
        meta, spans = bdecode(raw)
        start, end = spans[b"info"]
        self.path = path
        self.info_hash = hashlib.sha1(raw[start:end]).digest()
        self.announce = meta.get(b"announce", b"").decode()
        info = meta[b"info"]
        self.name = info[b"name"].decode()
        self.piece_length = info[b"piece length"]
        hashes = info[b"pieces"]
        self.piece_hashes = [hashes[k:k + 20] for k in range(0, len(hashes), 20)]
        if b"files" in info:
            self.files = [(os.path.join(self.name, *[p.decode() for p in f[b"path"]]), f[b"length"])
                          for f in info[b"files"]]
        else:
            self.files = [(self.name, info[b"length"])]
        self.total_length = sum(length for _, length in self.files)

    @property
    def num_pieces(self):
        return len(self.piece_hashes)

    def piece_size(self, index):
        return min(self.piece_length, self.total_length - index * self.piece_length)


# ---------------------------------------------------------------- a tracker with a fixed list

class StaticTracker:
    """An HTTP tracker on 127.0.0.1 that answers every announce with the same
    peers, in the order of `ports`, however many were asked for (a tracker
    may send more). opentracker answers a numwant below its count with a
    random sample, so a swarm whose order matters (fast peers listed last)
    needs this one. A scrape counts the listed peers as seeds of the torrent.
    Set `ports` whenever they are known; announces change nothing."""

    INTERVAL = 1800

    def __init__(self, port, info_hash, ports=()):
        self.info_hash = info_hash
        self.ports = list(ports)
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = tracker._answer(urllib.parse.urlsplit(self.path).path)
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass  # a line per request would drown the harness's own

        self._server = http.server.ThreadingHTTPServer((LOCALHOST, port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True, name="static-tracker")
        self._thread.start()

    def _answer(self, path):
        ports = list(self.ports)
        if path == "/announce":
            return bencode({"interval": self.INTERVAL, "complete": len(ports), "incomplete": 0,
                            "peers": b"".join(socket.inet_aton(LOCALHOST) + struct.pack(">H", p) for p in ports)})
        if path == "/scrape":
            return bencode({"files": {self.info_hash: {"complete": len(ports), "incomplete": 0, "downloaded": 0}}})
        return None

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


# ---------------------------------------------------------------- processes

def _die_with_parent():
    # A harness killed outright (a ctest time-out) must not leave seeders behind.
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class Proc:
    """A child process in a session of its own, output to a log file."""

    def __init__(self, name, argv, cwd, log_path, env=None, pipe=False, changes_user=False,
                 stdout=None, stderr_path=None):
        """With pipe, output is left to the caller on popen.stdout (and self.log).
        stdout (an open file) takes standard output elsewhere instead; with
        stderr_path standard error goes to that file, else with the output.
        A program that changes its user loses the parent-death signal, and
        one started by another thread than the main one gets it as soon as
        that thread ends; so these run under a shell that ends them once our
        end of its stdin closes: that happens even when this harness is
        killed outright."""
        self.name = name
        self.argv = argv
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self._pipe = pipe
        tied_by_stdin = changes_user or threading.current_thread() is not threading.main_thread()
        if tied_by_stdin:
            argv = ["/bin/sh", "-c", '"$@" </dev/null & read _; kill $!', "sh"] + argv
        if stdout is None:
            stdout = subprocess.PIPE if pipe else self.log
        stderr = open(stderr_path, "wb") if stderr_path else subprocess.STDOUT
        try:
            self.popen = subprocess.Popen(argv, cwd=cwd,
                                          stdin=subprocess.PIPE if tied_by_stdin else subprocess.DEVNULL,
                                          stdout=stdout, stderr=stderr, env=env, start_new_session=True,
                                          preexec_fn=None if tied_by_stdin else _die_with_parent)
        finally:
            if stderr_path:
                stderr.close()

    @property
    def pid(self):
        return self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def _signal(self, sig):
        try:
            os.killpg(self.popen.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        """Ends it abruptly (SIGKILL), as a crash would."""
        self._signal(signal.SIGKILL)
        self.popen.wait()

    def stop(self, grace=3.0):
        if self.alive():
            self._signal(signal.SIGTERM)
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                self._signal(signal.SIGKILL)
                self.popen.wait()
        if self.popen.stdin:
            self.popen.stdin.close()
        if not self._pipe:  # a piped log is closed by whoever reads the pipe
            self.log.close()

    def log_tail(self, n=30):
        try:
            with open(self.log_path, "rb") as f:
                lines = f.read().decode("utf-8", "replace").replace("\r", "\n").splitlines()
        except OSError:
            return ""
        return "\n".join(lines[-n:])


# ---------------------------------------------------------------- sample data

def write_random_file(path, size, seed, name=None):
    """Seeded pseudo-random bytes: the same name (default: the file's base
    name) and seed give the same bytes."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    rng = random.Random(f"{seed}:{name or os.path.basename(path)}")
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def make_torrent(target, out_path, announce, piece_length):
    """mktorrent where it can (powers of two from 32 KiB), libtorrent otherwise."""
    if piece_length >= 32768 and piece_length & (piece_length - 1) == 0:
        subprocess.run(["mktorrent", "-a", announce, "-l", str(piece_length.bit_length() - 1), "-d",
                        "-t", "2", "-o", out_path, target],
                       check=True, stdout=subprocess.DEVNULL)
    else:
        import libtorrent as lt
        fs = lt.file_storage()
        lt.add_files(fs, target)
        # v1 only: a hybrid torrent would add v2 keys and pad files.
        ct = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v1_only)
        ct.add_tracker(announce)
        lt.set_piece_hashes(ct, os.path.dirname(os.path.abspath(target)))
        with open(out_path, "wb") as f:
            f.write(lt.bencode(ct.generate()))
    return TorrentInfo(out_path)


# ---------------------------------------------------------------- the swarm

class Swarm:
    """Owns a scratch directory and everything started for one run.

    Typical use:
        with Swarm() as sw:
            sw.make_data([("sample.bin", 300000)])
            sw.make_torrent(piece_length=32768)
            sw.start_tracker()
            sw.start_aria2_seeder(); sw.start_transmission_seeder()
            sw.wait_announced(2)
            result = sw.download(Downloader("build/torrent-download"), timeout=120)
            result.expect_complete()
    """

    def __init__(self, scratch=None, keep=False, log=None):
        self.root = scratch or tempfile.mkdtemp(prefix="td-e2e-")
        os.makedirs(self.root, exist_ok=True)
        self.keep = keep
        self.log = log or (lambda msg: print(f"[swarm] {msg}", flush=True))
        self.data_dir = os.path.join(self.root, "data")
        self.torrent = None
        self.target = None
        self.tracker_port = None
        self.tracker = None
        self.static_tracker = None
        self.seeders = []  # (kind, Proc, port)
        self.peers = []  # scripted peers
        self._procs = []
        self._mounts = []
        self._content = None
        self._ok = False

    # -- lifecycle

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self._ok = exc_type is None
        self.close()
        return False

    def close(self):
        for peer in self.peers:
            peer.stop()
        for proc in reversed(self._procs):
            proc.stop()
        if self.static_tracker:
            self.static_tracker.stop()
        self.peers, self._procs, self.static_tracker = [], [], None
        for path in reversed(self._mounts):
            # Lazily, should anything still hold it: the mount must not outlive the run.
            if subprocess.run(["umount", path], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", path], capture_output=True)
        self._mounts = []
        if self._ok and not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        elif not self._ok:
            self.log(f"kept for inspection: {self.root}")

    def _start(self, name, argv, cwd=None, env=None, pipe=False, changes_user=False, stdout=None,
               stderr_path=None):
        log_path = os.path.join(self.root, f"{name}.log")
        proc = Proc(name, argv, cwd or self.root, log_path, env=env, pipe=pipe,
                    changes_user=changes_user, stdout=stdout, stderr_path=stderr_path)
        self._procs.append(proc)
        return proc

    def mount_tmpfs(self, path, size, read_only=False):
        """A tmpfs of size bytes at path (made if missing), unmounted when the
        Swarm is left. Needs root."""
        os.makedirs(path, exist_ok=True)
        options = f"size={size}" + (",ro" if read_only else "")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise HarnessError(f"could not mount a tmpfs at {path} (this case needs root): "
                               f"{(r.stderr or r.stdout).strip()}")
        self._mounts.append(path)
        self.log(f"tmpfs of {size} bytes{' (read-only)' if read_only else ''} at {path}")

    # -- data and torrent

    def make_data(self, files, folder=None, seed=1):
        """files: [(name, size)]. With folder the torrent is multi-file, named
        after the folder; otherwise it must be one file, the torrent's target."""
        base = os.path.join(self.data_dir, folder) if folder else self.data_dir
        for name, size in files:
            write_random_file(os.path.join(base, name), size, seed, name=name)
        if folder:
            self.target = base
        else:
            if len(files) != 1:
                raise HarnessError("several files need a folder")
            self.target = os.path.join(base, files[0][0])

    def announce_url(self):
        if self.tracker_port is None:
            self.tracker_port = free_port()
        return f"http://{LOCALHOST}:{self.tracker_port}/announce"

    def make_torrent(self, piece_length):
        announce = self.announce_url()
        self.torrent = make_torrent(self.target, os.path.join(self.root, "mnist.torrent"), announce,
                                    piece_length)
        self.log(f"torrent: {self.torrent.name}, {self.torrent.total_length} bytes in "
                 f"{len(self.torrent.files)} file(s), {self.torrent.num_pieces} pieces of "
                 f"{self.torrent.piece_length}, info hash {self.torrent.info_hash.hex()}")
        return self.torrent

    def content(self):
        """The torrent's byte stream (files end to end), for scripted peers."""
        if self._content is None:
            buf = bytearray()
            for rel, _ in self.torrent.files:
                with open(os.path.join(self.data_dir, rel), "rb") as f:
                    buf += f.read()
            self._content = bytes(buf)
        return self._content

    # -- tracker

    def start_tracker(self, whitelist=None):
        """opentracker, which serves only the info hashes of whitelist
        (default: the torrent's) and refuses others with a failure reason."""
        if whitelist is None:
            whitelist = [self.torrent.info_hash]
        tdir = os.path.join(self.root, "tracker")
        os.makedirs(tdir, exist_ok=True)
        with open(os.path.join(tdir, "whitelist"), "w") as f:
            f.write("".join(h.hex() + "\n" for h in whitelist))
        # opentracker chroots to tdir and then runs as nobody: it must be able to read it.
        os.chmod(self.root, 0o755)
        os.chmod(tdir, 0o755)
        os.chmod(os.path.join(tdir, "whitelist"), 0o644)
        port = self.tracker_port
        self.tracker = self._start("opentracker", ["opentracker", "-i", LOCALHOST, "-p", str(port),
                                                   "-P", str(port), "-d", tdir, "-w", "whitelist"],
                                   cwd=tdir, changes_user=True)
        wait_for(lambda: port_open(port) or not self.tracker.alive(), 10, "opentracker to listen")
        if not self.tracker.alive():
            raise HarnessError(f"opentracker did not start:\n{self.tracker.log_tail()}")
        self.log(f"opentracker on port {port}")

    def start_static_tracker(self, ports=()):
        """A StaticTracker at the torrent's announce URL instead of opentracker:
        it lists 127.0.0.1 at these ports, in this order, to every announce.
        Set its `ports` later for peers whose ports are not known yet."""
        self.static_tracker = StaticTracker(self.tracker_port, self.torrent.info_hash, ports)
        self.log(f"static tracker on port {self.tracker_port}")
        return self.static_tracker

    def announce(self, info_hash, port, left=0):
        """Announces a peer at 127.0.0.1:port for info_hash (whether or not
        anything listens there); gives the tracker's decoded answer."""
        q = urlencode({"info_hash": info_hash, "peer_id": b"-HARNESS" + os.urandom(12), "port": port,
                       "uploaded": 0, "downloaded": 0, "left": left, "event": "started",
                       "compact": 1, "numwant": 0})
        with urllib.request.urlopen(f"http://{LOCALHOST}:{self.tracker_port}/announce?{q}",
                                    timeout=5) as r:
            meta, _ = bdecode(r.read())
        return meta

    def scrape(self):
        """(seeders, leechers) the tracker knows for the torrent."""
        q = urlencode({"info_hash": self.torrent.info_hash})
        with urllib.request.urlopen(f"http://{LOCALHOST}:{self.tracker_port}/scrape?{q}",
                                    timeout=5) as r:
            meta, _ = bdecode(r.read())
        entry = meta.get(b"files", {}).get(self.torrent.info_hash, {})
        return entry.get(b"complete", 0), entry.get(b"incomplete", 0)

    def wait_announced(self, n, timeout=60):
        """Waits until the tracker lists at least n peers and every seeder
        started so far completes a handshake for the torrent."""
        def announced():
            for kind, proc, port in self.seeders:
                if not proc.alive():
                    raise HarnessError(f"{kind} seeder exited early:\n{proc.log_tail()}")
            seeds, leechers = self.scrape()
            return seeds + leechers >= n
        wait_for(announced, timeout, f"{n} peers to announce themselves", interval=0.2)
        # Just after its announce transmission turns away a connection from
        # 127.0.0.1 (while it is busy with 127.0.0.1 itself, it seems), and a
        # downloader that dials each peer once would lose it for good.
        for kind, _, port in self.seeders:
            wait_for(lambda: self._handshake_probe(port), timeout,
                     f"the {kind} seeder on port {port} to answer a handshake", interval=0.2)

    def _handshake_probe(self, port):
        """A handshake, then an orderly close that waits for the seeder's own
        close, so that it has let go of the probe before anyone else dials."""
        hello = (bytes([19]) + b"BitTorrent protocol" + bytes(8) + self.torrent.info_hash
                 + b"-PROBE0-" + os.urandom(12))
        try:
            with socket.create_connection((LOCALHOST, port), timeout=5) as s:
                s.sendall(hello)
                got = b""
                while len(got) < 68:
                    chunk = s.recv(68 - len(got))
                    if not chunk:
                        return False
                    got += chunk
                if got[28:48] != self.torrent.info_hash:
                    return False
                s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass
                return True
        except OSError:
            return False

    # -- real seeders

    def _data_parent(self):
        return os.path.dirname(self.target)

    def start_aria2_seeder(self, upload_limit_kib=None):
        port = free_port()
        argv = ["aria2c", "--no-conf=true", "--seed-ratio=0.0", "--bt-seed-unverified=true",
                "--check-integrity=false", "--enable-dht=false", "--enable-dht6=false",
                "--bt-enable-lpd=false", "--enable-peer-exchange=false", f"--listen-port={port}",
                "--interface=127.0.0.1", "--disable-ipv6=true", "--bt-external-ip=127.0.0.1",
                f"--dir={self._data_parent()}", "--file-allocation=none", "--summary-interval=0",
                "--console-log-level=notice", "--auto-save-interval=0", "--bt-detach-seed-only=true"]
        if upload_limit_kib:
            argv.append(f"--max-upload-limit={upload_limit_kib}K")
        argv.append(self.torrent.path)
        proc = self._start(f"aria2c-seed-{port}", argv)
        self.seeders.append(("aria2c", proc, port))
        self.log(f"aria2c seeder on port {port}" + (f", {upload_limit_kib} KiB/s" if upload_limit_kib else ""))
        return proc

    def start_transmission_seeder(self, upload_limit_kib=None):
        # Another process may take the port between free_port() and
        # transmission's bind, and transmission then seeds on without a
        # listening port: it is started again on another one.
        for _ in range(3):
            proc, port = self._start_transmission(upload_limit_kib)
            if not self._lost_its_port(proc):
                break
            self.log(f"transmission-cli could not bind port {port}; trying another")
            proc.stop()
        self.seeders.append(("transmission", proc, port))
        self.log(f"transmission-cli seeder on port {port}" + (f", {upload_limit_kib} KiB/s" if upload_limit_kib else ""))
        return proc

    @staticmethod
    def _lost_its_port(proc):
        """Whether transmission said at start that its port was taken (it
        says so before it goes on to the torrent)."""
        def said():
            try:
                with open(proc.log_path, "rb") as f:
                    text = f.read()
            except OSError:
                return None
            if b"Couldn't bind port" in text:
                return True
            if any(m in text for m in (b"Queued for verification", b"Verifying torrent", b"Seeding")) or not proc.alive():
                return False
            return None
        deadline = time.time() + 10
        while time.time() < deadline:
            verdict = said()
            if verdict is not None:
                return verdict
            time.sleep(0.05)
        return False

    def _start_transmission(self, upload_limit_kib):
        port = free_port()
        cfg = os.path.join(self.root, f"transmission-{port}")
        os.makedirs(cfg, exist_ok=True)
        import json
        settings = {
            "dht-enabled": False, "lpd-enabled": False, "pex-enabled": False, "utp-enabled": False,
            "port-forwarding-enabled": False, "bind-address-ipv4": LOCALHOST,
            "bind-address-ipv6": "::1", "peer-port": port, "peer-port-random-on-start": False,
            "encryption": 0, "blocklist-enabled": False, "ratio-limit-enabled": False,
            "idle-seeding-limit-enabled": False, "rpc-enabled": False,
            "download-dir": self._data_parent(), "incomplete-dir-enabled": False,
            "speed-limit-up-enabled": bool(upload_limit_kib),
            "speed-limit-up": int(upload_limit_kib or 0), "message-level": 3,
        }
        with open(os.path.join(cfg, "settings.json"), "w") as f:
            json.dump(settings, f)
        argv = ["transmission-cli", "-g", cfg, "-w", self._data_parent(), "-p", str(port), "-M",
                "-et"]
        argv += ["-u", str(int(upload_limit_kib))] if upload_limit_kib else ["-U"]
        argv.append(self.torrent.path)
        # HOME too: transmission looks there for more configuration.
        env = dict(os.environ, HOME=cfg)
        return self._start(f"transmission-seed-{port}", argv, env=env), port

    def start_lt_seeder(self, upload_limit_kib=None, announce=True, port=None):
        """announce=False: the seeder tells the tracker nothing (and so dials
        no one); whoever fronts it registers the address to list, see announce().
        port: that of a seeder that was stopped, which this one replaces (in
        self.seeders too), so that it comes back at the same address."""
        again = port is not None
        port = port or free_port()
        name = f"libtorrent-seed-{port}"
        if again:
            self.seeders = [s for s in self.seeders if s[2] != port]
            # A log of its own: the one before may tell why it went.
            name += f"-{sum(p.name.startswith(name) for p in self._procs) + 1}"
        argv = [PYTHON, os.path.join(HERE, "lt_seed.py"), "--torrent", self.torrent.path,
                "--save-path", self._data_parent(), "--port", str(port)]
        if upload_limit_kib:
            argv += ["--upload-limit", str(int(upload_limit_kib * 1024))]
        if not announce:
            argv.append("--no-announce")
        proc = self._start(name, argv)
        self.seeders.append(("libtorrent", proc, port))
        self.log(f"libtorrent seeder on port {port}" + (f", {upload_limit_kib} KiB/s" if upload_limit_kib else ""))
        return proc

    # -- scripted peers

    def start_peer(self, peer_class=None, tracked=True, **kwargs):
        """A scripted peer (peers.ScriptedPeer, or peer_class, a kind of it),
        started, and announced to the swarm's tracker when tracked (a case
        that answers announces itself lists the peer on its own)."""
        if peer_class is None:
            from peers import ScriptedPeer as peer_class
        kwargs.setdefault("log_dir", self.root)
        peer = peer_class(self.torrent, self.content(), **kwargs)
        self.peers.append(peer)
        peer.start()
        if tracked:
            peer.announce(f"http://{LOCALHOST}:{self.tracker_port}/announce")
        self.log(f"scripted peer {peer.name} on port {peer.port}, id {peer.peer_id[:8].decode()}..., "
                 f"{len(peer.have)}/{self.torrent.num_pieces} pieces")
        return peer

    # -- the download

    def download(self, downloader, timeout, **kwargs):
        """Runs the downloader (see Downloader.run for the options)."""
        return downloader.run(self, timeout, **kwargs)

    def verify_pieces(self, out_dir, indices):
        """Those pieces of the torrent, read from the files under out_dir, equal
        the source's; the files may be incomplete otherwise."""
        buf = bytearray()
        for rel, length in self.torrent.files:
            try:
                with open(os.path.join(out_dir, rel), "rb") as f:
                    data = f.read(length)
            except OSError:
                data = b""
            buf += data.ljust(length, b"\0")
        content = self.content()
        t = self.torrent
        return [f"piece {i}: differs from the source" for i in indices
                if buf[i * t.piece_length:i * t.piece_length + t.piece_size(i)]
                != content[i * t.piece_length:i * t.piece_length + t.piece_size(i)]]

    def verify(self, out_dir):
        """Every file of the torrent under out_dir equals its source, byte for byte."""
        problems = []
        for rel, length in self.torrent.files:
            src, dst = os.path.join(self.data_dir, rel), os.path.join(out_dir, rel)
            if not os.path.isfile(dst):
                problems.append(f"{rel}: missing")
                continue
            size = os.path.getsize(dst)
            if size != length:
                problems.append(f"{rel}: {size} bytes, expected {length}")
                continue
            with open(src, "rb") as a, open(dst, "rb") as b:
                offset = 0
                while True:
                    x, y = a.read(1 << 20), b.read(1 << 20)
                    if x != y:
                        k = next(i for i in range(min(len(x), len(y))) if x[i] != y[i])
                        problems.append(f"{rel}: differs from byte {offset + k}")
                        break
                    if not x:
                        break
                    offset += len(x)
        return problems


# ---------------------------------------------------------------- downloaders

_PROGRAM_PIECE = re.compile(r"^Piece \d+ completed! Progress: (\d+)/(\d+)")
_ARIA2_PERCENT = re.compile(r"\[#\w+ \S+?/\S+?\((\d+)%\)")


_FATAL_PREFIX = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class Result:
    """lines: standard output; err_lines: standard error."""

    def __init__(self, swarm, out_dir, rc, lines, elapsed, timed_out, log_path, err_lines=()):
        self.swarm, self.out_dir, self.rc, self.lines = swarm, out_dir, rc, lines
        self.elapsed, self.timed_out, self.log_path = elapsed, timed_out, log_path
        self.err_lines = list(err_lines)

    def tail(self, n=40):
        text = "\n".join(self.lines[-n:])
        if self.err_lines:
            text += "\n[stderr]\n" + "\n".join(self.err_lines[-n:])
        return text

    def has_line(self, pattern):
        rx = re.compile(pattern)
        return any(rx.search(line) for line in self.lines)

    def expect_fatal(self, pattern):
        """Exit status 1 and a dated line on standard error whose message
        matches pattern (a regular expression, anchored at the message's start)."""
        if self.timed_out:
            raise HarnessError(f"downloader still running at its time limit ({self.elapsed:.0f}s), "
                               f"expected a fatal exit; last lines:\n{self.tail()}")
        rx = re.compile(_FATAL_PREFIX + pattern)
        if not any(rx.search(line) for line in self.err_lines):
            raise HarnessError(f"no fatal line matching {pattern!r} on standard error (exit status "
                               f"{self.rc}); last lines:\n{self.tail()}\nfull output: {self.log_path}")
        if self.rc != 1:
            raise HarnessError(f"exit status {self.rc} after the fatal line, expected 1")

    def expect_complete(self):
        """Exit status 0 and every file byte-identical to its source."""
        if self.timed_out:
            raise HarnessError(f"download did not finish within its time limit ({self.elapsed:.0f}s); "
                               f"last lines:\n{self.tail()}\nfull output: {self.log_path}")
        if self.rc != 0:
            raise HarnessError(f"downloader exited with status {self.rc}; last lines:\n{self.tail()}"
                               f"\nfull output: {self.log_path}")
        problems = self.swarm.verify(self.out_dir)
        if problems:
            raise HarnessError("downloaded files differ from the source:\n  " + "\n  ".join(problems))


def expect_connected(result, downloader, ports):
    """The program says it connected to each of these ports (its STEP 6 lines),
    so a case meant for several seeders cannot pass on one of them alone."""
    if downloader.kind != "program":
        return
    missing = [p for p in ports if not result.has_line(rf"^   ✅ Connected to 127\.0\.0\.1:{p}$")]
    if missing:
        raise HarnessError(f"no connection to the peer(s) on port(s) {missing}; its lines:\n"
                           + "\n".join(l for l in result.lines if l.startswith("   ")))


class Downloader:
    """The program under test, or aria2c as a stand-in (chosen by the path's name).
    prefix goes in front of the command line (e.g. /usr/bin/time -v -o FILE)."""

    def __init__(self, command, prefix=()):
        self.command = command
        self.prefix = list(prefix)
        self.kind = "aria2c" if os.path.basename(command).startswith("aria2c") else "program"

    def argv(self, out_dir, args=None):
        if args is not None:
            # The program's own options and arguments, "{out}" standing for out_dir.
            return [self.command] + [a.replace("{out}", out_dir) for a in args]
        if self.kind == "aria2c":
            return [self.command, "--no-conf=true", "--seed-time=0", "--enable-dht=false",
                    "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                    f"--listen-port={free_port()}", "--interface=127.0.0.1", "--disable-ipv6=true",
                    "--file-allocation=none", "--summary-interval=1", "--console-log-level=warn",
                    "--allow-overwrite=true", "--auto-file-renaming=false", "-d", out_dir,
                    "mnist.torrent"]
        # The first argument is ignored by the program; the second is the output directory.
        return [self.command, "x", out_dir]

    def progress(self, line):
        """Fraction done, when the line tells it, else None."""
        if self.kind == "aria2c":
            m = _ARIA2_PERCENT.search(line)
            return int(m.group(1)) / 100 if m else None
        m = _PROGRAM_PIECE.search(line)
        return int(m.group(1)) / int(m.group(2)) if m else None

    def run(self, swarm, timeout, on_line=None, echo=False, work_name="client", out_dir=None,
            stdout="pipe", torrent_path=None, args=None, signal_at=None):
        """Runs in ROOT/work_name, which gets the torrent (torrent_path, default
        the swarm's) as mnist.torrent; files go to out_dir (default
        ROOT/work_name/downloads). stdout: "pipe" (read into the result),
        "full" (/dev/full) or "closed". Standard error is kept apart.
        args: the program's arguments instead of the usual two ("{out}" for
        out_dir). signal_at: (fraction, signal), sent once the progress
        reaches that fraction; result.signalled_at tells when."""
        work = os.path.join(swarm.root, work_name)
        os.makedirs(work, exist_ok=True)
        shutil.copyfile(torrent_path or swarm.torrent.path, os.path.join(work, "mnist.torrent"))
        out_dir = out_dir or os.path.join(work, "downloads")
        argv = self.prefix + self.argv(out_dir, args)
        if stdout == "closed":
            argv = ["/bin/sh", "-c", 'exec "$@" >&-', "sh"] + argv
        swarm.log(f"running {' '.join(argv)} in {work} (limit {timeout:g}s, stdout {stdout})")
        lines = []
        done_at = []  # seconds from start to the line that first reported 100%
        name = f"downloader-{work_name}"
        stderr_path = os.path.join(swarm.root, f"{name}.stderr")
        sink = None
        if stdout == "full":
            sink = open("/dev/full", "wb")
        elif stdout == "closed":
            sink = subprocess.DEVNULL  # closed by the shell before the program starts
        elif stdout != "pipe":
            raise ValueError(f"unknown stdout mode {stdout!r}")
        start = time.monotonic()
        try:
            proc = swarm._start(name, argv, cwd=work, pipe=sink is None, stdout=sink,
                                stderr_path=stderr_path)
        finally:
            if hasattr(sink, "close"):
                sink.close()
        popen = proc.popen
        signalled_at = []

        def pump():
            for raw in popen.stdout:
                proc.log.write(raw)
                proc.log.flush()
                for line in raw.decode("utf-8", "replace").replace("\r", "\n").splitlines():
                    lines.append(line)
                    done = self.progress(line)
                    if not done_at and done == 1:
                        done_at.append(time.monotonic() - start)
                    if signal_at and not signalled_at and done is not None and done >= signal_at[0]:
                        popen.send_signal(signal_at[1])
                        signalled_at.append(done)
                        swarm.log(f"sent signal {signal_at[1]} at {done:.0%}")
                    if echo:
                        print(line, flush=True)
                    if on_line:
                        try:
                            on_line(line)
                        except Exception as e:  # a failing hook must not hide the download's end
                            swarm.log(f"line hook failed: {e}")
            proc.log.close()

        reader = threading.Thread(target=pump, daemon=True)
        if popen.stdout:
            reader.start()
        timed_out = False
        try:
            popen.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            proc.stop(grace=5)
        elapsed = time.monotonic() - start
        if popen.stdout:
            reader.join(5)
        with open(stderr_path, "rb") as f:
            err_lines = f.read().decode("utf-8", "replace").splitlines()
        if echo:
            for line in err_lines:
                print(line, flush=True)
        swarm.log(f"downloader ended: status {popen.returncode} after {elapsed:.1f}s"
                  + (" (time limit)" if timed_out else ""))
        result = Result(swarm, out_dir, popen.returncode, lines, elapsed, timed_out, proc.log_path,
                        err_lines)
        result.done_at = done_at[0] if done_at else None
        result.signalled_at = signalled_at[0] if signalled_at else None
        return result
