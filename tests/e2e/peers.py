"""Scripted BitTorrent peers: they speak the wire protocol themselves, so they
can misbehave on demand in ways real seeders will not.

A peer listens on 127.0.0.1, announces itself to the tracker, answers the
handshake, sends its bitfield, unchokes a peer that says it is interested and
answers requests with piece messages from the data. A fault changes that:

  disconnect   closes the connection after `fault_after` blocks, mid-piece
  choke        sends choke after `fault_after` blocks, mid-piece, and stays choking
  silent       unchokes but never answers a request
  corrupt      the first block it sends has its bytes flipped; later ones are sound
  corrupt_always  every block it sends has its bytes flipped
  oversize     answers every request with one byte more than was asked
  flood_haves, flood_blocks, flood_unknown
               once its pieces are announced, sends FLOOD_COUNT messages
               nobody needs: have messages for pieces it announced already,
               blocks nobody asked for, or messages of an unknown id;
               otherwise it serves as a good peer does
  never_unchoke   announces its pieces but keeps every peer choked, however
               interested (keep-alives show it is alive)
  choke_unchoke   after `fault_after` blocks, keeps the requests that arrive
               within CHOKE_GATHER seconds unanswered, then sends choke and
               unchoke back to back; later requests are served. The protocol
               says the choke discarded those requests: they must be asked again

`fault_after` counts the blocks the peer sent on all its connections, so a
disconnect, choke or choke_unchoke happens once; with `fault_per_connection`
it counts those of each connection, so the fault comes back on every
connection.

`announce` says how the peer makes its pieces known: "bitfield" (one bitfield
message), "haves" (one have message per piece, no bitfield) or "nothing"
(keep-alives only, never an unchoke). `bitfield_delay` holds that back for
so many seconds after the handshake, `handshake_delay` the answer to the
handshake itself. `max_connections` closes the listener once that many
connections were accepted, so later dials are refused. `rate_kib` caps what
a connection sends per second; with `smooth` the bytes of each block go out
evenly at that rate (as over a slow link), not as a whole block and a
pause. Every peer keeps a log (peer-NAME.log) and counters that the cases
read.
"""

import itertools
import os
import select
import socket
import struct
import threading
import time
import urllib.request

from swarm import urlencode

PROTOCOL = b"BitTorrent protocol"
CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED, HAVE, BITFIELD, REQUEST, PIECE, CANCEL = range(9)
FAULTS = (None, "disconnect", "choke", "silent", "corrupt", "corrupt_always", "never_unchoke",
          "choke_unchoke", "oversize", "flood_haves", "flood_blocks", "flood_unknown")
ANNOUNCES = ("bitfield", "haves", "nothing")
MAX_REQUEST = 1 << 17
KEEPALIVE_INTERVAL = 2.0  # of a peer that sends nothing else: it must still look alive
# Long enough for a whole batch of pipelined requests to arrive, even from a
# sanitizer build.
CHOKE_GATHER = 0.3
# Enough to show a cost per message, few enough that the harness keeps every line.
FLOOD_COUNT = 100_000

_ids = itertools.count(1)


def default_peer_id(n):
    # A distinct 8-byte client prefix per peer: the downloader may key peers by it.
    return f"-S{n:05d}-".encode() + os.urandom(12)


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("peer closed the connection")
        buf += chunk
    return bytes(buf)


class ScriptedPeer:
    # Where it listens: a kind of peer may take another loopback.
    FAMILY, HOST = socket.AF_INET, "127.0.0.1"

    def __init__(self, torrent, content, have=None, peer_id=None, fault=None, fault_after=2,
                 bitfield_delay=0.0, rate_kib=None, name=None, log_dir=None, announce="bitfield",
                 handshake_delay=0.0, fault_per_connection=False, max_connections=None, smooth=False):
        if fault not in FAULTS:
            raise ValueError(f"unknown fault {fault!r}")
        if announce not in ANNOUNCES:
            raise ValueError(f"unknown announce {announce!r}")
        n = next(_ids)
        self.torrent = torrent
        self.content = memoryview(content)
        self.have = set(range(torrent.num_pieces)) if have is None else set(have)
        self.peer_id = peer_id or default_peer_id(n)
        self.fault = fault
        self.fault_after = fault_after
        self.fault_per_connection = fault_per_connection
        self.bitfield_delay = bitfield_delay
        self.handshake_delay = handshake_delay
        self.announce_mode = announce
        self.max_connections = max_connections
        self.rate_kib = rate_kib
        self.smooth = smooth
        self.name = name or (fault or ("good" if announce == "bitfield" else announce)) + str(n)
        self.port = None
        self._listener = None
        self._stop = threading.Event()
        self._lock = threading.Lock()  # guards _conns, the counters and the log file
        self._conns = []
        self._log = open(os.path.join(log_dir or ".", f"peer-{self.name}.log"), "w")
        self.connections = 0
        self.interested_before_bitfield = 0
        self.interested_after_bitfield = 0
        self.blocks_sent = 0
        self.bad_requests = 0
        self.fault_fired = threading.Event()

    # -- bookkeeping

    def log(self, msg):
        with self._lock:
            if not self._log.closed:
                self._log.write(f"{time.monotonic():.3f} {msg}\n")
                self._log.flush()

    def _count(self, field):
        with self._lock:
            setattr(self, field, getattr(self, field) + 1)
            return getattr(self, field)

    def bitfield(self):
        bits = bytearray((self.torrent.num_pieces + 7) // 8)
        for i in self.have:
            bits[i // 8] |= 0x80 >> (i % 8)
        return bytes(bits)

    def left(self):
        return sum(self.torrent.piece_size(i) for i in range(self.torrent.num_pieces)
                   if i not in self.have)

    # -- lifecycle

    def start(self):
        self._listener = socket.socket(self.FAMILY, socket.SOCK_STREAM)
        # So that away() can hold the port while no one listens on it.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self._listener.bind((self.HOST, 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True, name=f"peer-{self.name}").start()

    def announce(self, url):
        query = urlencode({
            "info_hash": self.torrent.info_hash, "peer_id": self.peer_id, "port": self.port,
            "uploaded": 0, "downloaded": 0, "left": self.left(), "event": "started",
            "compact": 1, "numwant": 0,
        })
        with urllib.request.urlopen(f"{url}?{query}", timeout=5) as r:
            body = r.read()
        if b"failure reason" in body:
            raise RuntimeError(f"tracker refused {self.name}: {body!r}")
        self.log(f"announced on port {self.port}")

    def away(self, seconds):
        """Leaves as a restarting seeder does: every connection closed, dials
        refused, and back on the same port after `seconds`; returns at once.
        The port stays bound meanwhile (not listening), or another socket
        could take it."""
        held = socket.socket(self.FAMILY, socket.SOCK_STREAM)
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        held.bind((self.HOST, self.port))
        with self._lock:
            socks = [self._listener] + self._conns
            self._conns = []
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.log(f"away for {seconds:g}s")

        def back():
            if self._stop.wait(seconds):
                held.close()
                return
            held.listen(16)
            with self._lock:
                self._listener = held
            self.log("back")
            self._accept_loop()
        threading.Thread(target=back, daemon=True, name=f"peer-{self.name}-back").start()

    def stop(self):
        self._stop.set()
        with self._lock:
            socks = [self._listener] + self._conns
        for s in socks:
            if s is None:
                continue
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        with self._lock:
            self._log.close()

    # -- serving

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, addr = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            accepted = self._count("connections")
            threading.Thread(target=self._serve, args=(conn, addr), daemon=True).start()
            if self.max_connections is not None and accepted >= self.max_connections:
                self.log(f"closing the listener after {accepted} connection(s)")
                self._listener.close()
                return

    def _serve(self, sock, addr):
        self.log(f"connection from {addr[0]}:{addr[1]}")
        try:
            self._session(sock)
        except (OSError, EOFError, ValueError) as e:
            self.log(f"connection ended: {e}")
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _send(self, sock, msg_id, payload=b""):
        sock.sendall(struct.pack(">IB", 1 + len(payload), msg_id) + payload)

    def _read_handshake(self, sock):
        """The downloader's handshake, whole, once it is known to be one for
        this torrent."""
        hs = _recv_exact(sock, 68)
        if hs[0] != 19 or hs[1:20] != PROTOCOL:
            raise ValueError("not a BitTorrent handshake")
        if hs[28:48] != self.torrent.info_hash:
            raise ValueError("handshake for another torrent")
        return hs

    def _send_handshake(self, sock, reserved=bytes(8)):
        sock.sendall(bytes([19]) + PROTOCOL + bytes(reserved) + self.torrent.info_hash + self.peer_id)

    def _session(self, sock):
        hs = self._read_handshake(sock)
        self.log(f"handshake from peer id {hs[48:68][:8]!r}")
        if self.handshake_delay and self._stop.wait(self.handshake_delay):
            return
        self._send_handshake(sock)

        announce_due = time.monotonic() + self.bitfield_delay
        # A peer that announces nothing stays in this state: it never unchokes.
        bitfield_sent = False
        keepalive_due = time.monotonic() + KEEPALIVE_INTERVAL
        interested = False
        choking = True
        choked_for_good = self.fault == "never_unchoke"
        flood_left = FLOOD_COUNT if self.fault and self.fault.startswith("flood_") else 0
        conn_blocks = 0
        # choke_unchoke: while set, requests are dropped; then choke and unchoke go out.
        dropping_until = None
        conn_fault_done = False
        while not self._stop.is_set():
            now = time.monotonic()
            wakes = []
            if self.announce_mode == "nothing" or self.fault == "never_unchoke":
                if now >= keepalive_due:
                    sock.sendall(bytes(4))
                    keepalive_due = now + KEEPALIVE_INTERVAL
                wakes.append(keepalive_due)
            if self.announce_mode != "nothing" and not bitfield_sent:
                if now >= announce_due or not self.have:
                    self._announce_pieces(sock)
                    bitfield_sent = True
                    if interested and choking and not choked_for_good:
                        self._send(sock, UNCHOKE)
                        choking = False
                        self.log("sent unchoke")
                    continue
                wakes.append(announce_due)
            if flood_left and bitfield_sent:
                flood_left = self._flood(sock, flood_left)
                wakes.append(now)  # keep flooding, reading what arrives in between
            if dropping_until is not None:
                if now >= dropping_until:
                    # Back to back, so the downloader likely reads both in one go.
                    self._send(sock, CHOKE)
                    self._send(sock, UNCHOKE)
                    dropping_until = None
                    self.fault_fired.set()
                    self.log("sent choke and unchoke at once; the requests before stay unanswered")
                    continue
                wakes.append(dropping_until)
            wake = min(wakes) if wakes else None
            # Read what arrives meanwhile, so that its timing is known.
            if wake is not None and not select.select([sock], [], [], max(0.0, wake - now))[0]:
                continue
            (length,) = struct.unpack(">I", _recv_exact(sock, 4))
            if length == 0:
                continue  # keep-alive
            if length > MAX_REQUEST + 64:
                raise ValueError(f"frame of {length} bytes")
            body = _recv_exact(sock, length)
            msg_id, payload = body[0], body[1:]
            if msg_id == INTERESTED:
                interested = True
                self._count("interested_after_bitfield" if bitfield_sent else "interested_before_bitfield")
                self.log("got interested" + ("" if bitfield_sent else " before the bitfield"))
                if self.fault == "never_unchoke":
                    self.fault_fired.set()
                    self.log("staying choked")
                if bitfield_sent and choking and not choked_for_good:
                    self._send(sock, UNCHOKE)
                    choking = False
                    self.log("sent unchoke")
            elif msg_id == REQUEST and len(payload) == 12:
                index, begin, blen = struct.unpack(">III", payload)
                if choking:
                    continue  # requests while choked are discarded, as the protocol says
                if not self._valid_request(index, begin, blen):
                    self._count("bad_requests")
                    self.log(f"bad request {index}/{begin}/{blen}")
                    continue
                if self.fault == "silent":
                    self.fault_fired.set()
                    self.log(f"ignoring request {index}/{begin}/{blen}")
                    continue
                sent = conn_blocks if self.fault_per_connection else self.blocks_sent
                if dropping_until is not None:
                    self.log(f"dropping request {index}/{begin}/{blen}")
                    continue
                if (self.fault == "choke_unchoke" and sent >= self.fault_after and not conn_fault_done
                        and (self.fault_per_connection or not self.fault_fired.is_set())):
                    conn_fault_done = True
                    dropping_until = time.monotonic() + CHOKE_GATHER
                    self.log(f"dropping request {index}/{begin}/{blen}, choke and unchoke to follow")
                    continue
                if self.fault in ("disconnect", "choke") and sent >= self.fault_after:
                    self.fault_fired.set()
                    if self.fault == "disconnect":
                        self.log(f"disconnecting mid-piece at request {index}/{begin}")
                        sock.shutdown(socket.SHUT_RDWR)
                        return
                    self.log(f"choking mid-piece at request {index}/{begin}, for good")
                    self._send(sock, CHOKE)
                    choking = choked_for_good = True
                    continue
                self._send_block(sock, index, begin, blen)
                conn_blocks += 1
            # anything else (have, bitfield, cancel, not interested, extensions) needs no answer

    def _flood(self, sock, left):
        """Sends a burst of the flood; gives how many messages are left."""
        burst = min(left, 1000)
        index = min(self.have)
        if self.fault == "flood_haves":
            sock.sendall(struct.pack(">IBI", 5, HAVE, index) * burst)
        elif self.fault == "flood_blocks":
            # Sound bytes, so that one that happens to be asked for is no fault.
            start = index * self.torrent.piece_length
            size = min(16384, self.torrent.piece_size(index))
            burst = min(burst, 50)
            block = struct.pack(">IBII", 9 + size, PIECE, index, 0) + bytes(self.content[start:start + size])
            sock.sendall(block * burst)
        else:
            sock.sendall((struct.pack(">IB", 5, 77) + b"junk") * burst)
        self.fault_fired.set()
        if left == burst:
            self.log(f"flooded {FLOOD_COUNT} messages")
        return left - burst

    def _announce_pieces(self, sock):
        if not self.have:
            return
        if self.announce_mode == "haves":
            for index in sorted(self.have):
                self._send(sock, HAVE, struct.pack(">I", index))
            self.log(f"sent {len(self.have)} have messages")
        else:
            self._send(sock, BITFIELD, self.bitfield())
            self.log("sent bitfield")

    def _valid_request(self, index, begin, blen):
        return (index in self.have and 0 < blen <= MAX_REQUEST
                and begin + blen <= self.torrent.piece_size(index))

    def _send_block(self, sock, index, begin, blen):
        start = index * self.torrent.piece_length + begin
        data = self.content[start:start + blen]
        if self.fault == "corrupt_always" or (self.fault == "corrupt" and not self.fault_fired.is_set()):
            data = bytes(b ^ 0xFF for b in data)
            self.fault_fired.set()
            self.log(f"sending corrupt block {index}/{begin}")
        data = bytes(data)
        if self.fault == "oversize":
            data += b"\0"
            self.fault_fired.set()
        msg = struct.pack(">IBII", 9 + len(data), PIECE, index, begin) + data
        if self.rate_kib and self.smooth:
            step = 256
            for k in range(0, len(msg), step):
                sock.sendall(msg[k:k + step])
                if self._stop.wait(step / (self.rate_kib * 1024)):
                    return
        else:
            sock.sendall(msg)
        self._count("blocks_sent")
        if self.rate_kib and not self.smooth:
            self._stop.wait(blen / (self.rate_kib * 1024))
