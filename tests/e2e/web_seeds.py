"""Web seed cases: the torrent's "url-list" served on 127.0.0.1 by nginx
(started and stopped by each case) or, for the faults nginx cannot script,
by a small range server of our own. Registered by run_e2e.py."""

import http.server
import os
import re
import shutil
import threading
import time

from swarm import HarnessError, LOCALHOST, bdecode, bencode, free_port, port_open, wait_for

KIB, MIB = 1024, 1024 * 1024
FAST_ARGS = ["--fast", "mnist.torrent", "{out}"]
WEB_SEEDS_HINT = "💡 This torrent has web seeds: run again with --fast to use them"
FAST_HINT = "💡 Run again with --fast to ask the trackers for more peers, and to ask them again"
_FATAL_PREFIX = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

CASES = []


def web_case(fn):
    CASES.append(fn)
    return fn


def register(case, program_only):
    global _program_only
    _program_only = program_only
    for fn in CASES:
        case(fn)


_program_only = None


class Nginx:
    """nginx on a free loopback port. Each location serves a directory (a
    torrent's data root: BEP 19 maps a seed address ending in "/" to
    address + name [+ "/" + path]); /absent/ holds nothing, /moved/ redirects
    to /good/, /norange/ serves /good/'s files but ignores Range, /slow/
    serves them at 512 KiB/s. The access log tells which files were asked
    for, and how many bytes went out."""

    def __init__(self, sw, good, bad=None):
        self.dir = os.path.join(sw.root, f"nginx-{len(os.listdir(sw.root))}")
        os.makedirs(os.path.join(self.dir, "empty"), exist_ok=True)
        self.port = free_port()
        # A root master hands its workers to "nobody": the data must be readable.
        user = "user root;" if os.geteuid() == 0 else ""
        bad_location = f"location /bad/ {{ alias {bad}/; }}" if bad else ""
        conf = f"""{user}
worker_processes 1;
events {{ worker_connections 256; }}
http {{
  access_log {self.dir}/access.log;
  default_type application/octet-stream;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen {LOCALHOST}:{self.port};
    location /good/ {{ alias {good}/; }}
    {bad_location}
    location /absent/ {{ alias {self.dir}/empty/; }}
    location /moved/ {{ rewrite ^/moved/(.*)$ /good/$1 redirect; }}
    location /norange/ {{ alias {good}/; max_ranges 0; }}
    location /slow/ {{ alias {good}/; limit_rate 512k; }}
  }}
}}
"""
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(conf)
        binary = "/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else "nginx"
        self.proc = sw._start(f"nginx-{self.port}", [binary, "-p", self.dir, "-c", f"{self.dir}/nginx.conf",
                                                     "-e", f"{self.dir}/error.log",
                                                     "-g", f"daemon off; pid {self.dir}/pid;"])
        wait_for(lambda: port_open(self.port) or not self.proc.alive(), 10, "nginx to listen")
        if not self.proc.alive():
            raise HarnessError(f"nginx did not start:\n{self._error_log()}")
        sw.log(f"nginx on port {self.port}, serving {good}" + (f" and {bad}" if bad else ""))

    def url(self, location):
        return f"http://{LOCALHOST}:{self.port}/{location}/"

    def _error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def requests(self, location, sent=False):
        """(status, path) of each request under /location/, in order; with
        sent, (status, path, bytes of body sent)."""
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        got = []
        for line in lines:
            m = re.search(r'"GET (\S+) HTTP/[\d.]+" (\d+) (\d+)', line)
            if m and m.group(1).startswith(f"/{location}/"):
                got.append((int(m.group(2)), m.group(1)) + ((int(m.group(3)),) if sent else ()))
        return got


class RangeServer:
    """Serves the files under root with single byte ranges, like a plain
    web server, except for its fault: busy_for answers 503 with
    "Retry-After: busy_for" to every request within busy_for seconds of
    the first (a first burst of several); cut_every answers every range
    with its full length announced but half of it sent, then closes."""

    def __init__(self, sw, root, busy_for=None, cut_every=False):
        self.root, self.busy_for, self.cut_every = root, busy_for, cut_every
        self.times = []  # (monotonic time, status) of each request
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with server.lock:
                    now = time.monotonic()
                    busy = server.busy_for and (not server.times or now < server.times[0][0] + server.busy_for)
                    server.times.append((now, 503 if busy else 200))
                if busy:
                    self.send_response(503)
                    self.send_header("Retry-After", str(server.busy_for))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                path = os.path.join(server.root, *[p for p in self.path.split("?")[0].split("/") if p][1:])
                if not os.path.isfile(path):
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                size = os.path.getsize(path)
                m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
                start = int(m.group(1)) if m else 0
                end = min(int(m.group(2)), size - 1) if m and m.group(2) else size - 1
                with open(path, "rb") as f:
                    f.seek(start)
                    body = f.read(end - start + 1)
                self.send_response(206 if m else 200)
                if m:
                    self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if server.cut_every:
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.port = free_port()
        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that gives up on a cut range is the point, not news

        self._server = Server((LOCALHOST, self.port), Handler)
        self._server.daemon_threads = True
        threading.Thread(target=self._server.serve_forever, daemon=True, name="range-server").start()
        sw.log(f"range server on port {self.port}" + (f", busy for {busy_for} s" if busy_for else "")
               + (", cutting every range" if cut_every else ""))

    def url(self, location="seed"):
        # The first path element is the location; the rest lies under root.
        return f"http://{LOCALHOST}:{self.port}/{location}/"

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


def with_web_seeds(sw, name, seeds, tracker=True):
    """The swarm's torrent with "url-list" (the info, and so the info hash,
    unchanged), without any tracker when tracker is False."""
    meta, _ = bdecode(open(sw.torrent.path, "rb").read())
    meta[b"url-list"] = [s.encode() for s in seeds]
    if not tracker:
        meta.pop(b"announce", None)
        meta.pop(b"announce-list", None)
    path = os.path.join(sw.root, "torrents", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bencode(meta))
    return path


def data_root(sw):
    """The directory a seed address ending in "/" stands for."""
    return sw.data_dir


def corrupt_copy(sw, rel):
    """A copy of the data root with file rel's bytes changed throughout."""
    root = os.path.join(sw.root, "corrupt")
    shutil.copytree(sw.data_dir, root)
    path = os.path.join(root, rel)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        for k in range(0, len(data), 1000):
            data[k] ^= 0xFF
        f.seek(0)
        f.write(data)
    return root


def fetch(dl, sw, torrent_path, timeout=90):
    """A --fast run of torrent_path; aria2c, a stand-in that fetches url-list
    on its own, gets its usual arguments."""
    args = FAST_ARGS if dl.kind == "program" else None
    return sw.download(dl, timeout, torrent_path=torrent_path, args=args)


def expect_line(result, pattern, why):
    if not result.has_line(pattern):
        raise HarnessError(f"no line matching {pattern!r} ({why}):\n{result.tail()}")


def expect_seed_line(result, dl, url, reason, outcome):
    """The program named the seed (escaped as a string is; these addresses
    are plain ASCII) with the reason and what follows."""
    if dl.kind == "program":
        expect_line(result, rf"⚠️ Web seed {re.escape(url)}\S*: {reason}; {outcome}$", "the seed's fault was told")


def expect_served(nginx, location, why, status=(200, 206)):
    got = [s for s, _ in nginx.requests(location) if s in status]
    if not got:
        raise HarnessError(f"nginx served nothing under /{location}/ with status {status}: {why}; "
                           f"its requests: {nginx.requests(location)[:10]}")


# ---------------------------------------------------------------- the cases

@web_case
def web_seeds_unused_without_fast(dl, sw):
    """Without --fast "url-list" is ignored: a torrent whose tracker lists
    no peer, or only one that does not listen, or that names no tracker,
    ends as it would without web seeds, and the line after the fatal one
    says that --fast would use them."""
    _program_only(dl)
    sw.make_data([("sample.bin", 200 * KIB)])
    sw.make_torrent(piece_length=32 * KIB)
    tracker = sw.start_static_tracker()
    nginx = Nginx(sw, data_root(sw))
    path = with_web_seeds(sw, "seeded.torrent", [nginx.url("good")])
    trackerless = with_web_seeds(sw, "trackerless.torrent", [nginx.url("good")], tracker=False)
    variants = [
        ("no peer listed", path, [], r"❌ No peers available from tracker$", [WEB_SEEDS_HINT, FAST_HINT]),
        ("a dead peer listed", path, [free_port()],
         r"❌ Could not connect to any peers\. Try a different network or VPN\.$", [WEB_SEEDS_HINT, FAST_HINT]),
        ("no tracker", trackerless, [],
         r"❌ Failed to parse torrent: torrent validation failed: no announce URLs provided$", [WEB_SEEDS_HINT]),
    ]
    problems = []
    for k, (name, torrent, ports, fatal, after) in enumerate(variants):
        tracker.ports = ports
        result = sw.download(dl, 60, torrent_path=torrent, work_name=f"client-{k}")
        try:
            result.expect_fatal(fatal)
            at = next(i for i, line in enumerate(result.err_lines) if re.search(_FATAL_PREFIX + fatal, line))
            if result.err_lines[at + 1:] != after:
                raise HarnessError(f"after the fatal line: {result.err_lines[at + 1:]}")
        except HarnessError as e:
            problems.append(f"{name}: {e}")
    if problems:
        raise HarnessError("\n".join(problems))
    if nginx.requests("good"):
        raise HarnessError(f"the web seed was asked without --fast: {nginx.requests('good')[:5]}")


@web_case
def web_seed_alone_single_file(dl, sw):
    """A single-file torrent whose tracker lists no peer: --fast goes on with
    its one web seed, which carries every byte."""
    sw.make_data([("sample.bin", 3 * MIB + 1234)])
    sw.make_torrent(piece_length=64 * KIB)
    sw.start_static_tracker()  # opentracker would list our own address back
    nginx = Nginx(sw, data_root(sw))
    path = with_web_seeds(sw, "single.torrent", [nginx.url("good")])
    result = fetch(dl, sw, path)
    result.expect_complete()
    expect_served(nginx, "good", "the only source")
    if dl.kind == "program":
        expect_line(result, r"^    Web seeds: 1$", "the summary counts the seeds")
        expect_line(result, r"^⚠️ No peers available from tracker: going on with the web seeds$",
                    "a tracker without peers does not end a run with web seeds")


@web_case
def web_seed_alone_multi_file_no_tracker(dl, sw):
    """A multi-file torrent with no tracker at all: every file, a piece
    spanning several of them included, comes from the web seed."""
    sw.make_data([("a.bin", 700 * KIB), ("sub/b.bin", 5 * KIB), ("c.bin", 1 * MIB + 77)], folder="set")
    sw.make_torrent(piece_length=64 * KIB)
    nginx = Nginx(sw, data_root(sw))
    path = with_web_seeds(sw, "multi.torrent", [nginx.url("good")], tracker=False)
    result = fetch(dl, sw, path)
    result.expect_complete()
    served = {p for s, p in nginx.requests("good") if s in (200, 206)}
    for rel, _ in sw.torrent.files:
        if f"/good/{rel}" not in served:
            raise HarnessError(f"{rel} was never asked of the web seed: {sorted(served)}")
    if dl.kind == "program":
        expect_line(result, r"^⚠️ No tracker: fetching from the web seeds only$", "the announce is skipped")
        if result.has_line(r"Announce URL:"):
            raise HarnessError("the summary has an announce URL line for a torrent that names no tracker:\n"
                               + result.tail())


@web_case
def web_seed_beside_seeder(dl, sw):
    """A web seed and a real seeder, both rate-limited so that neither
    finishes alone first: both carry data (the web seed less than all)."""
    sw.make_data([("sample.bin", 4 * MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    sw.start_tracker()
    sw.start_lt_seeder(upload_limit_kib=256)
    sw.wait_announced(1)
    nginx = Nginx(sw, data_root(sw))
    path = with_web_seeds(sw, "beside.torrent", [nginx.url("slow")])
    result = fetch(dl, sw, path)
    result.expect_complete()
    served = sum(n for status, _, n in nginx.requests("slow", sent=True) if status in (200, 206))
    sw.log(f"the web seed sent {served // KIB} KiB of {sw.torrent.total_length // KIB}")
    if not 0 < served < sw.torrent.total_length:
        raise HarnessError(f"the web seed sent {served} bytes of {sw.torrent.total_length}: "
                           f"the two sources did not share the download")
    if dl.kind == "program":
        port = sw.seeders[0][2]
        expect_line(result, rf"^   ✅ Connected to 127\.0\.0\.1:{port}$", "the seeder was used too")


@web_case
def web_seed_wrong_bytes_dropped(dl, sw):
    """A web seed whose copy of one file is corrupt: the first piece that
    fails its hash drops it, and the pieces come from a seeder instead."""
    _program_only(dl)
    sw.make_data([("a.bin", 1 * MIB), ("b.bin", 1 * MIB)], folder="set")
    sw.make_torrent(piece_length=64 * KIB)
    sw.start_tracker()
    sw.start_lt_seeder(upload_limit_kib=512)
    sw.wait_announced(1)
    nginx = Nginx(sw, data_root(sw), bad=corrupt_copy(sw, "set/b.bin"))
    url = nginx.url("bad")
    path = with_web_seeds(sw, "corrupt.torrent", [url])
    result = fetch(dl, sw, path, timeout=120)
    result.expect_complete()
    if not any(p.endswith("/b.bin") for s, p in nginx.requests("bad") if s in (200, 206)):
        raise HarnessError("the corrupt file was never fetched from the web seed, so the case proved nothing")
    expect_line(result, rf"^❌ Web seed {re.escape(url)}\S*: piece \d+ failed verification; not used again$",
                "the seed serving wrong bytes is dropped")


@web_case
def web_seed_faults_beside_good_seed(dl, sw):
    """Seeds that fail, each beside one good seed: one whose files are
    absent (404), one that ignores Range (200 with the whole file), one that
    cuts every range short. Each is named with its reason and rests, and
    the good seed carries the pieces."""
    _program_only(dl)
    sw.make_data([("sample.bin", 2 * MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    nginx = Nginx(sw, data_root(sw))
    cutting = RangeServer(sw, data_root(sw), cut_every=True)
    try:
        faults = [
            ("404", nginx.url("absent"), r"not found\b.*"),
            ("ignores Range", nginx.url("norange"), "ignores Range"),
            ("closes mid-range", cutting.url(), "closed mid-range"),
        ]
        problems = []
        for name, url, reason in faults:
            path = with_web_seeds(sw, f"{name.replace(' ', '-')}.torrent", [url, nginx.url("good")], tracker=False)
            result = sw.download(dl, 90, torrent_path=path, args=FAST_ARGS, work_name=f"client-{name.replace(' ', '-')}")
            try:
                result.expect_complete()
                expect_seed_line(result, dl, url, reason, r"(tried again in \d+ s|not tried again)")
            except HarnessError as e:
                problems.append(f"{name}: {e}")
        if problems:
            raise HarnessError("\n".join(problems))
        expect_served(nginx, "absent", "the 404 seed was never asked", status=(404,))
        expect_served(nginx, "norange", "the seed that ignores Range was never asked", status=(200,))
        if not cutting.times:
            raise HarnessError("the seed that cuts ranges was never asked")
    finally:
        cutting.stop()


@web_case
def web_seed_busy_then_serves(dl, sw):
    """The only source answers 503 with Retry-After 2 to its first requests:
    the seed is not asked again before those 2 s, and then carries every
    byte."""
    _program_only(dl)
    sw.make_data([("sample.bin", 1 * MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    busy = RangeServer(sw, data_root(sw), busy_for=2)
    try:
        path = with_web_seeds(sw, "busy.torrent", [busy.url()], tracker=False)
        result = fetch(dl, sw, path)
        result.expect_complete()
        expect_seed_line(result, dl, busy.url(), ".+", r"tried again in \d+ s")
        # Requests sent together with the first may follow it by a moment.
        first = busy.times[0][0]
        early = [round(t - first, 2) for t, _ in busy.times if 0.5 < t - first < 1.5]
        if early:
            raise HarnessError(f"asked again {early} s after a 503 with Retry-After 2")
    finally:
        busy.stop()


@web_case
def web_seed_redirected_after_dead_peer(dl, sw):
    """The tracker lists one peer that does not listen, and the web seed
    answers with a 302 to the real files: the failed dial does not end the
    run, and the redirect is followed to every byte."""
    sw.make_data([("sample.bin", 1 * MIB + 5)])
    sw.make_torrent(piece_length=64 * KIB)
    sw.start_static_tracker(ports=[free_port()])
    nginx = Nginx(sw, data_root(sw))
    path = with_web_seeds(sw, "moved.torrent", [nginx.url("moved")])
    result = fetch(dl, sw, path, timeout=120)
    result.expect_complete()
    expect_served(nginx, "moved", "no redirect was given", status=(302,))
    expect_served(nginx, "good", "the redirect was not followed")
    if dl.kind == "program":
        expect_line(result, r"^⚠️ Could not connect to any peers: going on with "
                            r"the web seeds$", "a peer that does not connect does not end a run with web seeds")
