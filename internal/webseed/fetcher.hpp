#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

namespace webseed {

// Why a fetch ended.
enum class FetchOutcome {
  Done,              // every byte of the range is in the buffer
  NotFound,          // 404
  Unavailable,       // 503; RetryAfter holds the wait the server asked for
  HttpStatus,        // any other status that does not carry the range
  RangeIgnored,      // 200 with the whole file instead of the range
  ShortBody,         // the body ended, or the server closed, before the range did
  LongBody,          // more bytes than the range
  Refused,           // the connection was refused
  TimedOut,          // the request's deadline passed
  TooManyRedirects,  // more than kMaxRedirects
  TlsFailure,        // the handshake or the certificate's verification failed
  NetworkError,      // any other transport failure: a name not resolved, a reset
  Cancelled,         // Cancel() ended it
};

// A short lower-case text for a log line: "not found", "ignores Range", ...
std::string_view Describe(FetchOutcome outcome);

inline constexpr long kMaxRedirects = 10;

struct FetchResult {
  FetchOutcome Outcome = FetchOutcome::Done;
  long Status = 0;                             // the last HTTP status, 0 without one
  std::optional<std::chrono::seconds> RetryAfter;  // a 503's Retry-After, when it has one
  int64_t Received = 0;                        // bytes written into the buffer
  std::string Detail;                          // libcurl's text for a transport failure

  bool Ok() const { return Outcome == FetchOutcome::Done; }
};

// One range of one file: Into.size() bytes from Offset.
struct FetchRequest {
  std::string Url;
  int64_t Offset = 0;
  std::span<uint8_t> Into;  // must outlive the fetch or its Cancel
  std::chrono::milliseconds Deadline{30'000};  // for the whole transfer, connect included
};

// HTTP range fetches through libcurl's multi interface, driven by the loop
// it is made on: its sockets and its timer wait there, so it has no thread
// and no lock. Every call is made on that loop's thread.
class Fetcher {
 public:
  using Id = uint64_t;
  using Done = std::function<void(FetchResult)>;

  explicit Fetcher(asio::io_context& loop);
  // Ends every transfer still running; their callbacks never run.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Starts one fetch; done runs once on the loop, never inside this call.
  Id Fetch(FetchRequest request, Done done);
  // Ends a running fetch: no byte is written into its buffer after this
  // returns, and its callback gets Cancelled. False when it has already ended.
  bool Cancel(Id id);
  // Fetches started and not yet reported.
  size_t Running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace webseed
