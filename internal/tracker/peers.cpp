#include "internal/tracker/peers.hpp"

#include <array>
#include <cstring>

#include "internal/common/console.hpp"

namespace tracker {

using common::Errorf;
using common::Result;

Result<std::vector<Peer>> TrackerClient::parsePeers(const bencode::Value& value) {
  if (const auto* s = value.TryString()) return parseBinaryPeers(*s);
  if (const auto* l = value.TryList()) return parseDictPeers(*l);
  return Errorf("unsupported peers format");
}

Result<std::vector<Peer>> TrackerClient::parseBinaryPeers(std::string_view data) {
  if (data.size() % 6 != 0) return Errorf("invalid binary peers data length: {}", data.size());
  std::vector<Peer> peers;
  peers.reserve(data.size() / 6);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t off = 0; off < data.size(); off += 6) {
    Peer peer;
    peer.IP = IPAddress::FromIPv4(p[off], p[off + 1], p[off + 2], p[off + 3]);
    peer.Port = (int64_t{p[off + 4]} << 8) | p[off + 5];
    peers.push_back(std::move(peer));
  }
  return peers;
}

Result<std::vector<Peer>> TrackerClient::parseBinaryPeers6(const bencode::Value& value) {
  const auto* s = value.TryString();
  if (s == nullptr) return Errorf("unsupported peers6 format");
  if (s->size() % 18 != 0) return Errorf("invalid binary peers6 data length: {}", s->size());
  std::vector<Peer> peers;
  peers.reserve(s->size() / 18);
  const auto* p = reinterpret_cast<const uint8_t*>(s->data());
  for (size_t off = 0; off < s->size(); off += 18) {
    std::array<uint8_t, 16> addr{};
    std::memcpy(addr.data(), p + off, 16);
    Peer peer;
    peer.IP = IPAddress(addr);
    peer.Port = (int64_t{p[off + 16]} << 8) | p[off + 17];
    peers.push_back(std::move(peer));
  }
  return peers;
}

Result<std::vector<Peer>> TrackerClient::parseDictPeers(const bencode::Value::List& list) {
  std::vector<Peer> peers;
  peers.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto* entry = list[i].TryDict();
    if (entry == nullptr) return Errorf("peer {} is not a dictionary", i);
    const auto* ipText = bencode::FindString(*entry, "ip");
    if (ipText == nullptr) return Errorf("peer {} missing IP", i);
    auto ip = IPAddress::Parse(*ipText);
    // The text is the tracker's: shown escaped so it cannot drive the terminal.
    if (!ip) return Errorf("peer {} has invalid IP: {}", i, common::EscapeBytes(*ipText));
    const auto* port = bencode::FindInt(*entry, "port");
    if (port == nullptr) return Errorf("peer {} missing or invalid port", i);
    Peer peer;
    peer.IP = *ip;
    peer.Port = *port;
    if (const auto* id = bencode::FindString(*entry, "peer id")) peer.ID = *id;
    peers.push_back(std::move(peer));
  }
  return peers;
}

}  // namespace tracker
