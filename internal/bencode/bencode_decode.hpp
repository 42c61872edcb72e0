#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "internal/common/result.hpp"

namespace bencode {

// A decoded bencode value: an integer, a byte string, a list or a dictionary.
class Value {
 public:
  using List = std::vector<Value>;
  using Dict = std::unordered_map<std::string, Value>;
  enum class Kind { Integer, String, List, Dict };

  Value() : v_(int64_t{0}) {}
  Value(int64_t i) : v_(i) {}                 // NOLINT: implicit on purpose
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(List l) : v_(std::move(l)) {}         // NOLINT
  Value(Dict d) : v_(std::move(d)) {}         // NOLINT

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsInt() const { return v_.index() == 0; }
  bool IsString() const { return v_.index() == 1; }
  bool IsList() const { return v_.index() == 2; }
  bool IsDict() const { return v_.index() == 3; }

  // Readers for a value already known to be of that kind.
  int64_t AsInt() const { return std::get<0>(v_); }
  const std::string& AsString() const { return std::get<1>(v_); }
  const List& AsList() const { return std::get<2>(v_); }
  const Dict& AsDict() const { return std::get<3>(v_); }
  std::string& AsString() { return std::get<1>(v_); }
  List& AsList() { return std::get<2>(v_); }
  Dict& AsDict() { return std::get<3>(v_); }

  // The content when the value is of that kind, else nullptr.
  const int64_t* TryInt() const { return std::get_if<0>(&v_); }
  const std::string* TryString() const { return std::get_if<1>(&v_); }
  const List* TryList() const { return std::get_if<2>(&v_); }
  const Dict* TryDict() const { return std::get_if<3>(&v_); }

 private:
  std::variant<int64_t, std::string, List, Dict> v_;
};

// Lookups in a dictionary that treat a missing key and a value of another kind
// alike: both give nullptr.
const Value* Find(const Value::Dict& dict, const std::string& key);
const int64_t* FindInt(const Value::Dict& dict, const std::string& key);
const std::string* FindString(const Value::Dict& dict, const std::string& key);
const Value::List* FindList(const Value::Dict& dict, const std::string& key);
const Value::Dict* FindDict(const Value::Dict& dict, const std::string& key);

// Deeper nesting than this is refused, so hostile input cannot exhaust the
// stack; real metainfo and tracker answers nest a handful of levels.
inline constexpr int kMaxDepth = 512;

// More values than this are refused: each costs some 70 bytes decoded but
// only 2 bytes of input ("le"), so a 64 MiB file once took 4 GiB. Metainfo
// of a few hundred thousand files stays well below it.
inline constexpr int64_t kMaxValues = int64_t{1} << 22;

// A step-by-step decoder. Data is not copied: it must outlive the decoder.
// After a success Pos is just past the value; after an error it is wherever
// the failing step stopped, and the decoder should be abandoned.
class BencodeDecoder {
 public:
  std::span<const uint8_t> Data;
  int64_t Pos = 0;
  int64_t MaxValues = kMaxValues;  // over every call on this decoder

  common::Result<Value> Decode();
  common::Result<int64_t> DecodeInt();
  common::Result<std::string> DecodeString();
  common::Result<Value::List> DecodeList();
  common::Result<Value::Dict> DecodeDict();

 private:
  bool atEnd() const { return Pos < 0 || Pos >= static_cast<int64_t>(Data.size()); }
  uint8_t peek() const { return Data[static_cast<size_t>(Pos)]; }

  int depth_ = 0;  // containers open on the current decode path
  int64_t values_ = 0;  // decoded so far
};

BencodeDecoder NewDecoder(std::span<const uint8_t> data);

// Decodes the value that starts at byte 0; bytes after it are ignored.
common::Result<Value> Decode(std::span<const uint8_t> data, int64_t maxValues = kMaxValues);

// Decimal text to int64: an optional single sign, then one or more digits.
common::Result<int64_t> ParseInt64(std::string_view text);

}  // namespace bencode
