#include "internal/peer/extension.hpp"

#include <algorithm>
#include <map>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "internal/bencode/bencode_decode.hpp"

namespace peer {

namespace {

std::optional<std::string> ipString(const std::string& raw) {
  if (raw.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(raw.begin(), raw.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  if (raw.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(raw.begin(), raw.end(), b.begin());
    const asio::ip::address_v6 v6(b);
    // Our own IPv4 address as a dual-stack remote saw it.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    return v6.to_string();
  }
  return std::nullopt;
}

}  // namespace

common::Result<ExtensionHandshake> ParseExtensionHandshake(std::span<const uint8_t> payload) {
  auto value = bencode::Decode(payload);
  if (!value) return common::Error::Wrap("invalid extension handshake", value.error());
  const bencode::Value::Dict* dict = value->TryDict();
  if (dict == nullptr) return common::Error("extension handshake is not a dictionary");
  ExtensionHandshake out;
  if (const int64_t* reqq = bencode::FindInt(*dict, "reqq")) out.RequestLimit = *reqq;
  if (const std::string* v = bencode::FindString(*dict, "v")) out.Client = v->substr(0, kMaxClientLength);
  if (const std::string* ip = bencode::FindString(*dict, "yourip")) out.YourIP = ipString(*ip);
  if (const bencode::Value::Dict* m = bencode::FindDict(*dict, "m")) {
    // Sorted, so that which names are kept past the bound does not depend
    // on the hash map's order.
    std::map<std::string_view, int64_t> names;
    for (const auto& [name, id] : *m) {
      const int64_t* n = id.TryInt();
      if (n == nullptr || name.size() > kMaxExtensionNameLength) continue;
      names.emplace(name, *n);
    }
    for (const auto& [name, id] : names) {
      if (out.Messages.size() == kMaxExtensionNames) break;
      out.Messages.emplace_back(std::string(name), id);
    }
  }
  return out;
}

std::vector<uint8_t> OurExtensionHandshake(std::string_view client, int requestLimit) {
  // Keys in sorted order, as bencoding wants them.
  const std::string text = fmt::format("d1:mde4:reqqi{}e1:v{}:{}e", requestLimit, client.size(), client);
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace peer
