#include "internal/tracker/udp.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tracker {

using common::Error;
using common::Errorf;
using common::Result;

namespace {

constexpr uint64_t kProtocolID = 0x41727101980;
constexpr uint32_t kActionConnect = 0;
constexpr uint32_t kActionAnnounce = 1;
constexpr uint32_t kActionError = 3;
constexpr size_t kAnnounceHeader = 20;  // action, tid, interval, leechers, seeders

void put32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t get64(const uint8_t* p) { return (uint64_t{get32(p)} << 32) | get32(p + 4); }

// Checks the parts every response shares: room for action and id, the id,
// and the action (or an error). Returns the error text for action 3.
Result<std::optional<std::string>> checkHeader(std::span<const uint8_t> d, uint32_t tid, uint32_t wantAction,
                                               std::string_view what) {
  if (d.size() < 8) return Errorf("{} response is {} bytes, too short for an action and id", what, d.size());
  if (const uint32_t got = get32(d.data() + 4); got != tid) {
    return Errorf("transaction id {:#010x}, want {:#010x}", got, tid);
  }
  const uint32_t action = get32(d.data());
  if (action == kActionError) {
    std::string text(reinterpret_cast<const char*>(d.data() + 8), d.size() - 8);
    // An empty reason would read as success to callers that test for one.
    if (text.empty()) text = "tracker reported an error without a message";
    return std::optional<std::string>(std::move(text));
  }
  if (action != wantAction) return Errorf("{} response has action {}, want {}", what, action, wantAction);
  return std::optional<std::string>();
}

std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitURL(const std::string& announceURL) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return Errorf("invalid announce URL: out of memory");
  // curl knows no udp scheme; it parses the address all the same.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, announceURL.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Errorf("invalid announce URL: {}", curl_url_strerror(rc));
  }
  char* host = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_HOST, &host, 0); rc != CURLUE_OK) {
    return Errorf("invalid announce URL: {}", curl_url_strerror(rc));
  }
  std::unique_ptr<char, CurlFree> ownedHost(host);
  char* port = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK || port == nullptr) {
    return Errorf("invalid announce URL: udp tracker address has no port");
  }
  std::unique_ptr<char, CurlFree> ownedPort(port);
  HostPort hp{host, port};
  // An IPv6 literal comes back in brackets, which getaddrinfo does not take.
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  return hp;
}

uint32_t randomID() {
  uint32_t v = 0;
  // The secure source is taken as infallible, as for the peer id.
  (void)RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

using Clock = std::chrono::steady_clock;

// One connected socket and the exchange's deadline.
class Exchange {
 public:
  Exchange(int fd, Clock::time_point deadline, std::chrono::milliseconds allowed, const UDPOptions& opts,
           std::stop_token stop)
      : fd_(fd),
        deadline_(deadline),
        allowed_(allowed),
        opts_(opts),
        stop_(std::move(stop)),
        buf_(kUDPMaxDatagram + 1) {}

  // Sends `request` until a datagram of the transaction arrives or the
  // deadline passes, and returns that datagram. The id stays the same across
  // resends, so a late answer to an earlier send still counts.
  Result<std::span<const uint8_t>> roundTrip(std::span<const uint8_t> request, uint32_t tid) {
    auto wait = opts_.FirstTry;
    while (Clock::now() < deadline_) {
      if (stop_.stop_requested()) return stopped();
      if (::send(fd_, request.data(), request.size(), 0) < 0 && errno != EINTR) return sysError(errno);
      const auto tryEnd = std::min(Clock::now() + wait, deadline_);
      wait = opts_.LaterTries;
      for (auto now = Clock::now(); now < tryEnd; now = Clock::now()) {
        if (stop_.stop_requested()) return stopped();
        // Rounded up, so a wait never becomes a busy loop of zero-length polls.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(tryEnd - now);
        if (stop_.stop_possible()) left = std::min(left, kUDPStopCheck);
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return sysError(errno);
        if (ready <= 0) continue;
        // MSG_TRUNC: the datagram's real length, even past the buffer.
        const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
          return sysError(errno);
        }
        if (static_cast<size_t>(n) > kUDPMaxDatagram) {
          return Errorf("udp tracker sent a malformed response: datagram of {} bytes exceeds {}", n, kUDPMaxDatagram);
        }
        std::span<const uint8_t> datagram(buf_.data(), static_cast<size_t>(n));
        if (datagram.size() >= 8 && !UDPAnswersTransaction(datagram, tid)) continue;
        return datagram;
      }
    }
    return Error(fmt::format("udp tracker did not answer within {}", formatDuration(allowed_)),
                 common::ErrorKind::Timeout);
  }

 private:
  static Error stopped() { return Error("udp tracker request cancelled", common::ErrorKind::Closed); }

  static Error sysError(int err) {
    // A port unreachable from the tracker's host: nobody listens, and
    // waiting longer will not change that.
    if (err == ECONNREFUSED) {
      return Error("udp tracker request failed: connection refused", common::ErrorKind::System, err);
    }
    return Error(fmt::format("udp tracker request failed: {}", std::strerror(err)), common::ErrorKind::System, err);
  }

  int fd_;
  Clock::time_point deadline_;
  std::chrono::milliseconds allowed_;  // what the time-out message names
  const UDPOptions& opts_;
  std::stop_token stop_;
  std::vector<uint8_t> buf_;
};

Error malformed(const Error& cause) { return Error::Text("udp tracker sent a malformed response", cause); }

}  // namespace

std::array<uint8_t, kUDPConnectRequestSize> BuildUDPConnectRequest(uint32_t transactionID) {
  std::array<uint8_t, kUDPConnectRequestSize> out{};
  put64(out.data(), kProtocolID);
  put32(out.data() + 8, kActionConnect);
  put32(out.data() + 12, transactionID);
  return out;
}

Result<std::array<uint8_t, kUDPAnnounceRequestSize>> BuildUDPAnnounceRequest(uint64_t connectionID,
                                                                             uint32_t transactionID, uint32_t key,
                                                                             const TrackerRequest& request) {
  uint32_t event = 0;
  if (request.Event == "completed") {
    event = 1;
  } else if (request.Event == "started") {
    event = 2;
  } else if (request.Event == "stopped") {
    event = 3;
  } else if (!request.Event.empty()) {
    return Errorf("unsupported announce event: {}", request.Event);
  }
  if (!request.PeerID) return Errorf("announce request has no peer id");
  if (request.Port < 0 || request.Port > 65535) return Errorf("invalid announce port: {}", request.Port);
  int32_t numWant = -1;
  if (request.NumWant >= 0) {
    numWant = static_cast<int32_t>(std::min<int64_t>(request.NumWant, std::numeric_limits<int32_t>::max()));
  }

  std::array<uint8_t, kUDPAnnounceRequestSize> out{};
  uint8_t* p = out.data();
  put64(p, connectionID);
  put32(p + 8, kActionAnnounce);
  put32(p + 12, transactionID);
  std::memcpy(p + 16, request.InfoHash.data(), 20);
  std::memcpy(p + 36, request.PeerID->data(), 20);
  put64(p + 56, static_cast<uint64_t>(request.Downloaded));
  put64(p + 64, static_cast<uint64_t>(request.Left));
  put64(p + 72, static_cast<uint64_t>(request.Uploaded));
  put32(p + 80, event);
  put32(p + 84, 0);  // IP: the tracker takes the sender's
  put32(p + 88, key);
  put32(p + 92, static_cast<uint32_t>(numWant));
  p[96] = static_cast<uint8_t>(request.Port >> 8);
  p[97] = static_cast<uint8_t>(request.Port);
  return out;
}

bool UDPAnswersTransaction(std::span<const uint8_t> datagram, uint32_t transactionID) {
  return datagram.size() >= 8 && get32(datagram.data() + 4) == transactionID;
}

Result<UDPConnectReply> ParseUDPConnectResponse(std::span<const uint8_t> datagram, uint32_t transactionID) {
  auto header = checkHeader(datagram, transactionID, kActionConnect, "connect");
  if (!header) return std::move(header).error();
  UDPConnectReply reply;
  if (header->has_value()) {
    reply.FailureReason = std::move(**header);
    return reply;
  }
  if (datagram.size() < 16) return Errorf("connect response is {} bytes, want at least 16", datagram.size());
  reply.ConnectionID = get64(datagram.data() + 8);
  return reply;
}

Result<TrackerResponse> ParseUDPAnnounceResponse(std::span<const uint8_t> datagram, uint32_t transactionID, bool ipv6) {
  auto header = checkHeader(datagram, transactionID, kActionAnnounce, "announce");
  if (!header) return std::move(header).error();
  TrackerResponse resp;
  if (header->has_value()) {
    resp.FailureReason = std::move(**header);
    return resp;
  }
  // Action and id alone is how some trackers (opentracker among them) turn
  // away a torrent they do not serve: a refusal, not noise.
  if (datagram.size() == 8) {
    resp.FailureReason = "tracker answered the announce with no data";
    return resp;
  }
  if (datagram.size() < kAnnounceHeader) {
    return Errorf("announce response is {} bytes, want at least {}", datagram.size(), kAnnounceHeader);
  }
  const uint8_t* p = datagram.data();
  // Unsigned on the wire; as int64 no value turns negative.
  resp.Interval = get32(p + 8);
  resp.Incomplete = get32(p + 12);
  resp.Complete = get32(p + 16);
  const size_t entry = ipv6 ? 18 : 6;
  const auto peers = datagram.subspan(kAnnounceHeader);
  if (peers.size() % entry != 0) {
    return Errorf("peer list of {} bytes is not a multiple of {}", peers.size(), entry);
  }
  resp.Peers.reserve(peers.size() / entry);
  for (size_t off = 0; off < peers.size(); off += entry) {
    const uint8_t* e = peers.data() + off;
    Peer peer;
    if (ipv6) {
      std::array<uint8_t, 16> addr{};
      std::memcpy(addr.data(), e, 16);
      peer.IP = IPAddress(addr);
    } else {
      peer.IP = IPAddress::FromIPv4(e[0], e[1], e[2], e[3]);
    }
    peer.Port = (int64_t{e[entry - 2]} << 8) | e[entry - 1];
    resp.Peers.push_back(std::move(peer));
  }
  return resp;
}

Result<TrackerResponse> AnnounceUDP(const std::string& announceURL, const TrackerRequest& request, uint32_t key,
                                    const UDPOptions& opts, std::stop_token stop,
                                    std::optional<Clock::time_point> limit) {
  const auto start = Clock::now();
  auto deadline = start + opts.Deadline;
  auto allowed = opts.Deadline;
  if (limit && *limit < deadline) {
    deadline = *limit;
    allowed = std::chrono::ceil<std::chrono::milliseconds>(std::max(*limit - start, Clock::duration::zero()));
  }
  auto hp = splitURL(announceURL);
  if (!hp) return std::move(hp).error();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0) {
    return Errorf("cannot resolve udp tracker {}: {}", hp->host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, &::freeaddrinfo);

  // Connected, so the kernel drops datagrams from anyone but the tracker and
  // reports its port unreachable as ECONNREFUSED.
  FdCloser sock;
  bool ipv6 = false;
  int lastErr = 0;
  for (const addrinfo* ai = addrs.get(); ai != nullptr && sock.fd < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      lastErr = errno;
      ::close(fd);
      continue;
    }
    sock.fd = fd;
    ipv6 = ai->ai_family == AF_INET6;
  }
  if (sock.fd < 0) return Errorf("udp tracker request failed: {}", std::strerror(lastErr));

  Exchange exchange(sock.fd, deadline, allowed, opts, std::move(stop));
  const uint32_t connectTID = randomID();
  const auto connectRequest = BuildUDPConnectRequest(connectTID);
  auto connectAnswer = exchange.roundTrip(connectRequest, connectTID);
  if (!connectAnswer) return std::move(connectAnswer).error();
  auto connected = ParseUDPConnectResponse(*connectAnswer, connectTID);
  if (!connected) return malformed(connected.error());
  if (!connected->FailureReason.empty()) {
    TrackerResponse refused;
    refused.FailureReason = std::move(connected->FailureReason);
    return refused;
  }

  const uint32_t announceTID = randomID();
  auto announceRequest = BuildUDPAnnounceRequest(connected->ConnectionID, announceTID, key, request);
  if (!announceRequest) return std::move(announceRequest).error();
  auto announceAnswer = exchange.roundTrip(*announceRequest, announceTID);
  if (!announceAnswer) return std::move(announceAnswer).error();
  auto resp = ParseUDPAnnounceResponse(*announceAnswer, announceTID, ipv6);
  if (!resp) return malformed(resp.error());
  return resp;
}

}  // namespace tracker
