// delay_proxy: stands for a slow network link in front of local seeders,
// since this kernel has no netem. Each mapping listens on 127.0.0.1:LISTEN and
// forwards every accepted connection to 127.0.0.1:TARGET; bytes (and the end
// of the stream) in each direction are held for half the round trip, in order,
// and what the target sends may be capped to a rate shared by all of that
// mapping's connections. Nothing else should limit throughput: reads are
// large, each direction may hold far more than a bandwidth-delay product, and
// Nagle is off on both sides. What it reads it acks at once: with loopback's
// 64 KiB segments a whole block is one small segment, and a seeder's Nagle
// would hold each block behind a delayed ack, up to 40 ms, a stall no real
// path has. Towards the downloader, segments are an Ethernet path's size
// (kSegment), as a real downloader receives them. One thread, epoll
// (edge-triggered) and a timerfd.
//
//   delay_proxy [--buffer BYTES] --map LISTEN:TARGET:RTT_MS[:RATE] ...
//
// RATE is in bytes per second (0 or absent: none). "ready" goes to standard
// output once every port listens. SIGUSR1 prints each mapping's totals so far
// to standard error (a line "totals", then one per mapping, in --map order);
// SIGTERM or SIGINT prints them and ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

// The TCP segment size of an Ethernet path (1500-byte MTU, IPv4, timestamps).
constexpr int kSegment = 1448;
constexpr size_t kReadSize = 256 * 1024;
// The least a rate-capped read waits for: smaller grants would only cost
// wake-ups (10 ms of the rate, at least this).
constexpr double kMinGrant = 4096;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // the timerfd's clock
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "delay_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct Bucket {
  double rate = 0;  // bytes per second; 0: no cap
  double burst = 0;
  double grant = 0;  // a read waits until this many tokens are there
  double tokens = 0;
  int64_t last_ns = 0;

  void Refill(int64_t now) {
    tokens = std::min(burst, tokens + rate * double(now - last_ns) / 1e9);
    last_ns = now;
  }
  int64_t ReadyAt(int64_t now, double want) const {
    return now + int64_t(std::ceil((want - tokens) / rate * 1e9));
  }
};

struct Mapping {
  uint16_t listen_port = 0, target_port = 0;
  double rtt_ms = 0;
  int64_t half_delay_ns = 0;
  Bucket bucket;
  int listen_fd = -1;
  uint64_t connections = 0, bytes_up = 0, bytes_down = 0;
};

struct Chunk {
  int64_t due_ns;
  std::vector<char> data;
  size_t off = 0;
  bool eof = false;  // the source's end of stream, delayed like its bytes
};

// One direction of a connection.
struct Pipe {
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool src_eof = false;
  bool eof_sent = false;
  int64_t tokens_at = 0;  // waiting for the rate cap until then
  Bucket* bucket = nullptr;
  uint64_t* counter = nullptr;
};

enum class Kind { Listen, Timer, Signal, Client, Server };

struct Conn;

struct Tag {
  Kind kind;
  Mapping* map = nullptr;
  Conn* conn = nullptr;
};

struct Side {
  int fd = -1;
  bool readable = false, writable = false;
};

struct Conn {
  Mapping* map = nullptr;
  Side client, server;
  bool connecting = true;
  bool dead = false;
  Pipe up, down;  // client to target, target to client
  Tag client_tag{Kind::Client}, server_tag{Kind::Server};
};

struct Proxy {
  int epoll_fd = -1, timer_fd = -1, signal_fd = -1;
  size_t buffer_limit = 32u << 20;
  std::vector<std::unique_ptr<Mapping>> maps;
  std::vector<std::unique_ptr<Tag>> fixed_tags;
  std::list<std::unique_ptr<Conn>> conns;
  std::vector<char> buf = std::vector<char>(kReadSize);

  void Add(int fd, uint32_t events, Tag* tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) Die("epoll_ctl");
  }

  void Listen(Mapping& m) {
    m.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m.listen_fd < 0) Die("socket");
    int one = 1;
    setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(m.listen_fd, IPPROTO_TCP, TCP_MAXSEG, &kSegment, sizeof kSegment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(m.listen_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
      Die("bind 127.0.0.1:" + std::to_string(m.listen_port));
    if (listen(m.listen_fd, 128) < 0) Die("listen");
    auto tag = std::make_unique<Tag>(Tag{Kind::Listen, &m});
    Add(m.listen_fd, EPOLLIN, tag.get());
    fixed_tags.push_back(std::move(tag));
  }

  void Accept(Mapping& m) {
    for (;;) {
      int c = accept4(m.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN) std::fprintf(stderr, "delay_proxy: accept: %s\n", std::strerror(errno));
        return;
      }
      int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (s < 0) {
        close(c);
        continue;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(m.target_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
        close(c);
        close(s);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      conn->map = &m;
      conn->client.fd = c;
      conn->server.fd = s;
      conn->client_tag.conn = conn->server_tag.conn = conn.get();
      conn->up.counter = &m.bytes_up;
      conn->down.counter = &m.bytes_down;
      if (m.bucket.rate > 0) conn->down.bucket = &m.bucket;
      // Edge-triggered: readiness is remembered in Side and used up by the
      // service pass, so a full buffer or an empty token bucket needs no
      // change of interest (and a hang-up cannot spin).
      Add(c, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &conn->client_tag);
      Add(s, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &conn->server_tag);
      ++m.connections;
      conns.push_back(std::move(conn));
    }
  }

  // Reads what src has, within the buffer limit and the rate cap, stamped
  // with the time it is due at the other side.
  void Read(Conn& c, Side& src, Pipe& p, int64_t now) {
    if (p.tokens_at && p.tokens_at <= now) p.tokens_at = 0;  // else it stays a deadline of the past
    while (src.readable && !p.src_eof && !c.dead && p.queued < buffer_limit) {
      size_t want = kReadSize;
      if (p.bucket) {
        if (p.tokens_at) return;
        p.bucket->Refill(now);
        if (p.bucket->tokens < p.bucket->grant) {
          p.tokens_at = p.bucket->ReadyAt(now, p.bucket->grant);
          return;
        }
        want = std::min(want, size_t(p.bucket->tokens));
      }
      ssize_t n = recv(src.fd, buf.data(), want, 0);
      if (n > 0) {
        // Acked at once (the flag does not last): a sender's Nagle waits for
        // our ack, and a delayed one would stall it where a real path would not.
        const int on = 1;
        setsockopt(src.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          src.readable = false;
          return;
        }
        c.dead = true;  // reset: the other side learns by our close
        return;
      }
      int64_t due = now + c.map->half_delay_ns;
      if (n == 0) {
        p.src_eof = true;
        p.queue.push_back(Chunk{due, {}, 0, true});
        return;
      }
      if (p.bucket) p.bucket->tokens -= double(n);
      p.queue.push_back(Chunk{due, std::vector<char>(buf.data(), buf.data() + n)});
      p.queued += size_t(n);
    }
  }

  // Sends what is due, in order, until dst would block.
  void Flush(Conn& c, Side& dst, Pipe& p, int64_t now) {
    while (!p.queue.empty() && p.queue.front().due_ns <= now && dst.writable && !c.dead) {
      Chunk& ch = p.queue.front();
      if (ch.eof) {
        shutdown(dst.fd, SHUT_WR);
        p.eof_sent = true;
        p.queue.pop_front();
        continue;
      }
      ssize_t n = send(dst.fd, ch.data.data() + ch.off, ch.data.size() - ch.off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          dst.writable = false;
          return;
        }
        c.dead = true;
        return;
      }
      ch.off += size_t(n);
      p.queued -= size_t(n);
      *p.counter += uint64_t(n);
      if (ch.off == ch.data.size()) p.queue.pop_front();
    }
  }

  void Service(Conn& c, int64_t now) {
    if (c.connecting) {
      if (!c.server.writable) return;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.server.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        c.dead = true;
        return;
      }
      c.connecting = false;
    }
    // Flush, read, flush: room made by the first lets more in, and with no
    // delay what was just read is due at once.
    Flush(c, c.server, c.up, now);
    Flush(c, c.client, c.down, now);
    Read(c, c.client, c.up, now);
    Read(c, c.server, c.down, now);
    Flush(c, c.server, c.up, now);
    Flush(c, c.client, c.down, now);
    if (c.up.eof_sent && c.down.eof_sent) c.dead = true;
  }

  int64_t NextDeadline(const Conn& c) const {
    int64_t t = kNever;
    auto pipe = [&](const Pipe& p, const Side& dst) {
      if (!p.queue.empty() && dst.writable) t = std::min(t, p.queue.front().due_ns);
      if (p.tokens_at) t = std::min(t, p.tokens_at);
    };
    if (c.connecting) return t;
    pipe(c.up, c.server);
    pipe(c.down, c.client);
    return t;
  }

  void Arm(int64_t deadline) {
    itimerspec its{};
    if (deadline != kNever) {
      its.it_value.tv_sec = deadline / 1000000000;
      its.it_value.tv_nsec = deadline % 1000000000;
    }
    // All zero disarms it.
    if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) < 0) Die("timerfd_settime");
  }

  void PrintTotals() {
    std::fprintf(stderr, "totals\n");
    for (auto& m : maps)
      std::fprintf(stderr,
                   "delay_proxy: 127.0.0.1:%u -> 127.0.0.1:%u, rtt %g ms, rate %.0f B/s: %llu connection(s), "
                   "%llu bytes to the target, %llu bytes from it\n",
                   m->listen_port, m->target_port, m->rtt_ms, m->bucket.rate,
                   static_cast<unsigned long long>(m->connections), static_cast<unsigned long long>(m->bytes_up),
                   static_cast<unsigned long long>(m->bytes_down));
  }

  int Run() {
    epoll_event events[64];
    for (;;) {
      int64_t now = NowNs();
      int64_t deadline = kNever;
      for (auto it = conns.begin(); it != conns.end();) {
        Conn& c = **it;
        if (!c.dead) Service(c, now);
        if (c.dead) {
          // Closing takes the fds out of the epoll set too.
          close(c.client.fd);
          close(c.server.fd);
          it = conns.erase(it);
          continue;
        }
        deadline = std::min(deadline, NextDeadline(c));
        ++it;
      }
      int timeout = -1;
      if (deadline != kNever && deadline <= NowNs()) {
        timeout = 0;  // due already: go round again without sleeping
      } else {
        Arm(deadline);
      }
      int n = epoll_wait(epoll_fd, events, 64, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        Tag* tag = static_cast<Tag*>(events[i].data.ptr);
        uint32_t ev = events[i].events;
        switch (tag->kind) {
          case Kind::Listen:
            Accept(*tag->map);
            break;
          case Kind::Timer: {
            uint64_t expirations;
            [[maybe_unused]] ssize_t r = read(timer_fd, &expirations, sizeof expirations);
            break;
          }
          case Kind::Signal: {
            signalfd_siginfo si;
            while (read(signal_fd, &si, sizeof si) == ssize_t(sizeof si)) {
              PrintTotals();
              if (si.ssi_signo != SIGUSR1) return 0;
            }
            break;
          }
          case Kind::Client:
          case Kind::Server: {
            Side& s = tag->kind == Kind::Client ? tag->conn->client : tag->conn->server;
            // An error or hang-up shows on the next read or send.
            if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.readable = true;
            if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s.writable = true;
            break;
          }
        }
      }
    }
  }
};

bool ParseMap(const char* spec, Mapping& m) {
  unsigned listen_port = 0, target_port = 0;
  double rtt = -1, rate = 0;
  int used = 0;
  int got = std::sscanf(spec, "%u:%u:%lf%n", &listen_port, &target_port, &rtt, &used);
  if (got != 3) return false;
  if (spec[used] == ':') {
    int more = 0;
    if (std::sscanf(spec + used + 1, "%lf%n", &rate, &more) != 1) return false;
    used += 1 + more;
  }
  if (spec[used] != '\0' || listen_port == 0 || listen_port > 65535 || target_port == 0 ||
      target_port > 65535 || rtt < 0 || rate < 0)
    return false;
  m.listen_port = uint16_t(listen_port);
  m.target_port = uint16_t(target_port);
  m.rtt_ms = rtt;
  m.half_delay_ns = int64_t(std::llround(rtt * 1e6 / 2));
  if (rate > 0) {
    m.bucket.rate = rate;
    // Grants of 10 ms and a burst of 20 ms of the rate keep the flow even.
    m.bucket.grant = std::max(kMinGrant, rate / 100);
    m.bucket.burst = std::max(m.bucket.grant, rate / 50);
    m.bucket.tokens = m.bucket.burst;
    m.bucket.last_ns = NowNs();
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: delay_proxy [--buffer BYTES] --map LISTEN:TARGET:RTT_MS[:RATE] ...\n"
               "  Forwards 127.0.0.1:LISTEN to 127.0.0.1:TARGET, each direction delayed by RTT_MS/2;\n"
               "  RATE caps what TARGET sends, in bytes per second, over all of the mapping's\n"
               "  connections. --buffer: most bytes held per direction of a connection (default 32 MiB).\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Proxy proxy;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--map" && i + 1 < argc) {
      auto m = std::make_unique<Mapping>();
      if (!ParseMap(argv[++i], *m)) {
        std::fprintf(stderr, "delay_proxy: bad mapping '%s'\n", argv[i]);
        return Usage();
      }
      proxy.maps.push_back(std::move(m));
    } else if (arg == "--buffer" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (*end != '\0' || v < kReadSize) {
        std::fprintf(stderr, "delay_proxy: --buffer needs at least %zu bytes\n", kReadSize);
        return Usage();
      }
      proxy.buffer_limit = size_t(v);
    } else {
      return Usage();
    }
  }
  if (proxy.maps.empty()) return Usage();

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) < 0) Die("sigprocmask");
  signal(SIGPIPE, SIG_IGN);

  proxy.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (proxy.epoll_fd < 0) Die("epoll_create1");
  proxy.timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (proxy.timer_fd < 0) Die("timerfd_create");
  proxy.signal_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (proxy.signal_fd < 0) Die("signalfd");
  Tag timer_tag{Kind::Timer}, signal_tag{Kind::Signal};
  proxy.Add(proxy.timer_fd, EPOLLIN, &timer_tag);
  proxy.Add(proxy.signal_fd, EPOLLIN, &signal_tag);
  for (auto& m : proxy.maps) {
    proxy.Listen(*m);
    std::printf("127.0.0.1:%u -> 127.0.0.1:%u, rtt %g ms, rate %s\n", m->listen_port, m->target_port, m->rtt_ms,
                m->bucket.rate > 0 ? (std::to_string(std::llround(m->bucket.rate)) + " B/s").c_str() : "uncapped");
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return proxy.Run();
}
