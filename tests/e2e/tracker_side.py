"""Pieces for the cases of the tracker's side of the whole-swarm mode: a
scripted seeder on the IPv6 loopback, and a tracker that takes connections
and never answers."""

import socket
import threading
import time

from peers import ScriptedPeer

IPV6_LOOPBACK = "::1"


def has_ipv6_loopback():
    """Whether ::1 can be listened on here (containers often lack it)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind((IPV6_LOOPBACK, 0))
        return True
    except OSError:
        return False


def compact6(host, port):
    """One entry of a tracker's "peers6": 16 address bytes, 2 port bytes."""
    return socket.inet_pton(socket.AF_INET6, host) + port.to_bytes(2, "big")


class Ipv6Peer(ScriptedPeer):
    """A ScriptedPeer listening on ::1 instead of 127.0.0.1."""

    FAMILY, HOST = socket.AF_INET6, IPV6_LOOPBACK


class SilentTracker:
    """A TCP listener on 127.0.0.1 that accepts every connection, reads
    nothing and answers nothing, as a hung tracker does; first_at is when
    the first connection came (time.monotonic), or None."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}/announce"
        self.first_at = None
        self._held = []  # kept open: a closed connection would answer
        threading.Thread(target=self._accept, daemon=True, name="silent-tracker").start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            if self.first_at is None:
                self.first_at = time.monotonic()
            self._held.append(conn)

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        for s in [self._sock] + self._held:
            try:
                s.close()
            except OSError:
                pass
