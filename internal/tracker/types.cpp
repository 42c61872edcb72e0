#include "internal/tracker/types.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace tracker {

namespace {
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IPAddress IPAddress::FromIPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), kMappedPrefix.data(), kMappedPrefix.size());
  bytes[12] = a;
  bytes[13] = b;
  bytes[14] = c;
  bytes[15] = d;
  return IPAddress(bytes);
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the text short.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return FromIPv4(v4[0], v4[1], v4[2], v4[3]);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return IPAddress(v6);
  return std::nullopt;
}

bool IPAddress::Is4() const {
  return std::memcmp(bytes_.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) {
    return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string Peer::String() const {
  if (IP.Is4()) return fmt::format("{}:{}", IP.String(), Port);
  return fmt::format("[{}]:{}", IP.String(), Port);
}

}  // namespace tracker
