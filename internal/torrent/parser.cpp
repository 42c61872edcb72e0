#include "internal/torrent/parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace torrent {

using bencode::Value;
using common::Error;
using common::Errorf;
using common::Result;

namespace {

// The whole file, or the system's error naming the file.
Result<std::vector<uint8_t>> readFile(const std::string& filename) {
  auto sysError = [&](std::string_view op) {
    const int err = errno;
    return Error(fmt::format("{} {}: {}", op, filename, Error::FromErrno(err).Message()),
                 common::ErrorKind::System, err);
  };
  // Non-blocking: a FIFO would otherwise wait in open for a writer, and a
  // device may never end; only a regular file is read.
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysError("open");
  std::vector<uint8_t> data;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto err = sysError("stat");
    ::close(fd);
    return err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const bool dir = S_ISDIR(st.st_mode);
    return Error(fmt::format("{} is not a regular file", filename),
                 dir ? common::ErrorKind::System : common::ErrorKind::Generic, dir ? EISDIR : 0);
  }
  // Refused unread: a metainfo file holds a piece hash per piece, and even
  // a few million pieces fit many times over.
  const auto tooLarge = [&](int64_t size) {
    return Error(fmt::format("{} is {} bytes, more than a metainfo file can be", filename, size));
  };
  if (st.st_size > kMaxMetainfoBytes) {
    ::close(fd);
    return tooLarge(st.st_size);
  }
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = sysError("read");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
    // It grew while being read.
    if (static_cast<int64_t>(data.size()) > kMaxMetainfoBytes) {
      struct stat now {};
      const int64_t size = ::fstat(fd, &now) == 0 ? now.st_size : static_cast<int64_t>(data.size());
      ::close(fd);
      return tooLarge(std::max<int64_t>(size, static_cast<int64_t>(data.size())));
    }
  }
  ::close(fd);
  return data;
}

// Web seeds are fetched over HTTP alone: other schemes are dropped here.
bool isHttpAddress(std::string_view url) {
  const auto hasScheme = [&](std::string_view scheme) {
    return url.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  return hasScheme("http://") || hasScheme("https://");
}

// "url-list" is a string or a list of strings; anything else is ignored as
// other optional keys of a wrong type are.
std::vector<std::string> webSeedsFrom(const Value* value) {
  std::vector<std::string> seeds;
  const auto keep = [&](const Value& v) {
    const std::string* s = v.TryString();
    if (s == nullptr || !isHttpAddress(*s)) return;
    if (std::find(seeds.begin(), seeds.end(), *s) == seeds.end()) seeds.push_back(*s);
  };
  if (value == nullptr) return seeds;
  if (const Value::List* list = value->TryList()) {
    for (const Value& v : *list) keep(v);
  } else {
    keep(*value);
  }
  return seeds;
}

}  // namespace

Result<Torrent> Open(const std::string& filename, ValidateOptions options) {
  auto data = readFile(filename);
  if (!data) return Error::Wrap("failed to read torrent file", data.error());
  return ParseTorrent(*data, options);
}

Result<Torrent> ParseTorrent(std::span<const uint8_t> data, ValidateOptions options) {
  auto decoded = bencode::Decode(data);
  if (!decoded) return Error::Wrap("failed to decode bencode", decoded.error());
  const Value::Dict* top = decoded->TryDict();
  if (top == nullptr) return Errorf("torrent file is not a dictionary");

  auto raw = extractRawInfoDict(data);
  if (!raw) return Error::Wrap("failed to extract info dictionary", raw.error());

  auto torrent = parseTorrentFromMap(*top);
  if (!torrent) return Error::Wrap("failed to parse torrent structure", torrent.error());

  if (auto st = torrent->GenerateInfoHash(*raw); !st) return std::move(st).error();
  if (auto st = torrent->Validate(options); !st) return Error::Wrap("torrent validation failed", st.error());
  return torrent;
}

Result<std::span<const uint8_t>> extractRawInfoDict(std::span<const uint8_t> data) {
  if (data.empty() || data[0] != 'd') return Errorf("torrent file must start with dictionary");
  bencode::BencodeDecoder d = bencode::NewDecoder(data);
  d.Pos = 1;
  const auto size = static_cast<int64_t>(data.size());
  while (d.Pos < size && data[static_cast<size_t>(d.Pos)] != 'e') {
    auto key = d.DecodeString();
    if (!key) return Error::Wrap("error decoding key", key.error());
    if (*key == "info") {
      const int64_t start = d.Pos;
      auto value = d.Decode();
      if (!value) return Error::Wrap("error decoding info value", value.error());
      return data.subspan(static_cast<size_t>(start), static_cast<size_t>(d.Pos - start));
    }
    auto skipped = d.Decode();
    if (!skipped) return Error::Wrap("error skipping value", skipped.error());
  }
  return Errorf("info dictionary not found");
}

Result<Torrent> parseTorrentFromMap(const Value::Dict& dict) {
  Torrent t;
  if (const auto* s = bencode::FindString(dict, "announce")) t.Announce = *s;
  if (const auto* tiers = bencode::FindList(dict, "announce-list")) {
    for (const Value& tierValue : *tiers) {
      const Value::List* tier = tierValue.TryList();
      if (tier == nullptr) continue;
      std::vector<std::string> urls;
      for (const Value& url : *tier) {
        if (const auto* s = url.TryString()) urls.push_back(*s);
      }
      if (!urls.empty()) t.AnnounceList.push_back(std::move(urls));
    }
  }
  if (const auto* s = bencode::FindString(dict, "comment")) t.Comment = *s;
  if (const auto* s = bencode::FindString(dict, "created by")) t.CreatedBy = *s;
  if (const auto* i = bencode::FindInt(dict, "creation date")) t.CreationDate = *i;
  t.WebSeeds = webSeedsFrom(bencode::Find(dict, "url-list"));

  const Value* infoValue = bencode::Find(dict, "info");
  if (infoValue == nullptr) return Errorf("missing info dictionary");
  const Value::Dict* infoDict = infoValue->TryDict();
  if (infoDict == nullptr) return Errorf("info is not a dictionary");
  auto info = parseInfoFromMap(*infoDict);
  if (!info) return Error::Wrap("failed to parse info dictionary", info.error());
  t.Info = std::make_shared<const Info>(std::move(*info));
  return t;
}

Result<Info> parseInfoFromMap(const Value::Dict& dict) {
  Info info;
  const auto* name = bencode::FindString(dict, "name");
  if (name == nullptr) return Errorf("missing or invalid name field");
  info.Name = *name;
  const auto* pieceLength = bencode::FindInt(dict, "piece length");
  if (pieceLength == nullptr) return Errorf("missing or invalid piece length field");
  info.PieceLength = *pieceLength;
  const auto* pieces = bencode::FindString(dict, "pieces");
  if (pieces == nullptr) {
    // A torrent made for BitTorrent v2 alone hashes its files in merkle
    // trees instead: valid, but not one this client can verify.
    const auto* version = bencode::FindInt(dict, "meta version");
    if (version != nullptr && *version >= 2) {
      return Errorf("a BitTorrent v2-only torrent (meta version {}, no v1 pieces field) is not supported", *version);
    }
    return Errorf("missing or invalid pieces field");
  }
  if (pieces->size() % 20 != 0) return Errorf("invalid pieces length: must be multiple of 20");
  info.Pieces.resize(pieces->size() / 20);
  for (size_t i = 0; i < info.Pieces.size(); ++i) {
    std::memcpy(info.Pieces[i].data(), pieces->data() + 20 * i, 20);
  }

  if (const auto* length = bencode::FindInt(dict, "length")) {
    info.Length = *length;
    if (const auto* md5 = bencode::FindString(dict, "md5sum")) info.MD5Sum = *md5;
    return info;
  }
  const auto* files = bencode::FindList(dict, "files");
  if (files == nullptr) return Errorf("torrent must have either 'length' or 'files' field");
  info.Files.reserve(files->size());
  for (const Value& entry : *files) {
    const Value::Dict* fileDict = entry.TryDict();
    if (fileDict == nullptr) return Errorf("invalid file entry");
    auto file = parseFileFromMap(*fileDict);
    if (!file) return Error::Wrap("failed to parse file", file.error());
    info.Files.push_back(std::move(*file));
  }
  return info;
}

Result<File> parseFileFromMap(const Value::Dict& dict) {
  File file;
  const auto* length = bencode::FindInt(dict, "length");
  if (length == nullptr) return Errorf("missing or invalid file length");
  file.Length = *length;
  const auto* path = bencode::FindList(dict, "path");
  if (path == nullptr) return Errorf("missing or invalid file path");
  file.Path.reserve(path->size());
  for (const Value& part : *path) {
    const auto* s = part.TryString();
    if (s == nullptr) return Errorf("invalid path component");
    file.Path.push_back(*s);
  }
  if (const auto* md5 = bencode::FindString(dict, "md5sum")) file.MD5Sum = *md5;
  if (const auto* attr = bencode::FindString(dict, "attr")) file.Pad = attr->find('p') != std::string::npos;
  if (auto st = file.ValidatePath(); !st) return Error::Wrap("invalid file path", st.error());
  return file;
}

}  // namespace torrent
