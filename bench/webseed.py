"""A web seed on a Swarm: Debian's nginx serving the swarm's data on
127.0.0.1, reached through its own bench/delay_proxy, and a copy of the
swarm's torrent whose "url-list" names it (the seeders keep the torrent
without it). nginx's access log tells what it sent: a line per request with
its status, body bytes and Range header, so a run's bytes from the web seed
are the sum of the lines it added. Everything belongs to the Swarm and stops
with it.

What nginx counts is what it handed to the proxy: a range the downloader
drops half-way still counts whatever the proxy had taken of it by then.
"""

import os
import re
import time
import urllib.parse

from slow_links import start_delay_proxy
from swarm import LOCALHOST, HarnessError, TorrentInfo, bdecode, bencode, free_port, port_open, wait_for

NGINX = "/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else "nginx"
_LOG_LINE = re.compile(r'^(\d{3}) (\d+) "([^"]*)"$')


class WebSeed:
    """nginx serving sw.data_dir, behind a delay_proxy with rtt_ms (and a
    cap of rate bytes per second, None: none), and sw.root/webseed.torrent,
    the swarm's torrent with url-list set to the proxy's address."""

    def __init__(self, sw, proxy_binary, rtt_ms, rate=None):
        self.sw = sw
        self.dir = os.path.join(sw.root, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.access_log = os.path.join(self.dir, "access.log")
        self.port = free_port()
        self.proc = self._start_nginx()
        self.proxy_port = free_port()
        self.proxy = start_delay_proxy(sw, "webseed-proxy", proxy_binary,
                                       [f"{self.proxy_port}:{self.port}:{rtt_ms:g}:{rate or 0}"],
                                       "the web seed's delay_proxy")
        self.url = self._seed_url(f"http://{LOCALHOST}:{self.proxy_port}")
        self.torrent_path = self._write_torrent()
        sw.log(f"web seed {self.url}: nginx on {self.port} behind delay_proxy, {rtt_ms:g} ms"
               + (f", {rate} B/s" if rate else ""))

    def _start_nginx(self):
        d = self.dir
        # A root master hands its workers to "nobody", who may not read the data.
        user = "user root;\n" if os.geteuid() == 0 else ""
        temps = "".join(f"  {k}_temp_path {d}/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = (f"{user}worker_processes 1;\n"
                "events { worker_connections 512; }\n"
                "http {\n"
                "  log_format sent '$status $body_bytes_sent \"$http_range\"';\n"
                f"  access_log {self.access_log} sent;\n"
                "  default_type application/octet-stream;\n"
                "  sendfile on;\n"
                f"{temps}"
                f"  server {{\n    listen {LOCALHOST}:{self.port};\n    root {self.sw.data_dir};\n  }}\n"
                "}\n")
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(conf)
        proc = self.sw._start("nginx", [NGINX, "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log",
                                        "-g", f"daemon off; pid {d}/pid;"])
        wait_for(lambda: port_open(self.port) or not proc.alive(), 10, "nginx to listen")
        if not proc.alive():
            try:
                err = open(os.path.join(d, "error.log")).read()
            except OSError:
                err = proc.log_tail()
            raise HarnessError(f"nginx did not start (Debian's nginx package):\n{err}")
        return proc

    def _seed_url(self, base):
        """A single-file torrent's seed names the file; a multi-file one's
        is the root that the torrent's name and paths are appended to."""
        rel = os.path.relpath(self.sw.target, self.sw.data_dir)
        if not os.path.isdir(self.sw.target):
            return f"{base}/{urllib.parse.quote(rel)}"
        parent = os.path.dirname(rel)
        return f"{base}/{urllib.parse.quote(parent) + '/' if parent else ''}"

    def _write_torrent(self):
        raw = open(self.sw.torrent.path, "rb").read()
        meta, _ = bdecode(raw)
        meta[b"url-list"] = [self.url.encode()]
        path = os.path.join(self.sw.root, "webseed.torrent")
        with open(path, "wb") as f:
            f.write(bencode(meta))
        if TorrentInfo(path).info_hash != self.sw.torrent.info_hash:
            raise HarnessError("the torrent with url-list has another info hash: its info was not canonical")
        return path

    def mark(self):
        """Where the access log ends now: requests() counts from here."""
        try:
            return os.path.getsize(self.access_log)
        except OSError:
            return 0

    def requests(self, mark, settle_s=0.5, timeout=10):
        """[(status, body bytes, Range header)] of the requests logged since
        mark. nginx logs a request once it has sent it all or its
        connection has gone, which the proxy passes on half a round trip
        late: waits until the log has been still for settle_s."""
        last, still_since, deadline = self.mark(), time.monotonic(), time.monotonic() + timeout
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = self.mark()
            if now != last:
                last, still_since = now, time.monotonic()
            elif time.monotonic() - still_since >= settle_s:
                break
        with open(self.access_log, "rb") as f:
            f.seek(mark)
            text = f.read().decode("utf-8", "replace")
        out = []
        for line in text.splitlines():
            m = _LOG_LINE.match(line)
            if m:
                out.append((int(m.group(1)), int(m.group(2)), "" if m.group(3) == "-" else m.group(3)))
        return out


def summarize(requests):
    """What one run asked of the web seed: its requests, body bytes sent,
    the mean size of the ranges served (206) and the statuses other than 200
    and 206, by count."""
    ranged = [n for status, n, _ in requests if status == 206]
    others = {}
    for status, _, _ in requests:
        if status not in (200, 206):
            others[str(status)] = others.get(str(status), 0) + 1
    return {"requests": len(requests), "bytes": sum(n for _, n, _ in requests),
            "mean_range_bytes": round(sum(ranged) / len(ranged)) if ranged else None, "other_statuses": others}
