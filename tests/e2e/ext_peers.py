"""Scripted seeders that speak the extension protocol (extended handshake,
message 20) and the fast extension (have all, reject), for the cases of the
whole-swarm mode. Each has every piece.

Unlike ScriptedPeer, which answers a request as soon as it reads it, an
ExtensionPeer holds every request for `delay` seconds (a round trip), so the
downloader's pipeline fills up and the requests it keeps outstanding can be
counted:

  reqq          sets the extension bit and tells this request queue in its
                extended handshake; a request that arrives while that many
                are held is dropped, never answered (as a real client may)
  fast          sets the fast-extension bit: "have all" instead of a
                bitfield, and a reject for every request it will not serve
  reject_pieces with fast: every request for these pieces is rejected
  choke_after   with fast: once this many blocks went out (on all its
                connections), it chokes, rejects every request it holds and
                every one that arrives while choked, and unchokes again
                `choke_gap` seconds later

The extension and fast messages go out only when the downloader's handshake
sets the same bit; otherwise the peer acts as a plain one (a bitfield, and
what it will not serve is silently dropped).
"""

import select
import struct
import time

from peers import (BITFIELD, CANCEL, CHOKE, INTERESTED, KEEPALIVE_INTERVAL, MAX_REQUEST, REQUEST, UNCHOKE,
                   ScriptedPeer, _recv_exact)
from swarm import bencode

EXTENDED = 20
HAVE_ALL, HAVE_NONE, REJECT = 0x0E, 0x0F, 0x10
# Reserved-byte bits of the handshake: extension protocol, fast extension.
EXT_BYTE, EXT_BIT = 5, 0x10
FAST_BYTE, FAST_BIT = 7, 0x04


class ExtensionPeer(ScriptedPeer):
    def __init__(self, torrent, content, reqq=None, fast=False, reject_pieces=(), choke_after=None,
                 choke_gap=1.0, delay=0.05, **kwargs):
        if (reject_pieces or choke_after is not None) and not fast:
            raise ValueError("rejects need the fast extension")
        kwargs.setdefault("name", "ext" if reqq else "fast")
        super().__init__(torrent, content, **kwargs)
        self.reqq = reqq
        self.fast = fast
        self.reject_pieces = set(reject_pieces)
        self.choke_after = choke_after
        self.choke_gap = choke_gap
        self.delay = delay
        # What the cases read: the most requests one connection had
        # outstanding at once (held, or dropped over reqq), those dropped, those rejected, and what the
        # downloader's handshakes said of it.
        self.max_outstanding = 0
        self.dropped = 0
        self.rejected = 0
        self.rejected_on_choke = 0
        self.ext_handshakes = 0
        self.peer_fast = 0
        self._choked_once = False

    def _raise_max(self, n):
        with self._lock:
            self.max_outstanding = max(self.max_outstanding, n)

    def _add(self, field, n=1):
        with self._lock:
            setattr(self, field, getattr(self, field) + n)

    def _reject(self, sock, index, begin, blen):
        self._send(sock, REJECT, struct.pack(">III", index, begin, blen))

    def _session(self, sock):
        hs = self._read_handshake(sock)
        their = hs[20:28]
        ext = self.reqq is not None and bool(their[EXT_BYTE] & EXT_BIT)
        fast = self.fast and bool(their[FAST_BYTE] & FAST_BIT)
        if fast:
            self._add("peer_fast")
        reserved = bytearray(8)
        if self.reqq is not None:
            reserved[EXT_BYTE] |= EXT_BIT
        if self.fast:
            reserved[FAST_BYTE] |= FAST_BIT
        self.log(f"handshake from peer id {hs[48:68][:8]!r}, reserved {their.hex()}")
        self._send_handshake(sock, reserved)
        if ext:
            # Before the pieces and the unchoke: reqq is known before any request.
            self._send(sock, EXTENDED, b"\0" + bencode({"m": {}, "reqq": self.reqq, "v": "scripted ext peer"}))
            self.log(f"sent extended handshake, reqq {self.reqq}")
        if fast:
            self._send(sock, HAVE_ALL)
            self.log("sent have all")
        else:
            self._send(sock, BITFIELD, self.bitfield())
            self.log("sent bitfield")

        held = []  # [due, index, begin, length], in arrival order
        interested = False
        choking = True
        unchoke_at = None  # when a choke mid-download ends
        keepalive_due = time.monotonic() + KEEPALIVE_INTERVAL
        while not self._stop.is_set():
            now = time.monotonic()
            while held and held[0][0] <= now and not choking:
                _, index, begin, blen = held.pop(0)
                self._send_block(sock, index, begin, blen)
                if (fast and self.choke_after is not None and self.blocks_sent >= self.choke_after
                        and not self._choked_once):
                    self._choked_once = True
                    self._send(sock, CHOKE)
                    choking = True
                    for _, i, b, n in held:
                        self._reject(sock, i, b, n)
                    self._add("rejected", len(held))
                    self._add("rejected_on_choke", len(held))
                    self.fault_fired.set()
                    self.log(f"choked mid-download, rejected the {len(held)} request(s) held")
                    held = []
                    unchoke_at = now + self.choke_gap
            if unchoke_at is not None and now >= unchoke_at:
                unchoke_at = None
                if interested:
                    self._send(sock, UNCHOKE)
                    choking = False
                    self.log("unchoked again")
            if now >= keepalive_due:
                sock.sendall(bytes(4))
                keepalive_due = now + KEEPALIVE_INTERVAL
            wakes = [keepalive_due] + ([held[0][0]] if held and not choking else [])
            if unchoke_at is not None:
                wakes.append(unchoke_at)
            if not select.select([sock], [], [], max(0.0, min(wakes) - now))[0]:
                continue
            (length,) = struct.unpack(">I", _recv_exact(sock, 4))
            if length == 0:
                continue
            if length > MAX_REQUEST + 64:
                raise ValueError(f"frame of {length} bytes")
            body = _recv_exact(sock, length)
            msg_id, payload = body[0], body[1:]
            if msg_id == EXTENDED and payload[:1] == b"\0":
                self._add("ext_handshakes")
                self.log(f"got extended handshake {payload[1:200]!r}")
            elif msg_id == INTERESTED:
                interested = True
                if choking and unchoke_at is None:
                    self._send(sock, UNCHOKE)
                    choking = False
                    self.log("sent unchoke")
            elif msg_id == REQUEST and len(payload) == 12:
                index, begin, blen = struct.unpack(">III", payload)
                if not self._valid_request(index, begin, blen):
                    self._count("bad_requests")
                    self.log(f"bad request {index}/{begin}/{blen}")
                    if fast:
                        self._reject(sock, index, begin, blen)
                    continue
                if choking or index in self.reject_pieces:
                    # Unanswered, unless the fast extension lets it say so.
                    if fast:
                        self._reject(sock, index, begin, blen)
                        self._add("rejected")
                        if index in self.reject_pieces:
                            self.fault_fired.set()
                    continue
                # Counted before the drop: a dropped request is still outstanding to its sender.
                self._raise_max(len(held) + 1)
                if self.reqq is not None and len(held) >= self.reqq:
                    self._add("dropped")
                    self.fault_fired.set()
                    self.log(f"dropping request {index}/{begin}/{blen}: {len(held)} held already")
                    continue
                held.append([now + self.delay, index, begin, blen])
            elif msg_id == CANCEL and len(payload) == 12:
                key = list(struct.unpack(">III", payload))
                for h in held:
                    if h[1:] == key:
                        held.remove(h)
                        # A fast peer answers every request, a cancelled one with a reject.
                        if fast:
                            self._reject(sock, *key)
                        break
            # anything else (have, have none, not interested, other extensions) needs no answer


def start_ext_peer(sw, **kwargs):
    """An ExtensionPeer on the swarm, started and announced (see Swarm.start_peer)."""
    peer = sw.start_peer(ExtensionPeer, **kwargs)
    sw.log(f"extension peer {peer.name}: reqq {peer.reqq}, fast {peer.fast}, "
           f"rejects pieces {sorted(peer.reject_pieces)}, chokes after {peer.choke_after} blocks")
    return peer
