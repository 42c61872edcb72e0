#include "internal/bencode/bencode_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "internal/common/console.hpp"

namespace bencode {

using common::Errorf;
using common::Result;

namespace {

std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Index of the first `c` at or after `from`, or -1.
int64_t findByte(std::span<const uint8_t> data, int64_t from, uint8_t c) {
  const auto n = static_cast<size_t>(from);
  if (n >= data.size()) return -1;
  const void* hit = std::memchr(data.data() + n, c, data.size() - n);
  return hit == nullptr ? -1 : static_cast<const uint8_t*>(hit) - data.data();
}

// Keeps the depth count balanced on every way out of a container.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

// A failure inside a nested dictionary already carries the prefix; adding it
// once per level made a line kilobytes long for deep input.
common::Error inDictionary(std::string_view prefix, const common::Error& cause) {
  if (cause.Message().starts_with("error decoding dictionary ")) return cause;
  return common::Error::Text(prefix, cause);
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  auto syntax = [&] {
    return Errorf("invalid integer \"{}\": invalid syntax", common::EscapeBytes(text));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Errorf("invalid integer \"{}\": value out of range", common::EscapeBytes(text));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return syntax();
  if (!negative) return static_cast<int64_t>(magnitude);
  // -2^63 has no positive counterpart; negate in unsigned arithmetic.
  return static_cast<int64_t>(~magnitude + 1);
}

// GCC 12 with sanitizers takes the inactive members of the moved variant for
// maybe-uninitialized here; a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
Result<Value> BencodeDecoder::Decode() {
  if (atEnd()) return Errorf("unexpected end of Data");
  if (values_ >= MaxValues) return Errorf("more than {} values at position {}", MaxValues, Pos);
  ++values_;
  const uint8_t c = peek();
  if (c == 'i') {
    auto r = DecodeInt();
    if (!r) return std::move(r).error();
    return Value(*r);
  }
  if (c == 'l') {
    auto r = DecodeList();
    if (!r) return std::move(r).error();
    return Value(std::move(*r));
  }
  if (c == 'd') {
    auto r = DecodeDict();
    if (!r) return std::move(r).error();
    return Value(std::move(*r));
  }
  if (c >= '0' && c <= '9') {
    auto r = DecodeString();
    if (!r) return std::move(r).error();
    return Value(std::move(*r));
  }
  return Errorf("invalid bencode Data at position {}", Pos);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Result<int64_t> BencodeDecoder::DecodeInt() {
  if (atEnd() || peek() != 'i') return Errorf("expected 'i' at start of integer");
  ++Pos;
  const int64_t start = Pos;
  const int64_t end = findByte(Data, start, 'e');
  if (end < 0) {
    Pos = static_cast<int64_t>(Data.size());
    return Errorf("unterminated integer");
  }
  Pos = end + 1;
  return ParseInt64(asText(Data.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start))));
}

Result<std::string> BencodeDecoder::DecodeString() {
  if (Pos < 0) return Errorf("unterminated string length");
  const int64_t start = Pos;
  const int64_t colon = findByte(Data, start, ':');
  if (colon < 0) {
    Pos = std::max<int64_t>(Pos, static_cast<int64_t>(Data.size()));
    return Errorf("unterminated string length");
  }
  auto length = ParseInt64(
      asText(Data.subspan(static_cast<size_t>(start), static_cast<size_t>(colon - start))));
  Pos = colon;
  if (!length) return Errorf("invalid string length: {}", length.error().Message());
  ++Pos;
  if (*length < 0) return Errorf("negative string length {}", *length);
  const int64_t remaining = static_cast<int64_t>(Data.size()) - Pos;
  if (*length > remaining) return Errorf("string length exceeds Data");
  std::string out(asText(Data.subspan(static_cast<size_t>(Pos), static_cast<size_t>(*length))));
  Pos += *length;
  return out;
}

Result<Value::List> BencodeDecoder::DecodeList() {
  if (atEnd() || peek() != 'l') return Errorf("expected 'l' at start of list");
  if (depth_ >= kMaxDepth) return Errorf("nesting deeper than {} levels at position {}", kMaxDepth, Pos);
  DepthGuard guard(depth_);
  ++Pos;
  Value::List list;
  while (!atEnd() && peek() != 'e') {
    auto item = Decode();
    if (!item) return std::move(item).error();
    list.push_back(std::move(*item));
  }
  if (atEnd()) return Errorf("unterminated list");
  ++Pos;
  return list;
}

Result<Value::Dict> BencodeDecoder::DecodeDict() {
  if (atEnd() || peek() != 'd') return Errorf("expected 'd' at start of dictionary");
  if (depth_ >= kMaxDepth) return Errorf("nesting deeper than {} levels at position {}", kMaxDepth, Pos);
  DepthGuard guard(depth_);
  ++Pos;
  Value::Dict dict;
  while (!atEnd() && peek() != 'e') {
    auto key = DecodeString();
    if (!key) return inDictionary("error decoding dictionary key", key.error());
    auto value = Decode();
    if (!value) return inDictionary("error decoding dictionary value", value.error());
    // A repeated key replaces the earlier value.
    dict.insert_or_assign(std::move(*key), std::move(*value));
  }
  if (atEnd()) return Errorf("unterminated dictionary");
  ++Pos;
  return dict;
}

BencodeDecoder NewDecoder(std::span<const uint8_t> data) {
  BencodeDecoder d;
  d.Data = data;
  return d;
}

Result<Value> Decode(std::span<const uint8_t> data, int64_t maxValues) {
  BencodeDecoder d = NewDecoder(data);
  d.MaxValues = maxValues;
  return d.Decode();
}

const Value* Find(const Value::Dict& dict, const std::string& key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

const int64_t* FindInt(const Value::Dict& dict, const std::string& key) {
  const Value* v = Find(dict, key);
  return v == nullptr ? nullptr : v->TryInt();
}

const std::string* FindString(const Value::Dict& dict, const std::string& key) {
  const Value* v = Find(dict, key);
  return v == nullptr ? nullptr : v->TryString();
}

const Value::List* FindList(const Value::Dict& dict, const std::string& key) {
  const Value* v = Find(dict, key);
  return v == nullptr ? nullptr : v->TryList();
}

const Value::Dict* FindDict(const Value::Dict& dict, const std::string& key) {
  const Value* v = Find(dict, key);
  return v == nullptr ? nullptr : v->TryDict();
}

}  // namespace bencode
