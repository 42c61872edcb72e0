// Pushes 1 GiB of 16384-byte piece messages from a loopback sender through
// one Connection to a consumer of its piece queue, and reports throughput
// and CPU time. The connection's per-block log lines go to /dev/null.
//
//   peer_bench [MiB]   (default 1024)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/peer/testing.hpp"

namespace {

double cpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  constexpr std::size_t kBlock = 16384;
  const int64_t blocks = mib * 1024 * 1024 / static_cast<int64_t>(kBlock);

  // Loopback pair: the sender's end and the connection's end.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const int local = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(local, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const int remote = ::accept(listener, nullptr, nullptr);
  ::close(listener);

  // One batch of 64 frames, sent over and over.
  constexpr int kBatch = 64;
  const std::size_t frameLen = 4 + 9 + kBlock;
  std::vector<uint8_t> batch(frameLen * kBatch, 0x5a);
  for (int i = 0; i < kBatch; ++i) {
    uint8_t* f = batch.data() + i * frameLen;
    putU32(f, static_cast<uint32_t>(9 + kBlock));
    f[4] = peer::MsgPiece;
    putU32(f + 5, static_cast<uint32_t>(i));
    putU32(f + 9, 0);
  }

  // Keep the connection's log lines out of the measurement's output.
  std::fflush(stdout);
  const int realStdout = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDOUT_FILENO);
  ::close(devNull);

  auto conn = peer::NewConnection(std::make_shared<peer::Socket>(local), common::Bytes20{});
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds(RUSAGE_SELF);
  double senderCpu = 0;
  conn->Start();

  std::thread sender([&] {
    const double t0 = cpuSeconds(RUSAGE_THREAD);
    for (int64_t sent = 0; sent < blocks; sent += kBatch) {
      const std::size_t n = static_cast<std::size_t>(std::min<int64_t>(kBatch, blocks - sent));
      std::size_t off = 0;
      while (off < n * frameLen) {
        const ssize_t w = ::send(remote, batch.data() + off, n * frameLen - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
    }
    ::shutdown(remote, SHUT_WR);  // an orderly end after the last frame
    senderCpu = cpuSeconds(RUSAGE_THREAD) - t0;
  });

  int64_t delivered = 0, bytes = 0;
  peer::PieceData d;
  while (conn->GetPieceData().Receive(d, {}) == common::RecvStatus::Item) {
    ++delivered;
    bytes += static_cast<int64_t>(d.Data.size());
    d = {};
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sender.join();
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
  conn->Stop();
  ::close(remote);

  std::fflush(stdout);
  ::dup2(realStdout, STDOUT_FILENO);
  ::close(realStdout);

  const double gib = static_cast<double>(blocks * static_cast<int64_t>(kBlock)) / (1 << 30);
  fmt::print("peer_bench: {} blocks of {} bytes sent, {} delivered ({} dropped)\n", blocks, kBlock,
             delivered, blocks - delivered);
  fmt::print("  throughput: {:.0f} MB/s ({:.2f} s for {:.2f} GiB)\n",
             static_cast<double>(bytes) / 1e6 / wall, wall, gib);
  fmt::print("  CPU: {:.2f} s per GiB in all, {:.2f} s per GiB without the sender\n", cpu / gib,
             (cpu - senderCpu) / gib);
  return delivered == blocks ? 0 : 2;
}
