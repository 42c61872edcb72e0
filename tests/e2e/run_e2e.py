#!/usr/bin/python3
"""End-to-end cases: the downloader against opentracker and real or scripted
seeders on 127.0.0.1. A download case must end with exit status 0 and every
file byte-identical to its source; a failure case with exit status 1, its
fatal line on standard error and the files it leaves behind as expected.
Cases that check only the program's own messages are skipped for aria2c.

    /usr/bin/python3 tests/e2e/run_e2e.py [--downloader PATH] [CASE ...]

PATH defaults to build/torrent-download; aria2c works as a stand-in. With no
CASE every case runs; --list names them.
"""

import argparse
import collections
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import socket  # noqa: E402

from swarm import (Downloader, HarnessError, Result, Swarm, TorrentInfo, bdecode, bencode,  # noqa: E402
                   _die_with_parent, expect_connected, free_port, wait_for)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIB, MIB = 1024, 1024 * 1024
# The line after a stop that another run with --continue can take up.
CONTINUE_HINT = "💡 Run again with --continue to fetch only the missing pieces"
# The same, where only peers were missing: --fast would have looked for more.
CONTINUE_FAST_HINT = ("💡 Run again with --continue to fetch only the missing pieces, and with --fast to ask the "
                      "trackers for more peers, and to ask them again")
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Skip(Exception):
    """The case does not apply to this downloader."""


def each_variant(variants, check):
    """Runs check(variant) for every variant, so that one failing does not
    hide how the others fare; fails with a line per failed variant."""
    problems = []
    for name, variant in variants:
        try:
            check(variant)
        except HarnessError as e:
            problems.append(f"{name}: {e}")
    if problems:
        raise HarnessError("\n".join(problems))


def program_only(dl):
    if dl.kind != "program":
        raise Skip("it checks the program's own messages")


# A run that should not stall: well below the 30 s request time-out, with room
# for sanitizer builds.
NO_STALL_SECONDS = 25


def download_from_all(dl, sw, timeout, **kwargs):
    """Downloads; the result must be complete, and the program must have
    connected to every real seeder."""
    result = sw.download(dl, timeout, **kwargs)
    result.expect_complete()
    expect_connected(result, dl, [port for _, _, port in sw.seeders])
    return result


def _seeded_swarm(sw, files, piece_length, *seeders, folder=None, data_seed=1):
    """The data (see Swarm.make_data), its torrent and opentracker, and a
    seeder from each of `seeders` (a call that starts one), once every one
    has announced; gives what those calls returned."""
    sw.make_data(files, folder=folder, seed=data_seed)
    sw.make_torrent(piece_length=piece_length)
    sw.start_tracker()
    started = [start() for start in seeders]
    sw.wait_announced(len(seeders))
    return started


def finished_at(result):
    """Seconds from start to the last piece (or to the end, for aria2c)."""
    return result.done_at if result.done_at is not None else result.elapsed


def expect_finished_by(result, limit, why):
    finished = finished_at(result)
    if finished > limit:
        raise HarnessError(f"the last piece came after {finished:.1f}s (bound {limit:.1f}s): {why}")


def expect_no_stall(result, why):
    expect_finished_by(result, NO_STALL_SECONDS, why)


def expect_fault(peer):
    if not peer.fault_fired.is_set():
        raise HarnessError(f"scripted peer {peer.name} was never asked for a block, so its "
                           f"fault never happened and the case proved nothing")


def address(peer):
    return f"127.0.0.1:{peer.port}"


# The lines by which the program lets a peer go: a disconnect, or a
# replacement by a waiting candidate (for being slow, or for a reason). Each
# names the peer by the first 8 bytes of its id and by its address (escaped,
# which leaves 127.0.0.1:PORT as it is).
_LET_GO = [re.compile(rx) for rx in (
    r"^\s*Peer (?P<id>[0-9a-f]{16}) \((?P<addr>[^)]*)\) (?P<why>.+), disconnecting$",
    r"^\s*🔄 Replacing (?P<why>slow) peer (?P<id>[0-9a-f]{16}) \((?P<addr>[^,]*), [\d.]+ KB/s\) with (?P<new>\S+)$",
    r"^\s*🔄 Replacing peer (?P<id>[0-9a-f]{16}) \((?P<addr>[^)]*)\), which (?P<why>.+), with (?P<new>\S+)$",
)]


def peers_let_go(result):
    """A dict for every line letting a peer go: "addr", "id", "why" (the
    line's reason, e.g. "kept us choked for 12s", or "slow") and, for a
    replacement, "new" (the address taking its place)."""
    found = []
    for line in result.lines:
        m = next((m for m in (rx.match(line) for rx in _LET_GO) if m), None)
        if m:
            found.append(m.groupdict())
    return found


def let_go_for(result, reason):
    """The addresses of the peers let go for reason (a regular expression
    matching the whole reason)."""
    return {g["addr"] for g in peers_let_go(result) if re.fullmatch(reason, g["why"])}


# ---------------------------------------------------------------- real seeders

@case
def single_file_small_pieces(dl, sw):
    """16 KiB pieces, the last of them one byte; aria2c and transmission seed."""
    _seeded_swarm(sw, [("sample.bin", 12 * 16 * KIB + 1)], 16 * KIB,
                  sw.start_aria2_seeder, sw.start_transmission_seeder)
    download_from_all(dl, sw, timeout=120)


@case
def multi_file_three_seeders(dl, sw):
    """Files in a folder and a sub-folder, one of them a single byte, 1 MiB
    pieces with a last piece of one byte; aria2c, transmission and libtorrent."""
    _seeded_swarm(sw, [("a.bin", 2_000_000), ("sub/b.bin", 1), ("c.bin", 4 * MIB + 1 - 2_000_001)], MIB,
                  sw.start_aria2_seeder, sw.start_transmission_seeder, sw.start_lt_seeder, folder="sample")
    download_from_all(dl, sw, timeout=120)


@case
def single_file_large_pieces(dl, sw):
    """4 MiB pieces, the last one short; libtorrent and aria2c seed."""
    _seeded_swarm(sw, [("large.bin", 10 * MIB + 12345)], 4 * MIB, sw.start_lt_seeder, sw.start_aria2_seeder)
    download_from_all(dl, sw, timeout=120)


@case
def seeder_killed(dl, sw):
    """A seeder dies (SIGKILL) mid-download; the other still has everything.
    Both are rate-limited so that the download is still running when it dies."""
    victim, _ = _seeded_swarm(sw, [("sample.bin", 4 * MIB)], 256 * KIB,
                              lambda: sw.start_aria2_seeder(upload_limit_kib=256),
                              lambda: sw.start_transmission_seeder(upload_limit_kib=256))
    killed_at = []

    def on_line(line):
        done = dl.progress(line)
        if done is not None and not killed_at and 0.2 <= done < 1:
            victim.kill()
            killed_at.append(done)
            sw.log(f"killed the aria2c seeder at {done:.0%}")

    download_from_all(dl, sw, timeout=150, on_line=on_line)
    if not killed_at:
        raise HarnessError("the download ended before the seeder could be killed mid-way")


@case
def info_hash_with_space_byte(dl, sw):
    """The info hash holds the byte 0x20, which the announce must send as %20:
    opentracker takes a '+' literally. aria2c seeds."""
    # Data seed 20: found by search, checked below.
    _seeded_swarm(sw, [("sample.bin", 100_000)], 32 * KIB, sw.start_aria2_seeder, data_seed=20)
    if b" " not in sw.torrent.info_hash:
        raise HarnessError("the sample data no longer gives an info hash with a 0x20 byte")
    download_from_all(dl, sw, timeout=90)


# ---------------------------------------------------------------- scripted faults

# The good peer of a fault case is capped so that even a fast downloader
# turns to the faulty one before the good one has sent everything.
GOOD_PEER_KIB = 1024


def _fault_swarm(sw, size=2 * MIB, piece_length=256 * KIB):
    sw.make_data([("sample.bin", size)])
    sw.make_torrent(piece_length=piece_length)
    sw.start_tracker()


@case
def fault_disconnect_mid_piece(dl, sw):
    """A peer closes the connection in the middle of a piece; a scripted good
    peer has everything."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="disconnect")
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    download_from_all(dl, sw, timeout=150)
    expect_fault(bad)


@case
def fault_choke_mid_piece(dl, sw):
    """A peer chokes in the middle of a piece and never unchokes again; aria2c
    has everything."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="choke")
    sw.start_aria2_seeder(upload_limit_kib=GOOD_PEER_KIB)
    sw.wait_announced(2)
    download_from_all(dl, sw, timeout=150)
    expect_fault(bad)


@case
def fault_silent_peer(dl, sw):
    """A peer claims every piece, unchokes but never answers a request; a
    scripted good peer has everything. The blocks asked of the silent one are
    fetched from the good one too (endgame), without waiting for the 30 s
    request time-out."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="silent")
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    result = download_from_all(dl, sw, timeout=180)
    expect_fault(bad)
    expect_no_stall(result, "the blocks asked of the silent peer waited for the request time-out?")


@case
def fault_late_bitfield(dl, sw):
    """The only peer with the data sends its bitfield seconds after the
    handshake and unchokes only a peer that is interested after seeing it."""
    _fault_swarm(sw, size=MIB)
    late = sw.start_peer(bitfield_delay=4.0)
    download_from_all(dl, sw, timeout=120)
    if late.interested_after_bitfield == 0:
        raise HarnessError("completed without an interested message after the late bitfield?")


@case
def fault_same_id_prefix(dl, sw):
    """Two peers whose ids share the first 8 bytes, each with half of the
    pieces: both must be used."""
    _fault_swarm(sw)
    n = sw.torrent.num_pieces
    prefix = b"-SAME01-"
    first = sw.start_peer(peer_id=prefix + b"aaaaaaaaaaaa", have=range(n // 2), name="same-a")
    second = sw.start_peer(peer_id=prefix + b"bbbbbbbbbbbb", have=range(n // 2, n), name="same-b")
    download_from_all(dl, sw, timeout=150)
    for peer in (first, second):
        if peer.blocks_sent == 0:
            raise HarnessError(f"{peer.name} sent nothing, yet the download completed?")


@case
def fault_corrupt_block(dl, sw):
    """A peer sends one corrupt block: the piece fails verification and is
    downloaded again. A scripted good peer has everything too."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="corrupt")
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    result = download_from_all(dl, sw, timeout=150)
    expect_fault(bad)
    if dl.kind == "program" and not result.has_line(r"^Piece \d+ failed validation, retrying\.\.\.$"):
        raise HarnessError("no \"Piece %d failed validation, retrying...\" line for the corrupt piece")


@case
def fault_corrupt_single_seeder(dl, sw):
    """The only peer sends one corrupt block: the piece is asked of it again at
    once, so the download completes without a long pause."""
    _fault_swarm(sw, size=MIB)
    bad = sw.start_peer(fault="corrupt")
    result = download_from_all(dl, sw, timeout=120)
    expect_fault(bad)
    if result.elapsed > 2 * NO_STALL_SECONDS:
        raise HarnessError(f"took {result.elapsed:.1f}s for 1 MiB from one peer: the failed piece waited?")


@case
def fault_corrupt_always(dl, sw):
    """A peer damages every block it sends: after its third failed piece it is
    disconnected, and a good peer (capped) delivers everything."""
    _fault_swarm(sw, size=2 * MIB, piece_length=64 * KIB)
    bad = sw.start_peer(fault="corrupt_always")
    sw.start_peer(rate_kib=GOOD_PEER_KIB // 2)
    result = download_from_all(dl, sw, timeout=150)
    expect_fault(bad)
    if dl.kind == "program":
        reason = "sent 3 pieces that failed verification"
        let_go = let_go_for(result, reason)
        if let_go != {address(bad)}:
            raise HarnessError(f"peers let go because they {reason}: {sorted(let_go)}, expected "
                               f"{address(bad)} alone")


@case
def fault_oversize_blocks(dl, sw):
    """A peer answers every request with a block one byte longer than asked;
    a good peer (capped) has everything. The bad blocks are refused, and the
    peer that sends them must not be asked again and again: each answer in
    a tight loop floods the log and the link."""
    _fault_swarm(sw)
    bad = sw.start_peer(fault="oversize")
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    download_from_all(dl, sw, timeout=90)
    expect_fault(bad)
    # A few pipelines' worth over a few connections; the loop asks thousands.
    if bad.blocks_sent > 200:
        raise HarnessError(f"the peer sending oversized blocks was asked for {bad.blocks_sent} blocks")


@case
def flooding_peer(dl, sw):
    """A peer sends 100,000 messages nobody needs (have messages for pieces
    it announced already, blocks nobody asked for, messages of an unknown
    id) and serves otherwise; a good peer (capped) has everything too. The
    download completes, and the log does not grow with the flood: a line
    per message lets any peer fill the disk that the log goes to."""
    _fault_swarm(sw, size=MIB)

    def check(fault):
        bad = sw.start_peer(fault=fault)
        good = sw.start_peer(rate_kib=GOOD_PEER_KIB)
        try:
            result = sw.download(dl, timeout=60, work_name=f"client-{fault}")
        finally:
            for peer in (bad, good):
                peer.stop()
        result.expect_complete()
        expect_fault(bad)
        # A normal run of this torrent prints some hundreds of lines.
        if len(result.lines) > 10_000:
            line, count = collections.Counter(result.lines).most_common(1)[0]
            raise HarnessError(f"{len(result.lines)} lines on standard output, {count} of them {line!r}")

    each_variant([(f, f) for f in ("flood_haves", "flood_blocks", "flood_unknown")], check)


@case
def choke_unchoke_at_once(dl, sw):
    """The only peer answers our first requests with choke and unchoke at
    once, never answering those requests: the choke discarded them, so they
    must be asked again at once, not after the 30 s request time-out."""
    _fault_swarm(sw, size=11 * 64 * KIB, piece_length=64 * KIB)
    bad = sw.start_peer(fault="choke_unchoke", fault_after=0)
    result = download_from_all(dl, sw, timeout=90)
    expect_fault(bad)
    expect_no_stall(result, "the requests discarded by the choke waited for the request time-out?")
    if dl.kind == "program" and result.has_line(r"^\s*Request timeout: "):
        raise HarnessError("a request timed out: the choke did not discard the requests it dropped")


@case
def seeder_sends_haves_only(dl, sw):
    """The only peer makes its pieces known with one have message each, never
    a bitfield."""
    _fault_swarm(sw, size=MIB, piece_length=64 * KIB)
    sw.start_peer(announce="haves")
    download_from_all(dl, sw, timeout=90)


# ---------------------------------------------------------------- peers that come and go

def _replacing_line(port):
    return rf"^\s*🔄 Connected to 127\.0\.0\.1:{port} \(replacing a lost peer\)$"


def _took_a_place(result, peer):
    """The program says the peer took a place after STEP 6: it was dialled
    or adopted for a lost peer, or named as the one replacing another."""
    return result.has_line(_replacing_line(peer.port)) or any(
        g.get("new") == address(peer) for g in peers_let_go(result))


def _five_bad_peers_then_a_good_one(dl, sw, timeout, reason, **bad):
    """Five peers made with `bad` fill every place at once; the one good peer
    answers its handshake only after 3 s, too late for STEP 6, so it needs a
    place that a bad one gave up. The program must say it took one and let
    go, for reason (a regular expression for the whole reason), some of the
    bad peers and only them. Gives the bad peers."""
    _fault_swarm(sw, size=MIB)
    bad_peers = [sw.start_peer(**bad) for _ in range(5)]
    good = sw.start_peer(handshake_delay=3.0)
    result = download_from_all(dl, sw, timeout=timeout)
    if dl.kind != "program":
        return bad_peers
    if not _took_a_place(result, good):
        raise HarnessError(f"no line saying that {address(good)} took a place")
    let_go = let_go_for(result, reason)
    addresses = {address(p) for p in bad_peers}
    if not let_go or not let_go <= addresses:
        raise HarnessError(f"peers let go for {reason!r}: {sorted(let_go)}, expected some of the bad "
                           f"peers {sorted(addresses)} and only them")
    return bad_peers


@case
def useless_peers_replaced(dl, sw):
    """Five peers that never announce a piece fill every connection slot at
    once; the one good peer answers its handshake only after 3 s, too late
    for STEP 6. The useless ones give their places up and the good peer
    takes one."""
    _five_bad_peers_then_a_good_one(dl, sw, 120, r"has no piece we lack", announce="nothing")


@case
def choked_peers_give_up_places(dl, sw):
    """Five peers that have every piece but never unchoke us fill every place
    at once; the one good peer answers its handshake only after 3 s, too late
    for STEP 6. A peer that keeps us choked with nothing delivered gives up
    its place, and the good peer takes it. 90 s: STEP 1 to 6 take a few
    seconds, 1 MiB from a local peer under a second even for a sanitizer
    build."""
    choking = _five_bad_peers_then_a_good_one(dl, sw, 90, r"kept us choked for \d+s",
                                              fault="never_unchoke")
    if not any(p.fault_fired.is_set() for p in choking):
        raise HarnessError("no choking peer was asked to unchoke, so the case proved nothing")


@case
def peer_drops_every_few_blocks(dl, sw):
    """The only peer closes every connection after 4 blocks: it is dialled
    again each time, as it keeps delivering, until the download completes."""
    _fault_swarm(sw, size=256 * KIB, piece_length=32 * KIB)
    flaky = sw.start_peer(fault="disconnect", fault_after=4, fault_per_connection=True)
    result = download_from_all(dl, sw, timeout=150)
    expect_fault(flaky)
    if dl.kind == "program" and not result.has_line(_replacing_line(flaky.port)):
        raise HarnessError(f"no line matching {_replacing_line(flaky.port)!r}")


@case
def first_addresses_refuse(dl, sw):
    """The tracker lists 15 addresses that refuse connections before the one
    peer that has the data: every dial of STEP 6 fails, and the address after
    them must still be dialled (a tracker's list often starts with dead
    peers)."""
    sw.make_data([("sample.bin", MIB)])
    sw.make_torrent(piece_length=256 * KIB)
    tracker = sw.start_static_tracker()
    good = sw.start_peer()
    tracker.ports = [free_port() for _ in range(15)] + [good.port]
    sw.download(dl, timeout=60).expect_complete()


@case
def all_peers_gone(dl, sw):
    """The only peer has the first half of the pieces and accepts one
    connection only: once that half is in, nothing is left to try and the run
    ends with a fatal line that counts the verified pieces; the file stays,
    holding them."""
    _fault_swarm(sw, size=MIB, piece_length=128 * KIB)
    program_only(dl)
    n = sw.torrent.num_pieces
    sw.start_peer(have=range(n // 2), max_connections=1)
    result = sw.download(dl, timeout=90)
    result.expect_fatal(rf"❌ All peers are gone: {n // 2} of {n} pieces verified$")
    if result.err_lines[-1:] != [CONTINUE_FAST_HINT]:
        raise HarnessError(f"the fatal line is not followed by how to continue: {result.err_lines}")
    problems = sw.verify_pieces(result.out_dir, range(n // 2))
    if problems:
        raise HarnessError("the verified pieces are not in the file left behind:\n  " + "\n  ".join(problems))


@case
def all_peers_keep_us_choked(dl, sw):
    """Both peers have every piece and never unchoke us: once each has kept us
    choked for its time on every try, nothing is left and the run ends with a
    fatal line. 150 s: a few tries of 10 to 20 s per peer, with back-offs."""
    _fault_swarm(sw, size=MIB)
    program_only(dl)
    choking = [sw.start_peer(fault="never_unchoke") for _ in range(2)]
    result = sw.download(dl, timeout=150)
    result.expect_fatal(r"❌ All peers (are gone|keep us choked)")
    for peer in choking:
        expect_fault(peer)


# ---------------------------------------------------------------- who keeps a place

# Start-up before the first block: STEP 1 to 6 against local peers, a second
# or two for a sanitizer build on a busy machine; twice that, for room.
STARTUP_SECONDS = 5


@case
def lone_deliverer(dl, sw):
    """Of eight listed peers one delivers, at 100 KiB/s; the others have every
    piece and never unchoke us. Four of those and the delivering one answer
    at once and so are STEP 6's five; the last three answer their handshake
    after 2 s and wait for a place. With no other peer delivering, the one
    that does must keep its place, and the download takes what its rate
    allows."""
    rate_kib = 100
    sw.make_data([("sample.bin", 2 * MIB)])
    sw.make_torrent(piece_length=256 * KIB)
    tracker = sw.start_static_tracker()
    choking = [sw.start_peer(fault="never_unchoke") for _ in range(4)]
    deliverer = sw.start_peer(rate_kib=rate_kib)
    late = [sw.start_peer(fault="never_unchoke", handshake_delay=2.0) for _ in range(3)]
    tracker.ports = [p.port for p in choking + [deliverer] + late]
    result = download_from_all(dl, sw, timeout=120)
    expect_connected(result, dl, [deliverer.port])  # among STEP 6's five, or the case proves nothing
    if dl.kind == "program":
        named = [g for g in peers_let_go(result)
                 if g["addr"] == address(deliverer) or g["id"] == deliverer.peer_id[:8].hex()]
        if named:
            raise HarnessError(f"the one delivering peer {address(deliverer)} was let go: {named}")
    # 1.2 x its time, and start-up: the peer sleeps after each block, so its
    # rate is a little under 100 KiB/s, and a sanitizer build on a busy
    # machine turns requests around later, a few per cent each; losing the
    # peer for a few seconds (a drop and a back-off) goes past it.
    alone = sw.torrent.total_length / (rate_kib * KIB)
    limit = 1.2 * alone + STARTUP_SECONDS
    expect_finished_by(result, limit, f"its one delivering peer allows {alone:.1f}s")


@case
def lone_trickling_seeder(dl, sw):
    """The only peer sends at 0.9 KiB/s, its bytes flowing evenly, so a 16 KiB
    block takes some 18 s: a peer whose bytes keep arriving is not idle, and
    must keep its place until the one piece is in."""
    sw.make_data([("sample.bin", 16 * KIB)])
    sw.make_torrent(piece_length=32 * KIB)
    sw.start_tracker()
    sw.start_peer(rate_kib=0.9, smooth=True)
    sw.download(dl, timeout=45).expect_complete()


@case
def fast_peers_listed_last(dl, sw):
    """The tracker lists 17 slow peers (32 to 48 KiB/s) before 3 fast ones
    (uncapped): STEP 6's 15 attempts reach only slow ones, and the fast ones
    are found only later, as untried addresses. They must be found soon and
    carry most of the download."""
    slow_kib = [32 + i for i in range(17)]
    sw.make_data([("sample.bin", 10 * MIB)])
    sw.make_torrent(piece_length=256 * KIB)
    tracker = sw.start_static_tracker()
    slow = [sw.start_peer(rate_kib=r, name=f"slow{r}") for r in slow_kib]
    fast = [sw.start_peer(name=f"fast{i}") for i in range(3)]
    tracker.ports = [p.port for p in slow + fast]
    # The five fastest slow peers alone allow 44.5 s. A third of it leaves
    # some 13 s to find the fast peers (which then carry the rest in a second
    # or two, even to a sanitizer build): the slow peers of STEP 6 and its
    # ten late ones are judged on a few of their blocks each, a few seconds
    # at these rates. A program that tries one every two seconds needs
    # over 20 s to get past them, and one that stays with the slow peers
    # three times the bound.
    slow_only = sw.torrent.total_length / (sum(sorted(slow_kib)[-5:]) * KIB)
    limit = slow_only / 3
    result = download_from_all(dl, sw, timeout=max(60, 2 * limit))
    expect_finished_by(result, limit, f"a third of the {slow_only:.0f}s that the slow peers alone allow")
    blocks = -(-sw.torrent.total_length // (16 * KIB))
    from_fast = sum(p.blocks_sent for p in fast)
    if from_fast <= blocks / 2:
        raise HarnessError(f"the fast peers sent {from_fast} of {blocks} blocks, the slow ones "
                           f"{sum(p.blocks_sent for p in slow)}")


@case
def fast_seeder_away_and_back(dl, sw):
    """The fast one of two seeders leaves a fifth of the way in (its
    connection closed, dials refused) and is back on its port 12 s later, as
    a restarted seeder is. It must be dialled again until it answers, and
    then carry the rest: the slow one alone would need most of a minute."""
    program_only(dl)  # the timing is our own redial's
    # The fast one capped too, so that most of the data is still missing
    # when it leaves.
    fast_kib, slow_kib, away_s = 1024, 64, 12
    sw.make_data([("sample.bin", 4 * MIB)])
    sw.make_torrent(piece_length=256 * KIB)
    tracker = sw.start_static_tracker()
    fast = sw.start_peer(rate_kib=fast_kib, name="fast")
    slow = sw.start_peer(rate_kib=slow_kib, name="slow")
    tracker.ports = [fast.port, slow.port]
    left_at = []

    def on_line(line):
        done = dl.progress(line)
        if done is not None and not left_at and done >= 0.2:
            fast.away(away_s)
            left_at.append(done)
            sw.log(f"the fast seeder left at {done:.0%}")

    slow_only = sw.torrent.total_length * 0.8 / (slow_kib * KIB)
    result = download_from_all(dl, sw, timeout=2 * slow_only, on_line=on_line)
    if not left_at:
        raise HarnessError("the download ended before the fast seeder could leave")
    if fast.connections < 2:
        raise HarnessError(f"the fast seeder was not reached again after {away_s}s away")
    # Back after away_s, found within two dials' pace, the rest in a few
    # seconds.
    limit = away_s + STARTUP_SECONDS + 8
    expect_finished_by(result, limit, f"the slow seeder alone needs {slow_only:.0f}s for what was left")


# ---------------------------------------------------------------- storage and output

# A status line of a quiet run: percent, pieces, speed (1024-based), peers, time left.
_SIZE = r"(?:\d+ B|\d+\.\d [KMGTPE]B)"
_TIME = r"(?:\d+h)?(?:\d+m)?\d+s"
STATUS_LINE = (rf"📊 \d+\.\d% \(\d+/\d+ pieces\) \| {_SIZE}/s \| (?:\d+ of \d+ peers downloading|no peers)"
               rf" \| ETA (?:--|{_TIME})")


def _step4_reached(result):
    return result.has_line(r"STEP 4")


def _out_dir(sw, work_name):
    return os.path.join(sw.root, work_name, "downloads")


@case
def disk_full(dl, sw):
    """A 12 MiB torrent. Into a 4 MiB tmpfs: refused before the announce,
    naming the bytes to write and those free, the tmpfs left empty. Into a
    tmpfs with room at the start that a filler file fills once the download
    is under way: the run ends with a fatal line naming the piece, the file
    and the system's error; the file stays."""
    program_only(dl)
    sw.make_data([("sample.bin", 12 * MIB)])
    sw.make_torrent(piece_length=256 * KIB)
    sw.start_tracker()
    # Capped, so that the filler comes while most of the download is missing.
    sw.start_peer(rate_kib=1024)
    total = sw.torrent.total_length

    def too_small(out):
        sw.mount_tmpfs(out, 4 * MIB)
        result = sw.download(dl, timeout=60, out_dir=out, work_name="client-small")
        result.expect_fatal(rf"❌ Not enough space in {re.escape(out)}: {total} bytes to write, (\d+) free$")
        if _step4_reached(result):
            raise HarnessError("STEP 4 began although the space was short")
        if os.listdir(out):
            raise HarnessError(f"left in the tmpfs: {os.listdir(out)}")

    def filled_later(out):
        sw.mount_tmpfs(out, total + 4 * MIB)
        filled = []

        def on_line(line):
            done = dl.progress(line)
            if filled or done is None or done < 0.1:
                return
            # Everything that is free, down to the last page.
            with open(os.path.join(out, "filler"), "wb", buffering=0) as f:
                for chunk in (MIB, 4 * KIB):
                    try:
                        while True:
                            f.write(bytes(chunk))
                    except OSError:
                        pass
            filled.append(done)
            sw.log(f"filled the tmpfs at {done:.0%}")

        result = sw.download(dl, timeout=120, out_dir=out, work_name="client-filled", on_line=on_line)
        if not filled:
            raise HarnessError("the download ended before the tmpfs could be filled")
        path = os.path.join(out, "sample.bin")
        result.expect_fatal(rf"❌ Failed to write piece \d+: .*{re.escape(path)}.*No space left on device")
        if not os.path.isfile(path):
            raise HarnessError(f"{path} was not left in place")

    each_variant([("too small at the start", (too_small, "client-small")),
                  ("filled during the download", (filled_later, "client-filled"))],
                 lambda v: v[0](_out_dir(sw, v[1])))


@case
def storage_setup_fails(dl, sw):
    """Storage cannot be set up, for a read-only output directory (a read-only
    tmpfs: root ignores permission bits), also one smaller than the torrent,
    and for a symlink inside the output directory on the way to a file: a
    fatal line (before the announce for a read-only file system, at STEP 5
    for the symlink), nothing of STEP 6, and nothing written through the
    symlink."""
    program_only(dl)
    sw.make_data([("a.bin", 40_000), ("sub/b.bin", 30_000)], folder="t")
    sw.make_torrent(piece_length=16 * KIB)
    sw.start_tracker()
    sw.start_peer()
    read_only = os.path.join(sw.root, "client-readonly", "downloads")
    sw.mount_tmpfs(read_only, MIB, read_only=True)
    # Its free space says nothing of why nothing can be written there.
    read_only_small = os.path.join(sw.root, "client-readonly-small", "downloads")
    sw.mount_tmpfs(read_only_small, 32 * KIB, read_only=True)
    linked = os.path.join(sw.root, "client-symlink", "downloads")
    elsewhere = os.path.join(sw.root, "elsewhere")
    os.makedirs(os.path.join(linked, "t"))
    os.makedirs(elsewhere)
    os.symlink(elsewhere, os.path.join(linked, "t", "sub"))

    def check(variant):
        out, error, announces = variant
        result = sw.download(dl, timeout=30, out_dir=out, work_name=os.path.basename(os.path.dirname(out)))
        result.expect_fatal(r"❌ Failed to initialize file system: " + error)
        if result.has_line(r"🔍 STEP 6"):
            raise HarnessError("STEP 6 began after storage failed")
        if not announces and _step4_reached(result):
            raise HarnessError("STEP 4 began although nothing can be written")
        if os.listdir(elsewhere):
            raise HarnessError(f"written through the symlink: {os.listdir(elsewhere)}")

    each_variant([("read-only", (read_only, re.escape(read_only) + r": Read-only file system$", False)),
                  ("read-only, smaller than the torrent",
                   (read_only_small, re.escape(read_only_small) + r": Read-only file system$", False)),
                  ("symlink", (linked, r".+", True))],
                 check)


@case
def memory_limit(dl, sw):
    """Under a low limit on address space (ulimit -v) the threads cannot all
    start: a dated line and exit status 1, never an abort. Limits from where
    the first thread fails up to where the run completes; each ends one way
    or the other."""
    program_only(dl)
    # A sanitizer's shadow memory does not fit under the limit: such a build
    # may crash before it can say anything.
    with open(shutil.which(dl.command) or dl.command, "rb") as f:
        if any(name in f.read() for name in (b"__asan_init", b"__tsan_init", b"__msan_init")):
            raise Skip("a sanitizer's shadow memory does not fit under the limit")
    sw.make_data([("a.bin", 300_000)])
    sw.make_torrent(piece_length=32 * KIB)
    sw.start_tracker()
    sw.start_peer()
    refused = []
    saved = dl.prefix
    try:
        for mib in (28, 36, 48, 64, 96):
            dl.prefix = ["prlimit", f"--as={mib * MIB}", "--"] + saved
            result = sw.download(dl, timeout=60, work_name=f"client-{mib}")
            text = "\n".join(result.err_lines)
            if "Sanitizer" in text:
                raise Skip("a sanitizer's shadow memory does not fit under the limit")
            if "error while loading shared libraries" in text:
                continue  # the loader's own refusal, before the program runs
            if result.rc == 0:
                sw.verify(result.out_dir)
                continue
            result.expect_fatal(r"❌ (Could not start a thread: .+|Out of memory: .+)$")
            refused.append(mib)
    finally:
        dl.prefix = saved
    if not refused:
        raise HarnessError("no limit tried made a thread fail to start: the case checks nothing")


@case
def stdout_stalled(dl, sw):
    """Nobody reads standard output for 60 s from 20 % on (a pager, Ctrl+S on
    a terminal): the download goes on meanwhile and its files are whole
    before the reader comes back, no peer is let go, and the run then ends
    with status 0."""
    program_only(dl)
    _fault_swarm(sw, size=16 * MIB)
    sw.start_peer(rate_kib=2048)
    sw.start_peer(rate_kib=2048)
    whole_during_stall = []

    def on_line(line):
        done = dl.progress(line)
        if whole_during_stall or done is None or done < 0.2:
            return
        out_dir = os.path.join(sw.root, "client", "downloads")
        sw.log("standard output stalls for 60 s")
        until = time.monotonic() + 60
        while time.monotonic() < until:
            time.sleep(1)
            if not whole_during_stall and not sw.verify(out_dir):
                whole_during_stall.append(time.monotonic())
                sw.log("the files are whole while standard output stalls")
        if not whole_during_stall:
            whole_during_stall.append(None)

    result = sw.download(dl, timeout=180, on_line=on_line)
    result.expect_complete()
    if not whole_during_stall or whole_during_stall[0] is None:
        raise HarnessError("the download did not go on while standard output stalled")
    if peers_let_go(result):
        raise HarnessError(f"peers were let go: {peers_let_go(result)}")


@case
def stdout_unwritable(dl, sw):
    """Standard output is /dev/full, then closed: the download completes all
    the same, with exit status 0."""
    _fault_swarm(sw, size=MIB)
    sw.start_peer()
    each_variant([(mode, mode) for mode in ("full", "closed")],
                 lambda mode: sw.download(dl, timeout=90, stdout=mode,
                                          work_name=f"client-stdout-{mode}").expect_complete())


def _file_hashes(out_dir):
    """Every file under out_dir by its relative path: its SHA-256."""
    hashes = {}
    for d, _, files in os.walk(out_dir):
        for name in files:
            path = os.path.join(d, name)
            with open(path, "rb") as f:
                hashes[os.path.relpath(path, out_dir)] = hashlib.file_digest(f, "sha256").hexdigest()
    return hashes


def _already_exists(out, name):
    """The fatal line of a run without --continue that finds a download there."""
    return (re.escape(f"❌ {out}/{name} already exists: run again with --continue to keep it and fetch only "
                      f"what is missing, or remove it to start over") + "$")


@case
def second_run_keeps_download(dl, sw):
    """A run without --continue into a folder that holds the torrent's files,
    from a run stopped (SIGTERM at 30 %) or finished, is refused before the
    announce and touches nothing; --continue then completes. The output
    folder of the refused run is given with a trailing slash, which its
    fatal line drops."""
    program_only(dl)
    sw.make_data([("a.bin", 2 * MIB), ("b.bin", MIB + 5)], folder="sample")
    sw.make_torrent(piece_length=256 * KIB)
    sw.start_tracker()
    # Capped, so that the stop comes with most pieces missing.
    sw.start_peer(rate_kib=256)

    def check(stop):
        work = f"client-{'stopped' if stop else 'finished'}"
        first = sw.download(dl, timeout=120, work_name=work, signal_at=(0.3, signal.SIGTERM) if stop else None)
        if stop and (first.rc != 0 or first.signalled_at is None):
            raise HarnessError(f"the stopped run ended with status {first.rc}:\n{first.tail()}")
        if not stop:
            first.expect_complete()
        before = _file_hashes(first.out_dir)
        if not before:
            raise HarnessError("the first run left no file")
        again = sw.download(dl, timeout=60, work_name=work, args=["mnist.torrent", "{out}/"])
        again.expect_fatal(_already_exists(first.out_dir, sw.torrent.name))
        if _step4_reached(again):
            raise HarnessError("the refused run went on to STEP 4")
        after = _file_hashes(first.out_dir)
        if after != before:
            raise HarnessError(f"the refused run changed the files: {before} before, {after} after")
        sw.download(dl, timeout=120, work_name=work, args=["-c", "mnist.torrent", "{out}"]).expect_complete()

    each_variant([("stopped at 30 %", True), ("finished", False)], check)


class _Background:
    """The program run from the main thread without waiting for it: standard
    output goes to its log, standard error apart (as Downloader.run does)."""

    def __init__(self, dl, sw, work_name, out_dir, args=None):
        work = os.path.join(sw.root, work_name)
        os.makedirs(work, exist_ok=True)
        shutil.copyfile(sw.torrent.path, os.path.join(work, "mnist.torrent"))
        self.dl, self.sw, self.out_dir = dl, sw, out_dir
        self.stderr_path = os.path.join(sw.root, f"downloader-{work_name}.stderr")
        argv = dl.argv(out_dir, args)
        sw.log(f"running {' '.join(argv)} in {work}, in the background")
        self.proc = sw._start(f"downloader-{work_name}", argv, cwd=work, stderr_path=self.stderr_path)
        self.start = time.monotonic()

    def lines(self):
        with open(self.proc.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r", "\n").splitlines()

    def progress(self):
        """The fraction done by its last progress line, 0 before any."""
        done = [d for d in map(self.dl.progress, self.lines()) if d is not None]
        return done[-1] if done else 0

    def wait_progress(self, fraction, timeout):
        wait_for(lambda: self.progress() >= fraction or not self.proc.alive(), timeout,
                 f"the run in the background to pass {fraction:.0%}")
        if not self.proc.alive():
            raise HarnessError(f"the run in the background ended early:\n{self.proc.log_tail()}")

    def finish(self, timeout):
        timed_out = False
        try:
            self.proc.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
        self.proc.stop(grace=5)
        with open(self.stderr_path, "rb") as f:
            err_lines = f.read().decode("utf-8", "replace").splitlines()
        return Result(self.sw, self.out_dir, self.proc.popen.returncode, self.lines(),
                      time.monotonic() - self.start, timed_out, self.proc.log_path, err_lines)


@case
def second_run_same_directory(dl, sw):
    """A second run of the torrent into the same folder while the first is
    downloading is refused before the announce, and the first completes.
    Two different torrents download into one folder at once, both whole."""
    program_only(dl)
    sw.make_data([("a.bin", 2 * MIB), ("b.bin", MIB + 5)], folder="sample")
    sw.make_torrent(piece_length=256 * KIB)
    sw.start_tracker()
    # Capped: 12 s alone, so that the other run comes while this one writes.
    sw.start_peer(rate_kib=256)

    def same_torrent():
        out = _out_dir(sw, "client-first")
        first = _Background(dl, sw, "client-first", out)
        try:
            first.wait_progress(0.25, 60)
            second = sw.download(dl, timeout=60, work_name="client-second", out_dir=out)
        finally:
            result = first.finish(120)
        second.expect_fatal(re.escape(f"❌ Failed to initialize file system: another run is writing into "
                                      f"{out}/{sw.torrent.name}") + "$")
        if _step4_reached(second):
            raise HarnessError("the refused run went on to STEP 4")
        result.expect_complete()

    def two_torrents():
        out = _out_dir(sw, "client-shared")
        with Swarm(log=sw.log) as other:
            other.make_data([("other.bin", 3 * MIB + 7)], seed=2)
            other.make_torrent(piece_length=128 * KIB)
            other.start_tracker()
            other.start_peer(rate_kib=1024)
            first = _Background(dl, sw, "client-shared", out)
            try:
                first.wait_progress(0.1, 60)
                second = other.download(dl, timeout=90, out_dir=out)
                overlapped = first.proc.alive()
            finally:
                result = first.finish(120)
            second.expect_complete()
            result.expect_complete()
            if not overlapped:
                raise HarnessError("the first run ended before the second: they never ran at once")

    each_variant([("same torrent", same_torrent), ("two torrents", two_torrents)], lambda f: f())


def _run_on_pty(dl, sw, work_name, args, timeout, on_text=None, term="xterm"):
    """Runs the program with standard output and error on a pseudo-terminal
    and gives (exit status, all it wrote). on_text(text so far) is called as
    output arrives; once it returns true the program is sent SIGTERM.
    term: the terminal's type, TERM."""
    import fcntl
    import pty
    import select
    import struct
    import termios
    work = os.path.join(sw.root, work_name)
    os.makedirs(work, exist_ok=True)
    shutil.copyfile(sw.torrent.path, os.path.join(work, "mnist.torrent"))
    argv = dl.argv(_out_dir(sw, work_name), args)
    sw.log(f"running {' '.join(argv)} in {work} on a pseudo-terminal (limit {timeout:g}s)")
    master, slave = pty.openpty()
    # Wide enough for the whole status line, which is cut to the width.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    proc = subprocess.Popen(argv, cwd=work, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                            start_new_session=True, preexec_fn=_die_with_parent,
                            env=dict(os.environ, TERM=term))
    os.close(slave)
    out = bytearray()
    deadline = time.monotonic() + timeout
    try:
        stopped = False
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: the program and every copy of the terminal are gone
                    break
                if not chunk:
                    break
                out += chunk
                if on_text and not stopped and on_text(out.decode("utf-8", "replace")):
                    proc.send_signal(signal.SIGTERM)
                    stopped = True
            elif proc.poll() is not None:
                break
        else:
            raise HarnessError(f"still running at its time limit ({timeout:g}s); its output ends:\n"
                               + out.decode("utf-8", "replace")[-2000:])
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        os.close(master)
        with open(os.path.join(sw.root, f"downloader-{work_name}.log"), "wb") as f:
            f.write(out)
    sw.log(f"downloader ended: status {proc.returncode}")
    return proc.returncode, out.decode("utf-8", "replace")


# What a quiet run must not print: a line per block, piece or peer.
_CHATTER = re.compile(r"Received piece|validated successfully|Peer .* unchoked us|Progress:|Connected to")
ERASE_LINE = "\r\x1b[K"  # back to the line's start, and clear it


@case
def quiet_output(dl, sw):
    """With --quiet, 64 MiB through a pipe: under 40 lines in all, the status
    line (one every 5 s) and the closing line, nothing per block, piece or
    peer. On a terminal the status line is rewritten in place, but given as
    lines to a dumb one, which cannot erase; once the lone
    seeder is killed it shows within some 6 s that nothing arrives and no
    peer is left, and a SIGTERM then says where the run stopped."""
    program_only(dl)
    # About 10 s for the whole, long enough for two status lines.
    [seeder] = _seeded_swarm(sw, [("big.bin", 64 * MIB)], 256 * KIB,
                             lambda: sw.start_aria2_seeder(upload_limit_kib=6 * 1024))

    def on_pipe():
        result = sw.download(dl, timeout=120, work_name="client-pipe", args=["-q", "mnist.torrent", "{out}"])
        result.expect_complete()
        every = result.lines + result.err_lines
        if len(every) >= 40:
            raise HarnessError(f"{len(every)} lines:\n" + result.tail())
        chatter = [line for line in every if _CHATTER.search(line)]
        if chatter:
            raise HarnessError(f"{len(chatter)} lines of detail, the first: {chatter[0]!r}")
        if "" in every:
            raise HarnessError("an empty line:\n" + result.tail())
        if not result.has_line(f"^{STATUS_LINE}$"):
            raise HarnessError("no status line:\n" + result.tail())
        if not result.has_line(rf"^🎉 Download completed: {_SIZE} in {_TIME} \({_SIZE}/s\), saved to "
                               + re.escape(result.out_dir) + "$"):
            raise HarnessError("no closing line:\n" + result.tail())

    def on_terminal():
        rc, text = _run_on_pty(dl, sw, "client-pty", ["--quiet", "mnist.torrent", "{out}"], 120)
        if rc != 0:
            raise HarnessError(f"exit status {rc} on a terminal; its output ends:\n{text[-2000:]}")
        updates = re.findall(re.escape(ERASE_LINE) + f"{STATUS_LINE}(?=\r\x1b\\[K)", text)
        if len(updates) < 3:
            raise HarnessError(f"{len(updates)} status lines rewritten in place; the output:\n{text!r}")

    def on_dumb_terminal():
        rc, text = _run_on_pty(dl, sw, "client-dumb", ["--quiet", "mnist.torrent", "{out}"], 120, term="dumb")
        if rc != 0:
            raise HarnessError(f"exit status {rc} on a dumb terminal; its output ends:\n{text[-2000:]}")
        if "\x1b" in text:
            raise HarnessError(f"an escape sequence on a dumb terminal; the output:\n{text!r}")
        if not re.search(f"(^|\r\n){STATUS_LINE}\r\n", text):
            raise HarnessError(f"no status line on a line of its own; the output:\n{text!r}")

    each_variant([("on a pipe", on_pipe), ("on a terminal", on_terminal),
                  ("on a dumb terminal", on_dumb_terminal)], lambda f: f())

    # The same torrent, its one seeder killed at a fifth of the way.
    seeder_gone = []
    nothing_arrives = re.escape(" | 0 B/s | no peers | ETA --")

    def watch(text):
        if not seeder_gone:
            done = [float(p) for p in re.findall(r"📊 (\d+\.\d)%", text)]
            if done and done[-1] >= 20:
                seeder.kill()
                seeder_gone.append(time.monotonic())
                sw.log(f"killed the seeder at {done[-1]}%")
            return False
        return re.search(re.escape(ERASE_LINE) + r"[^\r]*" + nothing_arrives, text)

    rc, text = _run_on_pty(dl, sw, "client-killed", ["-q", "mnist.torrent", "{out}"], 120, on_text=watch)
    if not seeder_gone:
        raise HarnessError("the download ended before the seeder could be killed")
    seen = time.monotonic() - seeder_gone[0]
    if not re.search(nothing_arrives, text):
        raise HarnessError(f"no status line for the seeder gone; the output ends:\n{text[-2000:]!r}")
    sw.log(f"the status line showed the seeder gone {seen:.1f}s after the kill")
    # The speed is that of the last 5 s, sampled each second: 0 B/s shows 5 to
    # 6 s after the last byte, and a loaded machine adds some.
    if seen > 6 + 1.5:
        raise HarnessError(f"the status line showed the seeder gone {seen:.1f}s after the kill")
    # Stopped by the SIGTERM sent then.
    stopped = re.escape(ERASE_LINE) + rf"🛑 Stopped at \d+\.\d% \(\d+/\d+ pieces\): {_SIZE} in {_TIME} \({_SIZE}/s\)\r\n"
    if rc != 0 or not re.search(stopped + re.escape(CONTINUE_HINT + "\r\n"), text):
        raise HarnessError(f"exit status {rc} after SIGTERM; the output ends:\n{text[-2000:]!r}")


# ---------------------------------------------------------------- refusals

@case
def tracker_failure_reason(dl, sw):
    """The tracker's whitelist lacks the torrent, so it answers with a failure
    reason, which the fatal line quotes."""
    program_only(dl)
    sw.make_data([("sample.bin", 100_000)])
    sw.make_torrent(piece_length=32 * KIB)
    sw.start_tracker(whitelist=[hashlib.sha1(b"some other torrent").digest()])
    reason = sw.announce(sw.torrent.info_hash, free_port()).get(b"failure reason")
    if not reason:
        raise HarnessError("opentracker did not refuse a torrent outside its whitelist")
    result = sw.download(dl, timeout=60)
    result.expect_fatal(rf"❌ No peers available from tracker: {re.escape(reason.decode())}$")


def _crafted_torrent(sw, slug, info):
    """Writes a metainfo file with this info dictionary (pieces filled in) and
    gives its path and info hash."""
    total = info.get("length") or sum(f["length"] for f in info["files"])
    info = dict(info, **{"piece length": 16 * KIB})
    info["pieces"] = b"".join(hashlib.sha1(bytes(min(16 * KIB, total - k))).digest()
                              for k in range(0, total, 16 * KIB))
    path = os.path.join(sw.root, "torrents", f"{slug}.torrent")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bencode({"announce": sw.announce_url(), "info": info}))
    return path, hashlib.sha1(bencode(info)).digest()


# Metainfo whose file paths would leave the output directory, be cut short by
# a NUL byte, or name one file twice. Their names hold "escape" so that a
# file made from any of them shows.
UNSAFE_PATHS = {
    "slashes-in-element": {"name": "t", "files": [{"path": ["x/../../escape"], "length": 1000}]},
    "dot-dot-elements": {"name": "t", "files": [{"path": ["..", "..", "escape"], "length": 1000}]},
    "single-file-name": {"name": "x/../../escape", "length": 1000},
    "nul-byte": {"name": "t", "files": [{"path": [b"escape\0.bin"], "length": 1000}]},
    "same-path-twice": {"name": "t", "files": [{"path": ["escape.bin"], "length": 1000},
                                               {"path": ["escape.bin"], "length": 2000}]},
}


@case
def unsafe_file_paths_refused(dl, sw):
    """Metainfo with a path that climbs out of the output directory, holds a
    NUL byte, or names a file twice is refused at STEP 1; nothing is created.
    The tracker lists a peer for each, so a program that took one would go
    on to create its files."""
    program_only(dl)
    crafted = {slug: _crafted_torrent(sw, slug, info) for slug, info in UNSAFE_PATHS.items()}
    sw.start_tracker(whitelist=[h for _, h in crafted.values()])
    for _, info_hash in crafted.values():
        sw.announce(info_hash, free_port())

    def escaped():
        return {os.path.join(d, n) for d, dirs, files in os.walk(sw.root) for n in dirs + files
                if n.startswith("escape")}

    def check(slug):
        before = escaped()
        result = sw.download(dl, timeout=30, torrent_path=crafted[slug][0], work_name=f"client-{slug}")
        found = escaped() - before
        if found:
            raise HarnessError(f"created {sorted(found)}")
        if result.has_line(r"STEP 2") or os.path.exists(result.out_dir):
            raise HarnessError("went on past STEP 1; its fatal line: "
                               + (result.err_lines[-1] if result.err_lines else "none"))
        result.expect_fatal(r"❌ Failed to parse torrent: ")

    each_variant([(slug, slug) for slug in crafted], check)


# ---------------------------------------------------------------- any torrent, continued

_COMPLETED = re.compile(r"^Piece (\d+) completed!")
_FOUND = re.compile(r"^✅ Found (\d+) of (\d+) pieces on disk$")


def pieces_fetched(result):
    return {int(m.group(1)) for m in map(_COMPLETED.match, result.lines) if m}


def pieces_found(result):
    m = next((m for m in map(_FOUND.match, result.lines) if m), None)
    if not m:
        raise HarnessError("no line saying how many pieces were found on disk:\n" + result.tail())
    return int(m.group(1))


def _continue(dl, sw, missing_at_most, why):
    """A run with --continue in the same directory: it finds what is on disk,
    fetches exactly the rest and completes. Gives (found, fetched)."""
    result = sw.download(dl, timeout=120, args=["--continue", "mnist.torrent", "{out}"])
    result.expect_complete()
    n = sw.torrent.num_pieces
    found, fetched = pieces_found(result), pieces_fetched(result)
    if len(fetched) != n - found:
        raise HarnessError(f"{why}: found {found} of {n} on disk but fetched {len(fetched)}")
    if len(fetched) > missing_at_most:
        raise HarnessError(f"{why}: fetched {len(fetched)} pieces, at most {missing_at_most} were missing")
    sw.log(f"{why}: found {found} of {n}, fetched {sorted(fetched)}")
    return found, fetched


@case
def signal_while_connecting(dl, sw):
    """A termination signal during STEP 6 (an address that accepts and never
    answers its handshake holds it for 10 s while the first peer already
    downloads) stops the run as one during STEP 7 does: the stop lines,
    the hint to continue, status 0, at once."""
    program_only(dl)
    sw.make_data([("sample.bin", 2 * MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    sw.start_tracker()
    sw.start_peer(rate_kib=256, name="slow-seed")
    sw.start_peer(handshake_delay=60, name="mute")
    saved = dl.prefix
    # A shell sends it 1.5 s in (SIGTERM: a background job of a shell
    # without job control ignores SIGINT).
    dl.prefix = ["/bin/sh", "-c", '"$@" & child=$!; sleep 1.5; kill -TERM "$child"; wait "$child"', "sh"] + saved
    try:
        result = sw.download(dl, timeout=60)
    finally:
        dl.prefix = saved
    if result.rc != 0:
        raise HarnessError(f"stopped during STEP 6, it ended with status {result.rc}:\n{result.tail()}")
    for rx in (r"^🛑 Shutdown signal received\. Stopping downloader\.\.\.$", "^" + re.escape(CONTINUE_HINT) + "$"):
        if not result.has_line(rx):
            raise HarnessError(f"no line matching {rx!r}:\n" + result.tail())
    # STEP 6 would have lasted 10 s: the stop came during it.
    if result.elapsed > 6:
        raise HarnessError(f"it took {result.elapsed:.1f}s to stop, the signal came at 1.5 s")


@case
def continued_from_disk(dl, sw):
    """A run stopped by SIGTERM half-way tells how to continue; --continue
    then fetches only the pieces missing (those verified before the stop are
    found on disk). A byte flipped in one piece and a file cut short are found
    by the next --continue, which fetches just those pieces; after that,
    nothing is left to do and the tracker is not asked."""
    program_only(dl)
    _seeded_swarm(sw, [("a.bin", 3 * MIB), ("b.bin", MIB + 5)], 256 * KIB,
                  lambda: sw.start_aria2_seeder(upload_limit_kib=512), folder="sample")
    n = sw.torrent.num_pieces

    stopped = sw.download(dl, timeout=120, signal_at=(0.5, signal.SIGTERM))
    if stopped.rc != 0 or stopped.signalled_at is None:
        raise HarnessError(f"the stopped run ended with status {stopped.rc}:\n{stopped.tail()}")
    if not stopped.has_line("^" + re.escape(CONTINUE_HINT) + "$"):
        raise HarnessError("the stopped run does not say how to continue:\n" + stopped.tail())
    verified = pieces_fetched(stopped)
    found, _ = _continue(dl, sw, n - len(verified), "after the stop")
    if found < len(verified):
        raise HarnessError(f"{len(verified)} pieces were verified before the stop, {found} found on disk")

    # One byte flipped in piece 2; b.bin (pieces 12 to 16) cut after 100 KiB.
    a = os.path.join(stopped.out_dir, "sample", "a.bin")
    with open(a, "r+b") as f:
        f.seek(2 * 256 * KIB + 777)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    b = os.path.join(stopped.out_dir, "sample", "b.bin")
    os.truncate(b, 100 * KIB)
    _, fetched = _continue(dl, sw, 6, "after a flipped byte and a cut file")
    if fetched != {2, 12, 13, 14, 15, 16}:
        raise HarnessError(f"fetched {sorted(fetched)}, expected piece 2 and pieces 12 to 16")

    done = sw.download(dl, timeout=60, args=["-c", "mnist.torrent", "{out}"])
    done.expect_complete()
    if not done.has_line(rf"^🎉 Nothing to download: all {n} pieces are on disk in ") or done.has_line("STEP 4"):
        raise HarnessError("a complete download was not recognised as such:\n" + done.tail())


@case
def selected_file_only(dl, sw):
    """--select 2 of three files, where file 2 shares its first piece with
    file 1 and its last with file 3: only file 2's pieces are asked for,
    file 2 is byte-exact, files 1 and 3 hold only the shared pieces' bytes
    (sparse, or absent), and the progress counts the wanted pieces. Then
    -c --select 2 finds them all and fetches nothing."""
    program_only(dl)
    # 64 KiB pieces: a.bin in 0-1, b.bin in 1-4, c.bin in 4-7 (the last short).
    sw.make_data([("a.bin", 100 * KIB), ("b.bin", 200 * KIB), ("c.bin", 150 * KIB)], folder="sample")
    t = sw.make_torrent(piece_length=64 * KIB)
    sw.start_tracker()
    peer = sw.start_peer()
    wanted = {1, 2, 3, 4}
    blocks = sum(-(-t.piece_size(i) // (16 * KIB)) for i in wanted)

    result = sw.download(dl, timeout=60, args=["--select", "2", "mnist.torrent", "{out}"])
    if result.timed_out or result.rc != 0:
        raise HarnessError(f"exit status {result.rc} (timed out: {result.timed_out}):\n{result.tail()}")
    if pieces_fetched(result) != wanted or peer.blocks_sent != blocks:
        raise HarnessError(f"fetched pieces {sorted(pieces_fetched(result))} in {peer.blocks_sent} blocks, "
                           f"expected {sorted(wanted)} in {blocks}")
    n = len(wanted)
    for rx in (rf"^Piece \d+ completed! Progress: {n}/{n} \(100\.0%\)$",
               rf"^📊 Progress: 100\.00% \({n}/{n} pieces\)"):
        if not result.has_line(rx):
            raise HarnessError(f"no line matching {rx!r}:\n" + result.tail())

    content = sw.content()
    offset = 0
    for (rel, length), selected in zip(t.files, (False, True, False)):
        path = os.path.join(result.out_dir, rel)
        start, end = offset, offset + length
        offset = end
        if not selected and not os.path.exists(path):
            continue
        with open(path, "rb") as f:
            got = f.read()
        # Outside the wanted pieces a file not selected holds zeros only.
        expect = bytearray(length)
        for i in wanted:
            lo, hi = max(start, i * t.piece_length), min(end, i * t.piece_length + t.piece_size(i))
            if lo < hi:
                expect[lo - start:hi - start] = content[lo:hi]
        if got != bytes(expect):
            raise HarnessError(f"{rel}: {len(got)} bytes, not those of the wanted pieces alone")
        if not selected and os.stat(path).st_blocks * 512 >= length:
            raise HarnessError(f"{rel}: {os.stat(path).st_blocks * 512} bytes allocated of {length}: not sparse")

    sent = peer.blocks_sent
    again = sw.download(dl, timeout=60, args=["-c", "--select", "2", "mnist.torrent", "{out}"])
    if again.timed_out or again.rc != 0:
        raise HarnessError(f"the -c run: exit status {again.rc}:\n{again.tail()}")
    if (pieces_found(again) != n or peer.blocks_sent != sent or again.has_line("STEP 4")
            or not again.has_line(rf"^🎉 Nothing to download: all {n} pieces are on disk in ")):
        raise HarnessError(f"the -c run found {pieces_found(again)} of {n} pieces and was sent "
                           f"{peer.blocks_sent - sent} blocks:\n{again.tail()}")


def _retracked(sw, name, announce=None, tiers=None):
    """The swarm's torrent with other trackers (the info, and so the info
    hash, unchanged), written under ROOT/torrents/NAME."""
    meta, _ = bdecode(open(sw.torrent.path, "rb").read())
    meta.pop(b"announce", None)
    meta.pop(b"announce-list", None)
    if announce:
        meta[b"announce"] = announce.encode()
    if tiers:
        meta[b"announce-list"] = [[url.encode() for url in tier] for tier in tiers]
    path = os.path.join(sw.root, "torrents", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bencode(meta))
    if TorrentInfo(path).info_hash != sw.torrent.info_hash:
        raise HarnessError("rewriting the trackers changed the info hash")
    return path


# A dead UDP tracker may cost the program this long before the next is asked.
DEAD_TRACKER_SECONDS = 10


@case
def trackers_in_order(dl, sw):
    """The one announce goes to the first tracker that gives peers, in the
    torrent's order, over HTTP or UDP (opentracker answers both on one
    port): a UDP announce; a dead first tier (a UDP port that never answers
    and an HTTP one that refuses) before a live one; a torrent with only an
    announce-list, named by its path."""
    program_only(dl)
    _seeded_swarm(sw, [("sample.bin", MIB + 3)], 64 * KIB, sw.start_aria2_seeder)
    udp = f"udp://127.0.0.1:{sw.tracker_port}/announce"
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # takes datagrams, never answers
    silent.bind(("127.0.0.1", 0))
    dead_udp = f"udp://127.0.0.1:{silent.getsockname()[1]}"
    refusing = f"http://127.0.0.1:{free_port()}/announce"

    def run(slug, path, args, check=None):
        marks = {}

        def on_line(line):
            for key, rx in (("step4", r"STEP 4"), ("peers", r"^✅ Got \d+ peers from tracker$")):
                if key not in marks and re.search(rx, line):
                    marks[key] = time.monotonic()

        result = sw.download(dl, timeout=90, torrent_path=path, args=args, on_line=on_line,
                             work_name=f"client-{slug}")
        result.expect_complete()
        if check:
            check(result, marks)

    def dead_first(result, marks):
        for url, why in ((dead_udp, "udp tracker did not answer"), (refusing, "")):
            if not result.has_line(rf"^   ⚠️ Tracker {re.escape(url)}: {why}"):
                raise HarnessError(f"no line for the failed tracker {url}:\n" + result.tail())
        took = marks["peers"] - marks["step4"]
        if took > DEAD_TRACKER_SECONDS + 2:
            raise HarnessError(f"the dead first tier cost {took:.1f}s")
        sw.log(f"the dead first tier cost {took:.1f}s")

    try:
        _retracked(sw, "only list.torrent", tiers=[[sw.announce_url()]])
        # What the working directory holds as mnist.torrent, so that a run
        # reading it instead of the path given fails.
        junk = os.path.join(sw.root, "torrents", "junk")
        with open(junk, "wb") as f:
            f.write(b"not a torrent")
        variants = [
            ("udp", ("udp", _retracked(sw, "udp.torrent", announce=udp), None, None)),
            ("dead first tier", ("tiers", _retracked(sw, "tiers.torrent", announce=dead_udp,
                                                     tiers=[[dead_udp, refusing], [udp]]), None, dead_first)),
            ("announce-list only, by path", ("path", junk, ["../torrents/only list.torrent", "{out}"], None)),
        ]
        each_variant(variants, lambda v: run(*v))
    finally:
        silent.close()


# ---------------------------------------------------------------- hostile trackers, odd paths

def _answering_tracker(port, body):
    """An HTTP tracker on 127.0.0.1:port that answers every request with body,
    or with body(request path) when body is a function. Stop it with
    _stop_tracker."""
    import http.server
    import threading

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            answer = body(self.path) if callable(body) else body
            self.send_response(200)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _stop_tracker(server):
    server.shutdown()
    server.server_close()


def _udp_error_tracker(message):
    """A UDP tracker that answers every request with an error action
    carrying message; gives (its announce URL, its socket)."""
    import struct
    import threading
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                data, addr = sock.recvfrom(2048)
            except OSError:
                return
            if len(data) >= 16:
                sock.sendto(struct.pack(">II", 3, struct.unpack(">I", data[12:16])[0]) + message, addr)

    threading.Thread(target=serve, daemon=True).start()
    return f"udp://127.0.0.1:{sock.getsockname()[1]}/announce", sock


# What a tracker may make the program print to standard error, at most: the
# user reads a reason, not a megabyte of it.
TRACKER_TEXT_BYTES = 4096


@case
def tracker_text_bounded(dl, sw):
    """A tracker chooses the text of its answers; what the fatal line quotes
    of it stays short: a failure reason of 1 MiB, a UDP error of 60 KB, and
    an answer nested 100,000 dictionaries deep (one cause per level would
    make a line of many kilobytes)."""
    program_only(dl)
    sw.make_data([("sample.bin", 100_000)])
    sw.make_torrent(piece_length=32 * KIB)

    def check(variant):
        body, udp_message = variant
        server = sock = None
        try:
            if udp_message is not None:
                url, sock = _udp_error_tracker(udp_message)
                path = _retracked(sw, f"udp-{len(udp_message)}.torrent", announce=url)
            else:
                server = _answering_tracker(sw.tracker_port, body)
                path = sw.torrent.path
            result = sw.download(dl, timeout=30, torrent_path=path, work_name=f"client-{len(body or udp_message)}")
        finally:
            if server:
                _stop_tracker(server)
            if sock:
                sock.close()
        result.expect_fatal(r"❌ (Failed to get|No) peers")
        size = sum(len(line.encode()) + 1 for line in result.err_lines)
        if size > TRACKER_TEXT_BYTES:
            raise HarnessError(f"{size} bytes on standard error, bound {TRACKER_TEXT_BYTES}; it starts: "
                               f"{result.err_lines[0][:160]!r}")

    each_variant([
        ("failure reason of 1 MiB", (bencode({"failure reason": b"A" * MIB}), None)),
        ("answer nested deep", (b"d1:a" * 100_000 + b"e" * 100_000, None)),
        ("UDP error of 60 KB", (None, b"E" * 60_000)),
    ], check)


@case
def long_file_paths(dl, sw):
    """A file under 3,000 folders, a path longer than PATH_MAX whose every
    element is short, is downloaded like any other: its folders are created
    one at a time, and it is written the same way. An element of 300 bytes,
    which no file system takes, is refused before any peer is dialled."""
    program_only(dl)
    deep = {"name": "t", "files": [{"path": ["d"] * 3000 + ["x.bin"], "length": 1000}]}
    long_element = {"name": "t", "files": [{"path": ["a" * 300], "length": 1000}]}
    crafted = {slug: _crafted_torrent(sw, slug, info)
               for slug, info in (("deep", deep), ("long-element", long_element))}
    tracker = _static_for(sw, crafted)

    def check(slug):
        result = sw.download(dl, timeout=30, torrent_path=crafted[slug][0], work_name=f"client-{slug}")
        if slug == "long-element":
            result.expect_fatal(r"❌ Failed to (parse torrent|initialize file system): ")
            if result.has_line(r"Connected to 127\.0\.0\.1"):
                raise HarnessError("a peer was dialled before the path was found unusable; the fatal line: "
                                   + result.err_lines[-1])
            return
        if result.timed_out or result.rc != 0:
            raise HarnessError(f"exit status {result.rc}; last lines:\n{result.tail()}")
        # Opened below the output directory one folder at a time: the path
        # as a whole is longer than the system takes.
        fd = os.open(os.path.join(result.out_dir, "t"), os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(3000):
                nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = nxt
            with os.fdopen(os.open("x.bin", os.O_RDONLY, dir_fd=fd), "rb") as f:
                data = f.read()
        finally:
            os.close(fd)
        # Python's rmtree recurses once per folder: too deep for it.
        subprocess.run(["rm", "-rf", os.path.join(result.out_dir, "t")], check=True)
        if data != bytes(1000):
            raise HarnessError(f"the deep file holds {len(data)} bytes, not the 1000 zero bytes sent")

    try:
        each_variant([(slug, slug) for slug in crafted], check)
    finally:
        _stop_tracker(tracker)


def _static_for(sw, crafted):
    """One scripted peer for each crafted torrent (zero-filled content, as
    _crafted_torrent hashes it), listed by a tracker at the announce URL;
    gives the tracker, for _stop_tracker."""
    from peers import ScriptedPeer
    import struct
    import urllib.parse
    ports = {}
    for slug, (path, info_hash) in crafted.items():
        t = TorrentInfo(path)
        peer = ScriptedPeer(t, bytes(t.total_length), log_dir=sw.root, name=f"zeros-{slug}")
        peer.start()
        sw.peers.append(peer)
        ports[info_hash] = peer.port

    def answer(path):
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, encoding="latin-1")
        port = ports.get(q.get("info_hash", [""])[0].encode("latin-1"))
        peers = socket.inet_aton("127.0.0.1") + struct.pack(">H", port) if port else b""
        return bencode({"interval": 1800, "peers": peers})

    return _answering_tracker(sw.tracker_port, answer)


# ---------------------------------------------------------------- the whole swarm

# How long after its last piece a --fast run may take to exit.
FAST_EXIT_SECONDS = 1.0


@case
def fast_mode_exits_at_last_piece(dl, sw):
    """With --fast the run ends as soon as its last piece is written, with
    the same closing lines as a run that waits for its 5 s tick; an address
    that accepts and never answers the handshake does not hold it."""
    program_only(dl)
    sw.make_data([("sample.bin", 2 * MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    sw.start_tracker()
    sw.start_peer()

    def check(work_name):
        result = sw.download(dl, timeout=60, args=["--fast", "x", "{out}"], work_name=work_name)
        result.expect_complete()
        if result.done_at is None:
            raise HarnessError("no line reported the last piece:\n" + result.tail())
        lag = result.elapsed - result.done_at
        if lag > FAST_EXIT_SECONDS:
            raise HarnessError(f"exited {lag:.2f}s after the last piece (bound {FAST_EXIT_SECONDS}s)")
        total = sw.torrent.num_pieces
        closing = [rf"^📊 Progress: 100\.00% \({total}/{total} pieces\) \| Speed: [\d.]+ KB/s$",
                   rf"^🎉 Download completed! Files saved to: {re.escape(result.out_dir)}$"]
        for rx in closing:
            if not result.has_line(rx):
                raise HarnessError(f"no line matching {rx!r}:\n" + result.tail())

    check("client-fast")
    # Its handshake would time out long after the seeder's last piece.
    sw.start_peer(handshake_delay=60, name="mute")
    check("client-fast-mute")


@case
def fast_mode_asks_tracker_again(dl, sw):
    """With --fast a tracker that lists one peer, holding half the pieces,
    and the peer with the rest only from its second announce on: once the
    first is connected and no address is left, the tracker is asked again
    after its min interval, and the new peer completes the download."""
    program_only(dl)
    import struct
    import threading
    sw.make_data([("sample.bin", MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    n = sw.torrent.num_pieces
    half = sw.start_peer(have=range(n // 2), name="first-half", tracked=False)
    rest = sw.start_peer(name="listed-later", tracked=False)
    announces = []
    lock = threading.Lock()

    def answer(path):
        with lock:
            announces.append(path)
            later = len(announces) > 1
        ports = [half.port] + ([rest.port] if later else [])
        peers = b"".join(socket.inet_aton("127.0.0.1") + struct.pack(">H", p) for p in ports)
        return bencode({"interval": 1, "min interval": 1, "peers": peers})

    tracker = _answering_tracker(sw.tracker_port, answer)
    try:
        result = sw.download(dl, timeout=60, args=["--fast", "x", "{out}"], work_name="client-fast")
        result.expect_complete()
        if rest.blocks_sent == 0:
            raise HarnessError("the peer listed by the second announce sent nothing")
        with lock:
            later = announces[1:]
        if not later or any("event=started" in a for a in later):
            raise HarnessError(f"the later announces are not regular ones: {later}")
        if not any("numwant=60" in a for a in announces[:1]):
            raise HarnessError(f"the first announce did not ask for 60 peers: {announces[:1]}")
    finally:
        _stop_tracker(tracker)


@case
def fast_mode_waits_for_the_tracker_when_no_first_dial_connects(dl, sw):
    """With --fast a first answer that lists no one, or only an address
    nobody answers on, does not end the run: it waits for the tracker,
    whose next answer lists the seeder, and completes. A tracker that keeps
    listing only the dead address ends the run, after three more answers,
    with the line STEP 6 would have printed; without --fast it ends at
    STEP 6."""
    program_only(dl)
    import struct
    import threading
    sw.make_data([("sample.bin", 256 * KIB)])
    sw.make_torrent(piece_length=64 * KIB)
    seeder = sw.start_peer(name="listed-later", tracked=False)
    dead = free_port()

    def run(variant):
        args, first, later, expect, line = variant
        work = "client-" + "-".join([first, later, *args])
        announces = []
        lock = threading.Lock()

        def answer(path):
            with lock:
                announces.append(path)
                n = len(announces)
            listed = {"none": [], "dead": [dead], "seeder": [seeder.port]}[first if n == 1 else later]
            peers = b"".join(socket.inet_aton("127.0.0.1") + struct.pack(">H", p) for p in listed)
            return bencode({"interval": 1, "peers": peers})

        tracker = _answering_tracker(sw.tracker_port, answer)
        try:
            result = sw.download(dl, timeout=60, args=[*args, "x", "{out}"], work_name=work)
            if expect == "complete":
                result.expect_complete()
                if not result.has_line("^" + re.escape(line) + "$"):
                    raise HarnessError(f"no line {line!r}; last lines:\n{result.tail()}")
            else:
                result.expect_fatal(re.escape(line) + "$")
            with lock:
                asked = [a for a in announces if "event=stopped" not in a]
            if expect == "gives up" and len(asked) != 4:
                raise HarnessError(f"{len(asked)} announces before giving up, expected the first and 3 more")
            if expect == "fails at once" and len(asked) != 1:
                raise HarnessError(f"{len(asked)} announces without --fast, expected 1")
        finally:
            _stop_tracker(tracker)

    waits = "⚠️ Could not connect to any peers: waiting for the tracker to list more"
    fails = "❌ Could not connect to any peers. Try a different network or VPN."
    each_variant([
        ("--fast, the seeder listed second", (["--fast"], "dead", "seeder", "complete", waits)),
        ("--fast, nobody listed first", (["--fast"], "none", "seeder", "complete",
                                         "⚠️ No peers available from tracker: waiting for it to list some")),
        ("--fast, only the dead address", (["--fast"], "dead", "dead", "gives up", fails)),
        ("--fast, nobody ever listed", (["--fast"], "none", "none", "gives up", "❌ No peers available from tracker")),
        ("default mode", ([], "dead", "seeder", "fails at once", fails)),
    ], run)


@case
def fast_mode_waits_for_the_tracker_when_every_peer_is_lost(dl, sw):
    """With --fast a run whose only peer goes away mid-run waits for the
    tracker: its next answer lists another seeder, and the run completes. A
    tracker that goes on listing only the gone peer ends the run, after
    three more answers, with the line losing it would have printed; without
    --fast it ends at once."""
    program_only(dl)
    import struct
    import threading
    sw.make_data([("sample.bin", MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    n = sw.torrent.num_pieces

    def run(variant):
        args, later, expect, line = variant
        work = "client-" + "-".join([later, *args])
        first = sw.start_peer(name=f"leaves-{work}", tracked=False, rate_kib=128)
        seeder = sw.start_peer(name=f"listed-later-{work}", tracked=False)
        gone, waiting = threading.Event(), threading.Event()

        def answer(path):
            # Once it is gone nobody is listed until the run says it waits: the seeder comes after.
            listed = [first.port]
            if gone.is_set() and later == "seeder":
                listed = [seeder.port] if waiting.is_set() else []
            peers = b"".join(socket.inet_aton("127.0.0.1") + struct.pack(">H", p) for p in listed)
            return bencode({"interval": 1, "peers": peers})

        def on_line(text):
            if text == waits:
                waiting.set()
            m = re.search(r"Progress: (\d+)/(\d+)", text)
            if m and not gone.is_set() and int(m.group(1)) >= int(m.group(2)) // 4:
                gone.set()
                first.stop()

        tracker = _answering_tracker(sw.tracker_port, answer)
        try:
            result = sw.download(dl, timeout=90, args=[*args, "x", "{out}"], work_name=work, on_line=on_line)
        finally:
            _stop_tracker(tracker)
            first.stop()
            seeder.stop()
        if not gone.is_set():
            raise HarnessError("the first peer was never stopped:\n" + result.tail())
        if expect == "complete":
            result.expect_complete()
            if not result.has_line("^" + re.escape(line) + "$"):
                raise HarnessError(f"no line {line!r}; last lines:\n{result.tail()}")
        else:
            result.expect_fatal(re.escape(line) + rf": \d+ of {n} pieces verified$")

    waits = "⚠️ All peers are gone: waiting for the tracker to list more"
    gone_line = "❌ All peers are gone"
    each_variant([
        ("--fast, another seeder listed after", (["--fast"], "seeder", "complete", waits)),
        ("--fast, only the gone peer listed", (["--fast"], "gone", "fails", gone_line)),
        ("default mode", ([], "seeder", "fails", gone_line)),
    ], run)


def _recording_tracker(port, peers=b"", peers6=b"", answer_stopped=True):
    """A stub HTTP tracker listing these compact peers; gives (the server,
    for _stop_tracker; the list of (time.monotonic(), request path) of
    every announce, appended as each arrives). With answer_stopped False a
    "stopped" announce is never answered, as a tracker gone silent."""
    import threading
    announces = []
    hang = threading.Event()

    def answer(path):
        announces.append((time.monotonic(), path))
        if not answer_stopped and "event=stopped" in path:
            hang.wait(30)
        body = {"interval": 1800, "peers": peers}
        if peers6:
            body["peers6"] = peers6
        return bencode(body)

    server = _answering_tracker(port, answer)
    # The answer to a "stopped" announce held until the program left finds
    # its connection closed: expected, not worth a traceback.
    server.handle_error = lambda request, client_address: None
    stop = server.shutdown

    def shutdown():
        hang.set()  # frees a handler held on a "stopped" announce
        stop()
    server.shutdown = shutdown
    return server, announces


def _untracked_seed(sw):
    """A 1 MiB torrent and a scripted seeder of it that no tracker has heard
    of: the case's own tracker lists it."""
    sw.make_data([("sample.bin", MIB)])
    sw.make_torrent(piece_length=64 * KIB)
    return sw.start_peer(name="seed", tracked=False)


def _compact(peer):
    import struct
    return socket.inet_aton("127.0.0.1") + struct.pack(">H", peer.port)


@case
def fast_mode_dials_ipv6_peers(dl, sw):
    """The tracker lists no IPv4 peer and, in "peers6", a seeder on ::1:
    without --fast that is "no peers" (status 1), with --fast the seeder is
    dialled and the files come from it byte-exact."""
    program_only(dl)
    from tracker_side import Ipv6Peer, compact6, has_ipv6_loopback
    if not has_ipv6_loopback():
        raise Skip("this machine has no IPv6 loopback")
    sw.make_data([("sample.bin", MIB + 5)])
    sw.make_torrent(piece_length=64 * KIB)
    peer = sw.start_peer(Ipv6Peer, name="v6", tracked=False)
    tracker, _ = _recording_tracker(sw.tracker_port, peers6=compact6("::1", peer.port))
    try:
        plain = sw.download(dl, timeout=30, work_name="client-plain")
        plain.expect_fatal(r"❌ No peers available from tracker$")
        if peer.connections:
            raise HarnessError("without --fast the IPv6 peer was dialled")
        result = sw.download(dl, timeout=60, args=["--fast", "x", "{out}"], work_name="client-fast")
        result.expect_complete()
        if peer.blocks_sent == 0:
            raise HarnessError("the IPv6 peer sent nothing:\n" + result.tail())
    finally:
        _stop_tracker(tracker)


# A tracker that does not answer holds up the next one at most 3 s; the
# rest is room for a loaded machine.
SILENT_TRACKER_SECONDS = 5.0
# Runs enough that the shuffle puts the silent tracker first in one of them
# (each run: even odds; a good-first run takes a fraction of a second).
SHUFFLED_RUNS = 8


@case
def fast_mode_silent_tracker_does_not_hold_up(dl, sw):
    """One tier of two trackers: one accepts connections and never answers,
    the other lists a seeder. With --fast the peers come within a few
    seconds of the announce, whichever the shuffle asks first, and the
    download completes; the runs go on until one asked the silent one
    first."""
    program_only(dl)
    from tracker_side import SilentTracker
    peer = _untracked_seed(sw)
    silent = SilentTracker()
    good, announces = _recording_tracker(free_port(), peers=_compact(peer))
    good_url = f"http://127.0.0.1:{good.server_address[1]}/announce"
    path = _retracked(sw, "tier.torrent", tiers=[[silent.url, good_url]])
    try:
        for run in range(SHUFFLED_RUNS):
            marks = {}

            def on_line(line):
                for key, rx in (("step4", r"STEP 4"), ("peers", r"^✅ Got \d+ peers from tracker$")):
                    if key not in marks and re.search(rx, line):
                        marks[key] = time.monotonic()

            silent.first_at = None
            announces.clear()
            result = sw.download(dl, timeout=60, torrent_path=path, args=FAST_ARGS, on_line=on_line,
                                 work_name=f"client-{run}")
            result.expect_complete()
            if "peers" not in marks or "step4" not in marks:
                raise HarnessError("no STEP 4 or no \"✅ Got\" line:\n" + result.tail())
            took = marks["peers"] - marks["step4"]
            silent_first = silent.first_at is not None and (not announces or silent.first_at < announces[0][0])
            sw.log(f"run {run}: peers {took:.1f}s after STEP 4, silent tracker asked first: {silent_first}")
            if took > SILENT_TRACKER_SECONDS:
                raise HarnessError(f"the peers came {took:.1f}s after STEP 4 (bound {SILENT_TRACKER_SECONDS}s); "
                                   f"silent tracker asked first: {silent_first}")
            if silent_first:
                return
        sw.log(f"the shuffle never put the silent tracker first in {SHUFFLED_RUNS} runs")
    finally:
        _stop_tracker(good)
        silent.close()


# How long a "stopped" announce may hold up the exit.
STOPPED_ANNOUNCE_SECONDS = 2.0


@case
def fast_mode_says_stopped(dl, sw):
    """After a completed --fast run the tracker's last announce is the one
    "stopped" one, sent after the last piece; the exit comes within 1 s of
    the last piece when the tracker answers it, and within that plus 2 s
    when it never does."""
    program_only(dl)
    import urllib.parse
    peer = _untracked_seed(sw)

    def check(variant):
        answers, bound = variant
        tracker, announces = _recording_tracker(sw.tracker_port, peers=_compact(peer), answer_stopped=answers)
        try:
            result = sw.download(dl, timeout=60, args=["--fast", "x", "{out}"],
                                 work_name=f"client-{'answered' if answers else 'silent'}")
        finally:
            _stop_tracker(tracker)
        result.expect_complete()
        if result.done_at is None:
            raise HarnessError("no line reported the last piece:\n" + result.tail())
        queries = [urllib.parse.parse_qs(urllib.parse.urlsplit(p).query) for _, p in announces]
        events = [q.get("event", [""])[0] for q in queries]
        if not events or events[-1] != "stopped" or events.count("stopped") != 1:
            raise HarnessError(f"the announces' events, in order: {events}; expected one \"stopped\", last")
        # Nothing left: it was sent after the last piece (no race with the harness reading the line).
        if queries[-1].get("left") != ["0"]:
            raise HarnessError(f"the \"stopped\" announce says left={queries[-1].get('left')}, expected 0")
        lag = result.elapsed - result.done_at
        if lag > bound:
            raise HarnessError(f"exited {lag:.2f}s after the last piece (bound {bound}s)")

    each_variant([
        ("tracker answers", (True, FAST_EXIT_SECONDS)),
        ("tracker never answers the stopped announce", (False, FAST_EXIT_SECONDS + STOPPED_ANNOUNCE_SECONDS)),
    ], check)


# ---------------------------------------------------------------- the whole-swarm mode

FAST_ARGS = ["--fast", "mnist.torrent", "{out}"]
# Half the 30 s request time-out: a block that waited for it shows.
WELL_WITHIN_TIMEOUT_S = 15
# bench/delay_proxy built (set by main: --delay-proxy, else the one beside the downloader).
DELAY_PROXY = None


def fast_case(fn):
    """A case of --fast alone: left out of --names unless --with-fast, until
    the program has the option."""
    FAST_CASES.add(fn.__name__)
    return case(fn)


FAST_CASES = set()


@fast_case
def whole_swarm_small_reqq_respected(dl, sw):
    """The only peer's extended handshake gives reqq 4 and it drops every
    request beyond the 4 it holds (each for a 50 ms round trip): it is never
    asked for more at once, and nothing waits on a dropped one."""
    program_only(dl)
    from ext_peers import start_ext_peer
    reqq = 4
    _fault_swarm(sw)
    peer = start_ext_peer(sw, reqq=reqq)
    result = sw.download(dl, timeout=120, args=FAST_ARGS)
    result.expect_complete()
    if not peer.ext_handshakes:
        raise HarnessError("the program sent no extended handshake to a peer that set the extension bit")
    if peer.max_outstanding > reqq:
        raise HarnessError(f"{peer.max_outstanding} requests outstanding at once on a peer whose reqq is "
                           f"{reqq} ({peer.dropped} dropped)")
    expect_no_stall(result, "no request should have been dropped")


@fast_case
def whole_swarm_rejected_blocks_elsewhere(dl, sw):
    """A fast-extension peer sends have all but rejects every request for the
    even pieces; a plain good peer has everything. The rejected blocks are
    asked of the good one at once, not of the rejecting one again and again,
    so the run ends well within the request time-out."""
    program_only(dl)
    from ext_peers import start_ext_peer
    _fault_swarm(sw)
    rejecter = start_ext_peer(sw, fast=True, reject_pieces=range(0, sw.torrent.num_pieces, 2))
    sw.start_peer(rate_kib=GOOD_PEER_KIB)
    result = sw.download(dl, timeout=120, args=FAST_ARGS)
    result.expect_complete()
    expect_fault(rejecter)
    if not rejecter.peer_fast:
        raise HarnessError("the program did not set the fast-extension bit")
    # Each rejected block may come back once in the endgame; more is asking
    # the peer that said no over and over.
    blocks = sum(-(-sw.torrent.piece_size(i) // (16 * KIB)) for i in rejecter.reject_pieces)
    if rejecter.rejected > 3 * blocks:
        raise HarnessError(f"{rejecter.rejected} requests rejected for the {blocks} blocks it never serves: "
                           f"they were asked of it again and again")
    expect_finished_by(result, WELL_WITHIN_TIMEOUT_S, f"{rejecter.rejected} rejected requests must not "
                                                      f"wait for the time-out")


@fast_case
def whole_swarm_choke_rejects_requests(dl, sw):
    """The only peer, with the fast extension, chokes after 20 blocks,
    rejects every request it held and unchokes a second later: the
    rejected blocks are asked again, with no wait for the time-out."""
    program_only(dl)
    from ext_peers import start_ext_peer
    _fault_swarm(sw)
    peer = start_ext_peer(sw, fast=True, choke_after=20)
    result = sw.download(dl, timeout=120, args=FAST_ARGS)
    result.expect_complete()
    expect_fault(peer)
    sw.log(f"{peer.rejected_on_choke} requests rejected with the choke, {peer.rejected} in all")
    expect_finished_by(result, WELL_WITHIN_TIMEOUT_S, "the rejected requests must be asked again at once")


@fast_case
def whole_swarm_twenty_seeders_behind_delay_proxy(dl, sw):
    """20 libtorrent seeders, each behind the delay proxy (10 to 124 ms,
    0.25 to 1.2 MB/s), all listed: every one of them carries data (the default's 15
    connections leave five out), and the files are byte-exact."""
    program_only(dl)
    if not DELAY_PROXY or not os.access(DELAY_PROXY, os.X_OK):
        raise HarnessError(f"no delay_proxy at {DELAY_PROXY}: build the delay_proxy target or name it "
                           f"with --delay-proxy")
    sys.path.insert(0, os.path.join(REPO, "bench"))
    from slow_links import Link, SlowLinks
    sw.make_data([("sample.bin", 24 * MIB)])
    sw.make_torrent(piece_length=256 * KIB)
    tracker = sw.start_static_tracker()
    links = [Link(10 + 6 * i, 250_000 + 50_000 * i) for i in range(20)]
    proxied = SlowLinks(sw, links, DELAY_PROXY)
    tracker.ports = proxied.listen_ports
    proxied.wait_ready(timeout=120)
    result = sw.download(dl, timeout=180, args=FAST_ARGS)
    result.expect_complete()
    totals = proxied.totals()
    sw.log("KiB from each seeder: " + " ".join(str(n // KIB) for n in totals))
    # A few blocks each at least: a handshake and a bitfield alone carry bytes too.
    carried = sum(1 for n in totals if n >= 4 * 16 * KIB)
    if carried < len(links):
        raise HarnessError(f"only {carried} of the {len(links)} seeders carried data")


# ---------------------------------------------------------------- web seeds

import web_seeds  # noqa: E402

web_seeds.register(case, program_only)


# ---------------------------------------------------------------- runner

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--downloader", default=os.path.join(REPO, "build", "torrent-download"),
                    help="the program under test, or aria2c as a stand-in")
    ap.add_argument("--scratch", help="parent directory for the cases' work (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work of passing cases too")
    ap.add_argument("--list", action="store_true", help="list the cases and exit")
    ap.add_argument("--names", action="store_true", help=argparse.SUPPRESS)  # for CMake
    ap.add_argument("--with-fast", action="store_true", help=argparse.SUPPRESS)  # --names: the --fast cases too
    ap.add_argument("--delay-proxy", help="bench/delay_proxy built (default: bench/delay_proxy beside the "
                                          "downloader)")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()

    if args.names:
        print("\n".join(n for n in CASES if args.with_fast or n not in FAST_CASES))
        return 0
    if args.list:
        for name, fn in CASES.items():
            print(f"{name:28} {fn.__doc__.split(chr(10))[0]}")
        return 0
    unknown = [c for c in args.cases if c not in CASES]
    if unknown:
        print(f"unknown case(s): {', '.join(unknown)}; see --list", file=sys.stderr)
        return 2
    command = args.downloader
    if os.path.sep not in command:
        import shutil
        command = shutil.which(command) or command
    if not os.access(command, os.X_OK):
        print(f"downloader not found or not executable: {command}", file=sys.stderr)
        return 2
    dl = Downloader(os.path.abspath(command))
    global DELAY_PROXY
    DELAY_PROXY = os.path.abspath(args.delay_proxy or os.path.join(os.path.dirname(dl.command), "bench",
                                                                    "delay_proxy"))

    # SIGTERM (ctest, CI) unwinds like Ctrl+C, so every Swarm stops what it started.
    def on_term(signum, frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, on_term)

    failed = []
    for name in args.cases or list(CASES):
        scratch = None
        if args.scratch:
            os.makedirs(args.scratch, exist_ok=True)
            scratch = os.path.join(args.scratch, f"{name}-{os.getpid()}-{int(time.time())}")
        print(f"=== {name}", flush=True)
        start = time.monotonic()
        try:
            with Swarm(scratch=scratch, keep=args.keep) as sw:
                CASES[name](dl, sw)
            print(f"--- PASS {name} ({time.monotonic() - start:.1f}s)", flush=True)
        except Skip as e:
            print(f"--- SKIP {name}: {e}", flush=True)
        except HarnessError as e:
            print(f"--- FAIL {name} ({time.monotonic() - start:.1f}s): {e}", flush=True)
            failed.append(name)
        except Exception:
            traceback.print_exc()
            print(f"--- FAIL {name} ({time.monotonic() - start:.1f}s): harness error above", flush=True)
            failed.append(name)
        except KeyboardInterrupt:
            print(f"--- INTERRUPTED {name}", flush=True)
            return 130
    if failed:
        print(f"failed: {' '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
