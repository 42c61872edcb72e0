#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/tracker/announce.hpp"
#include "internal/tracker/client.hpp"
#include "internal/tracker/test_server.hpp"

namespace tracker {
namespace {

using testing::CompactPeer;
using testing::HTTPResponse;
using testing::TestHTTPServer;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(IPAddress, ParsesAndPrintsLiterals) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"192.168.1.2", "192.168.1.2"},
      {"0.0.0.0", "0.0.0.0"},
      {"::ffff:10.0.0.1", "10.0.0.1"},  // an IPv4-mapped address is IPv4
      {"::1", "::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto ip = IPAddress::Parse(text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), want);
    EXPECT_EQ(ip->Is4(), want.find('.') != std::string::npos);
  }
  const std::vector<std::string> bad = {"", "example.com", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ",
                                       "fe80::1%eth0", std::string("1.2.3.4\0", 8)};
  for (const auto& text : bad) {
    EXPECT_FALSE(IPAddress::Parse(text).has_value()) << text;
  }
  EXPECT_EQ((Peer{{}, IPAddress::FromIPv4(1, 2, 3, 4), 6881}.String()), "1.2.3.4:6881");
  EXPECT_EQ((Peer{{}, *IPAddress::Parse("::1"), 80}.String()), "[::1]:80");
}

struct ResponseCase {
  std::string name;
  std::string body;      // bencoded response dictionary
  std::string wantError;  // empty: success
  std::vector<std::string> wantPeers;  // Peer::String of each
  std::vector<std::string> wantPeers6 = {};
};

// An 18-byte "peers6" entry.
std::string CompactPeer6(std::string_view address, uint16_t port) {
  std::array<uint8_t, 16> v6{};
  EXPECT_EQ(::inet_pton(AF_INET6, std::string(address).c_str(), v6.data()), 1) << address;
  return std::string(v6.begin(), v6.end()) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

TEST(ParseTrackerResponse, FieldsAndPeerLists) {
  const std::vector<ResponseCase> cases = {
      {"failure reason needs no interval", "d14:failure reason6:denied5:peers6:abcdefe", "", {}},
      {"interval must be an integer", "d8:interval4:18005:peers6:" + CompactPeer(1, 2, 3, 4, 5) + "e",
       "missing or invalid interval in tracker response", {}},
      {"no peers key", "d8:intervali1800ee", "", {}},
      {"empty compact list", "d8:intervali1800e5:peers0:e", "", {}},
      {"compact list", "d8:intervali1800e5:peers12:" + CompactPeer(192, 168, 1, 2, 6881) + CompactPeer(10, 0, 0, 1, 65535) + "e",
       "", {"192.168.1.2:6881", "10.0.0.1:65535"}},
      {"compact length not a multiple of 6", "d8:intervali1800e5:peers7:abcdefge",
       "failed to parse peers: invalid binary peers data length: 7", {}},
      {"dictionary list", "d8:intervali1800e5:peersld2:ip9:127.0.0.17:peer id3:abc4:porti6881eed2:ip3:::14:porti70000eeee",
       "", {"127.0.0.1:6881", "[::1]:70000"}},
      {"host name instead of an address", "d8:intervali1800e5:peersld2:ip11:example.com4:porti1eeee",
       "failed to parse peers: peer 0 has invalid IP: example.com", {}},
      {"port as a string", "d8:intervali1800e5:peersld2:ip7:1.2.3.44:port2:80eee",
       "failed to parse peers: peer 0 missing or invalid port", {}},
      {"ip missing", "d8:intervali1800e5:peersld4:porti1eeee", "failed to parse peers: peer 0 missing IP", {}},
      {"third entry not a dictionary",
       "d8:intervali1800e5:peersld2:ip7:1.2.3.44:porti1eed2:ip7:1.2.3.54:porti2eei5eee",
       "failed to parse peers: peer 2 is not a dictionary", {}},
      {"peers as a dictionary", "d8:intervali1800e5:peersdee", "failed to parse peers: unsupported peers format", {}},
      {"peers as an integer", "d8:intervali1800e5:peersi3ee", "failed to parse peers: unsupported peers format", {}},
      {"control bytes in an address are escaped", "d8:intervali1800e5:peersld2:ip4:\x1b[2J4:porti1eeee",
       "failed to parse peers: peer 0 has invalid IP: \\x1b[2J", {}},
      {"peers6 apart from peers",
       "d8:intervali1800e5:peers6:" + CompactPeer(1, 2, 3, 4, 5) + "6:peers636:" + CompactPeer6("2001:db8::1", 6881) +
           CompactPeer6("::ffff:10.0.0.1", 80) + "e",
       "", {"1.2.3.4:5"}, {"[2001:db8::1]:6881", "10.0.0.1:80"}},
      {"peers6 alone", "d8:intervali1800e6:peers618:" + CompactPeer6("::1", 65535) + "e", "", {}, {"[::1]:65535"}},
      {"empty peers6", "d8:intervali1800e6:peers60:e", "", {}},
      {"peers6 length not a multiple of 18", "d8:intervali1800e5:peers0:6:peers619:" + CompactPeer6("::1", 1) + "xe",
       "failed to parse peers6: invalid binary peers6 data length: 19", {}},
      {"peers6 as a list", "d8:intervali1800e6:peers6lee", "failed to parse peers6: unsupported peers6 format", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = bencode::Decode(bytes(c.body));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    auto resp = TrackerClient::parseTrackerResponse(decoded->AsDict());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    std::vector<std::string> peers, peers6;
    for (const auto& p : resp->Peers) peers.push_back(p.String());
    for (const auto& p : resp->Peers6) peers6.push_back(p.String());
    EXPECT_EQ(peers, c.wantPeers);
    EXPECT_EQ(peers6, c.wantPeers6);
  }
}

TEST(ParseTrackerResponse, KeepsEveryKnownField) {
  auto decoded = bencode::Decode(bytes(
      "d8:completei5e10:incompletei3e8:intervali1800e12:min intervali60e10:tracker id2:t115:warning message4:slow"
      "5:peersld2:ip7:1.2.3.47:peer id2:xy4:porti9eeee"));
  ASSERT_TRUE(decoded);
  auto resp = TrackerClient::parseTrackerResponse(decoded->AsDict());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Interval, 1800);
  EXPECT_EQ(resp->MinInterval, 60);
  EXPECT_EQ(resp->TrackerID, "t1");
  EXPECT_EQ(resp->Complete, 5);
  EXPECT_EQ(resp->Incomplete, 3);
  EXPECT_EQ(resp->WarningMessage, "slow");
  ASSERT_EQ(resp->Peers.size(), 1u);
  EXPECT_EQ(resp->Peers[0].ID, "xy");
  ASSERT_TRUE(resp->RawPeers.has_value());
  EXPECT_TRUE(resp->RawPeers->IsList());

  // A failure reason stops the parse: nothing else is read.
  auto failed = bencode::Decode(bytes("d14:failure reason6:denied8:intervali5ee"));
  auto fr = TrackerClient::parseTrackerResponse(failed->AsDict());
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->FailureReason, "denied");
  EXPECT_EQ(fr->Interval, 0);
  EXPECT_FALSE(fr->RawPeers.has_value());

  // Optional fields of another type are ignored, not errors.
  auto wrongTypes = bencode::Decode(bytes("d8:intervali1e12:min interval1:x10:tracker idi3ee"));
  auto wt = TrackerClient::parseTrackerResponse(wrongTypes->AsDict());
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->MinInterval, 0);
  EXPECT_EQ(wt->TrackerID, "");
}

TrackerRequest frontEndRequest() {
  TrackerRequest r;
  r.InfoHash = tracker::testing::Filled20("", 0);
  r.InfoHash[0] = 0x20;
  r.InfoHash[1] = 0x41;
  r.InfoHash[2] = 0xFF;
  r.InfoHash[3] = '~';
  r.InfoHash[4] = '/';
  r.PeerID = tracker::testing::Filled20("-QW0100-", 0xAB);
  r.Port = 6881;
  r.Left = 12345;
  r.Compact = true;
  r.Event = "started";
  r.NumWant = 10;
  return r;
}

std::string escapedHash() {
  std::string out = "%20A%FF~%2F";
  for (int i = 0; i < 15; ++i) out += "%00";
  return out;
}
std::string escapedPeerID() {
  std::string out = "-QW0100-";
  for (int i = 0; i < 12; ++i) out += "%AB";
  return out;
}

TEST(BuildTrackerURL, SortedFormEscapedQuery) {
  const std::string frontEnd = fmt::format(
      "compact=1&downloaded=0&event=started&info_hash={}&left=12345&numwant=10&peer_id={}&port=6881&uploaded=0",
      escapedHash(), escapedPeerID());
  struct Case {
    std::string name;
    std::string address;
    std::function<void(TrackerRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"front end's request", "http://tracker.test:6969/announce", [](TrackerRequest&) {},
       "http://tracker.test:6969/announce?" + frontEnd},
      {"optional parameters left out", "http://t/a",
       [](TrackerRequest& r) {
         r.Compact = false;
         r.Event.clear();
         r.NumWant = -1;
         r.PeerID.reset();
         r.Uploaded = -5;
       },
       fmt::format("http://t/a?downloaded=0&info_hash={}&left=12345&port=6881&uploaded=-5", escapedHash())},
      {"tracker id sent", "http://t/a", [](TrackerRequest& r) { r.TrackerID = "id 1"; },
       fmt::format("http://t/a?compact=1&downloaded=0&event=started&info_hash={}&left=12345&numwant=10&peer_id={}"
                   "&port=6881&trackerid=id%201&uploaded=0",
                   escapedHash(), escapedPeerID())},
      {"the address's own parameters stay, in key order; info_hash is replaced",
       "https://user:pw@t:443/a?zz=last&info_hash=old&aa=1&aa=0&key=a%20b%21#frag", [](TrackerRequest&) {},
       fmt::format("https://user:pw@t:443/a?aa=1&aa=0&compact=1&downloaded=0&event=started&info_hash={}&key=a%20b%21"
                   "&left=12345&numwant=10&peer_id={}&port=6881&uploaded=0&zz=last#frag",
                   escapedHash(), escapedPeerID())},
      {"an unset parameter keeps the address's value", "http://t/a?compact=0&event=x",
       [](TrackerRequest& r) {
         r.Compact = false;
         r.Event.clear();
       },
       fmt::format("http://t/a?compact=0&downloaded=0&event=x&info_hash={}&left=12345&numwant=10&peer_id={}"
                   "&port=6881&uploaded=0",
                   escapedHash(), escapedPeerID())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerRequest r = frontEndRequest();
    c.change(r);
    auto url = TrackerClient::buildTrackerURL(c.address, r);
    ASSERT_TRUE(url) << url.error().Message();
    EXPECT_EQ(*url, c.want);
  }

  auto bad = TrackerClient::buildTrackerURL("not a url", frontEndRequest());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid announce URL: ")) << bad.error().Message();
}

TEST(BuildTrackerURL, FormEscapingByteByByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string escaped = formEscape(all);
  std::string want;
  for (int b = 0; b < 256; ++b) {
    const bool keep = std::isalnum(b) || b == '-' || b == '_' || b == '.' || b == '~';
    if (keep) {
      want.push_back(static_cast<char>(b));
    } else {
      want += fmt::format("%{:02X}", b);
    }
  }
  EXPECT_EQ(escaped, want);
}

// `data` deflated: windowBits 15 gives the zlib stream of "deflate", 31 gzip.
std::string compressed(std::string_view data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Serves tracker answers by path.
std::string trackerAnswer(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const std::string ok = "d8:intervali900e5:peers6:" + CompactPeer(127, 0, 0, 1, 6881) + "e";
  if (path == "/ok") return HTTPResponse(200, ok);
  if (path.starts_with("/status/")) return HTTPResponse(std::stoi(path.substr(8)), "d8:intervali1ee");
  if (path == "/list") return HTTPResponse(200, "li1ee");
  if (path == "/integer") return HTTPResponse(200, "i42e");
  if (path == "/empty") return HTTPResponse(200, "");
  if (path == "/failure") return HTTPResponse(200, "d14:failure reason7:go awaye");
  if (path == "/bad-peers") return HTTPResponse(200, "d8:intervali1e5:peers5:abcdee");
  if (path == "/huge") return HTTPResponse(200, std::string(9 * 1024 * 1024, 'x'));
  if (path == "/many-values") {  // 2 MiB of empty lists: within the body cap, some 70 MB decoded
    std::string body = "d8:intervali1e5:peersl";
    for (int i = 0; i < (1 << 20); ++i) body += "le";
    return HTTPResponse(200, body + "ee");
  }
  if (path == "/gzip") return HTTPResponse(200, compressed(ok, 31), "Content-Encoding: gzip\r\n");
  if (path == "/deflate") return HTTPResponse(200, compressed(ok, 15), "Content-Encoding: deflate\r\n");
  if (path == "/gzip-bomb") {  // some 64 KiB on the wire, 64 MiB decoded
    return HTTPResponse(200, compressed(std::string(64 << 20, '0'), 31), "Content-Encoding: gzip\r\n");
  }
  if (path == "/deep") {  // dictionaries nested past the decoder's bound
    std::string body;
    for (int i = 0; i < 600; ++i) body += "d1:k";
    return HTTPResponse(200, body + "i1e" + std::string(600, 'e'));
  }
  if (path == "/huge-404") return HTTPResponse(404, std::string(9 * 1024 * 1024, 'x'));
  if (path == "/truncated") return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nd8:inter";
  if (path.starts_with("/hops/")) {  // /hops/N redirects N times, then answers
    const int n = std::stoi(path.substr(6));
    const std::string next = n == 0 ? "/ok" : fmt::format("/hops/{}", n - 1);
    if (n == 0) return HTTPResponse(200, ok);
    return HTTPResponse(302, "moved", fmt::format("Location: {}\r\n", next));
  }
  if (path == "/to-file") return HTTPResponse(302, "", "Location: file:///etc/passwd\r\n");
  if (path == "/to-ftp") return HTTPResponse(301, "", "Location: ftp://127.0.0.1/x\r\n");
  if (path == "/to-dict") return HTTPResponse(307, "", "Location: dict://127.0.0.1/x\r\n");
  return HTTPResponse(404, "not found");
}

struct AnnounceCase {
  std::string path;
  std::string wantError;  // empty: success; a trailing "*" matches any rest
};

TEST(Announce, AgainstAnHTTPServer) {
  TestHTTPServer server(trackerAnswer);
  const TrackerClient client = NewTrackerClient(6881);
  const std::vector<AnnounceCase> cases = {
      {"/ok", ""},
      {"/status/204", "tracker returned status 204"},
      {"/status/404", "tracker returned status 404"},
      {"/status/500", "tracker returned status 500"},
      {"/status/302", "tracker returned status 302"},  // a redirect without a target is an answer
      {"/huge-404", "tracker returned status 404"},
      {"/list", "tracker response is not a dictionary"},
      {"/integer", "tracker response is not a dictionary"},
      {"/empty", "failed to decode tracker response: unexpected end of Data"},
      {"/bad-peers", "failed to parse peers: invalid binary peers data length: 5"},
      {"/huge", "failed to read tracker response: response body exceeds 8388608 bytes"},
      {"/gzip", ""},
      {"/deflate", ""},
      {"/gzip-bomb", "failed to read tracker response: response body exceeds 8388608 bytes"},
      {"/many-values", "failed to decode tracker response: error decoding dictionary value: more than 1048576 values *"},
      {"/truncated", "failed to read tracker response: *"},
      {"/deep", "failed to decode tracker response: error decoding dictionary value: nesting deeper than 512 levels "
                "at position 2048"},
      {"/hops/10", ""},
      {"/hops/11", "tracker request failed: Maximum (10) redirects followed"},
      {"/to-file", "tracker request failed: *"},
      {"/to-ftp", "tracker request failed: *"},
      {"/to-dict", "tracker request failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TrackerRequest request = frontEndRequest();
    auto resp = client.Announce(server.URL(c.path), request);
    if (c.wantError.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      ASSERT_EQ(resp->Peers.size(), 1u);
      EXPECT_EQ(resp->Peers[0].String(), "127.0.0.1:6881");
      EXPECT_EQ(resp->Interval, 900);
    } else if (c.wantError.ends_with('*')) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Message().starts_with(c.wantError.substr(0, c.wantError.size() - 1)))
          << resp.error().Message();
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), c.wantError);
    }
  }

  // A failure reason is a successful announce with no peers.
  TrackerRequest request = frontEndRequest();
  auto failure = client.Announce(server.URL("/failure"), request);
  ASSERT_TRUE(failure) << failure.error().Message();
  EXPECT_EQ(failure->FailureReason, "go away");
  EXPECT_TRUE(failure->Peers.empty());

  // Redirects never reached the forbidden schemes, and the query went out exactly as built.
  for (const auto& target : server.Targets()) EXPECT_TRUE(target.starts_with("/")) << target;
  const std::string sent = server.Targets().front();
  EXPECT_EQ(sent, fmt::format("/ok?compact=1&downloaded=0&event=started&info_hash={}&left=12345&numwant=10"
                              "&peer_id={}&port=6881&uploaded=0",
                              escapedHash(), escapedPeerID()));
}

TEST(Announce, FillsTheRequestDefaultsInPlace) {
  TestHTTPServer server(trackerAnswer);
  const TrackerClient client = NewTrackerClient(7000);
  TrackerRequest request;
  request.InfoHash = tracker::testing::Filled20("", 1);
  auto resp = client.Announce(server.URL("/ok"), request);
  ASSERT_TRUE(resp) << resp.error().Message();
  ASSERT_TRUE(request.PeerID.has_value());
  EXPECT_EQ(std::string(request.PeerID->begin(), request.PeerID->begin() + 8), "-ZX0001-");
  EXPECT_EQ(request.Port, 7000);
  EXPECT_EQ(request.NumWant, 50);
  const std::string target = server.Targets().at(0);
  EXPECT_NE(target.find("&numwant=50&peer_id=-ZX0001-"), std::string::npos) << target;
  EXPECT_NE(target.find("&port=7000&"), std::string::npos) << target;

  // The random part differs between clients.
  EXPECT_NE(generatePeerID(), generatePeerID());
}

// A TCP listener on a loopback port that never accepts; its address in
// `addr`. -1 on failure.
int loopbackListener(int backlog, sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Announce, NetworkFailures) {
  // A listener that never answers: the overall time-out ends the announce.
  sockaddr_in addr{};
  const int silent = loopbackListener(4, addr);
  ASSERT_GE(silent, 0);
  const int silentPort = ntohs(addr.sin_port);

  HTTPClient quick;
  quick.Timeout = std::chrono::milliseconds(300);
  const TrackerClient client(quick, generatePeerID(), 6881);
  TrackerRequest request = frontEndRequest();
  auto timedOut = client.Announce(fmt::format("http://127.0.0.1:{}/announce", silentPort), request);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().Message().starts_with("tracker request failed: ")) << timedOut.error().Message();
  EXPECT_NE(timedOut.error().Message().find("timed out"), std::string::npos) << timedOut.error().Message();

  // Nothing listens on the port once the socket is closed.
  ::close(silent);
  auto refused = client.Announce(fmt::format("http://127.0.0.1:{}/announce", silentPort), request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("tracker request failed: ")) << refused.error().Message();

  for (const char* address : {"", "no scheme at all"}) {
    auto resp = client.Announce(address, request);
    ASSERT_FALSE(resp) << address;
    EXPECT_TRUE(resp.error().Message().starts_with("failed to build tracker URL: invalid announce URL: ") ||
                resp.error().Message().starts_with("tracker request failed: "))
        << resp.error().Message();
  }
  auto empty = client.Announce("", request);
  EXPECT_TRUE(empty.error().Message().starts_with("failed to build tracker URL: invalid announce URL: "))
      << empty.error().Message();
  auto file = client.Announce("file:///etc/passwd", request);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "unsupported tracker scheme: file");
}

TEST(Announce, ConnectTimeoutBoundsAnUnansweredConnect) {
  // A listener whose accept queue is full drops further SYNs, so the next
  // connect hangs as it would towards a blackholed host.
  sockaddr_in addr{};
  const int full = loopbackListener(0, addr);
  ASSERT_GE(full, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  HTTPClient bounded;
  bounded.Timeout = std::chrono::seconds(5);
  bounded.ConnectTimeout = std::chrono::milliseconds(300);
  const TrackerClient client(bounded, generatePeerID(), 6881);
  TrackerRequest request = frontEndRequest();
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Announce(fmt::format("http://127.0.0.1:{}/announce", ntohs(addr.sin_port)), request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  ::close(full);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("tracker request failed: ")) << resp.error().Message();
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tracker
