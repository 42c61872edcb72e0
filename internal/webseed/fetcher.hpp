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
  Done,              // every byte of the range went to the sink
  NotFound,          // 404
  Unavailable,       // 503; RetryAfter holds the wait the server asked for
  HttpStatus,        // any other status that does not carry the range
  RangeIgnored,      // 200 with the whole file instead of the range
  ShortBody,         // the body ended, or the server closed, before the range did
  LongBody,          // more bytes than the range
  OtherRange,        // a 206 whose Content-Range is not the range asked
  Refused,           // the connection was refused
  TimedOut,          // the request's deadline passed
  TooManyRedirects,  // more than kMaxRedirects
  BadRedirect,       // a redirect to another scheme (file://, ftp://...), which is never followed
  TlsFailure,        // the TLS handshake failed
  Untrusted,         // the server's certificate failed verification: asking again cannot mend it
  NetworkError,      // any other transport failure: a name not resolved, a reset
  Cancelled,         // Cancel() ended it, or the sink refused a byte
};

// A short lower-case text for a log line: "not found", "ignores Range", ...
std::string_view Describe(FetchOutcome outcome);

inline constexpr long kMaxRedirects = 10;

struct FetchResult {
  FetchOutcome Outcome = FetchOutcome::Done;
  long Status = 0;                             // the last HTTP status, 0 without one
  std::optional<std::chrono::seconds> RetryAfter;  // a 503's Retry-After, when it has one
  int64_t Received = 0;                        // bytes the sink took
  std::string Detail;                          // libcurl's text for a transport failure

  bool Ok() const { return Outcome == FetchOutcome::Done; }
};

// What a sink does with the bytes it is handed.
enum class SinkAnswer {
  Took,    // every byte
  Pause,   // none of them: they come again after Fetcher::Resume
  Refuse,  // none: the fetch ends, Cancelled
};

// One range of one file: Length bytes from Offset.
struct FetchRequest {
  std::string Url;
  int64_t Offset = 0;
  int64_t Length = 0;
  // Gets the range's bytes in order as they arrive, on the loop, from inside
  // libcurl: it must not call the Fetcher. Nothing is buffered for it, so a
  // range of any length costs no memory of its own.
  std::function<SinkAnswer(std::span<const uint8_t>)> Sink;
  std::chrono::milliseconds Deadline{30'000};  // for the whole transfer, connect included; a pause counts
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
  // Ends a running fetch: its sink gets no byte after this returns, and its
  // callback gets Cancelled. False when it has already ended.
  bool Cancel(Id id);
  // A fetch whose sink answered Pause gets its bytes again, from a later
  // turn of the loop (never inside this call). Nothing for any other.
  void Resume(Id id);
  // Fetches started and not yet reported.
  size_t Running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace webseed
