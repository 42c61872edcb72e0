#include "internal/webseed/fetcher.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

namespace webseed {

std::string_view Describe(FetchOutcome outcome) {
  switch (outcome) {
    case FetchOutcome::Done: return "done";
    case FetchOutcome::NotFound: return "not found (404)";
    case FetchOutcome::Unavailable: return "unavailable (503)";
    case FetchOutcome::HttpStatus: return "unexpected HTTP status";
    case FetchOutcome::RangeIgnored: return "ignores Range";
    case FetchOutcome::ShortBody: return "closed mid-range";
    case FetchOutcome::LongBody: return "sent more than the range";
    case FetchOutcome::OtherRange: return "answered another range";
    case FetchOutcome::Refused: return "connection refused";
    case FetchOutcome::TimedOut: return "timed out";
    case FetchOutcome::TooManyRedirects: return "too many redirects";
    case FetchOutcome::BadRedirect: return "redirected to a scheme other than http or https";
    case FetchOutcome::TlsFailure: return "TLS failure";
    case FetchOutcome::Untrusted: return "certificate not trusted";
    case FetchOutcome::NetworkError: return "network error";
    case FetchOutcome::Cancelled: return "cancelled";
  }
  return "unknown";
}

namespace {

constexpr long kReceiveBuffer = 256 * 1024;  // fewer, larger hand-overs to the sink

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a response that is not the range's bytes means.
FetchOutcome statusOutcome(long status) {
  switch (status) {
    case 404: return FetchOutcome::NotFound;
    case 503: return FetchOutcome::Unavailable;
    case 200: return FetchOutcome::RangeIgnored;
    default: return FetchOutcome::HttpStatus;
  }
}

// Whether a 206's Content-Range names bytes other than those asked. A 206
// without one is taken at its word: the length check still holds it.
bool answersOtherRange(CURL* easy, const FetchRequest& q) {
  curl_header* h = nullptr;
  if (curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr) return false;
  long long from = -1, to = -1;
  if (std::sscanf(h->value, "bytes %lld-%lld", &from, &to) != 2) return true;
  return from != q.Offset || to != q.Offset + q.Length - 1;
}

bool isTlsError(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Transfer {
  Fetcher::Id id = 0;
  CURL* easy = nullptr;
  FetchRequest request;
  Fetcher::Done done;
  int64_t received = 0;
  bool bodyChecked = false;
  bool paused = false;
  std::optional<FetchOutcome> stoppedFor;  // set when the write callback refused the body
  char errorText[CURL_ERROR_SIZE] = {};
};

// One socket libcurl waits on. The descriptor only watches: libcurl owns
// the socket and closes it, after releasing it here.
struct Watch {
  Watch(asio::io_context& loop, curl_socket_t fd) : descriptor(loop) {
    asio::error_code ec;
    descriptor.assign(fd, ec);
    usable = !ec;
  }
  asio::posix::stream_descriptor descriptor;
  bool usable = false;
  bool released = false;
  int wanted = 0;  // CURL_POLL_IN and CURL_POLL_OUT bits
  bool readWaiting = false;
  bool writeWaiting = false;
};

struct Fetcher::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& l) : loop(l), timer(l) {
    globalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocketCb);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimerCb);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  void shutdown() {
    for (auto& [id, t] : transfers) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
    }
    transfers.clear();
    // Closes the cached connections, through the callbacks below.
    curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, w] : watches) releaseWatch(*w);
    watches.clear();
    timer.cancel();
  }

  // ---- libcurl's callbacks; none of them calls back into libcurl.

  static int onSocketCb(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<Impl*>(self)->onSocket(fd, what);
    return 0;
  }

  static int onTimerCb(CURLM*, long ms, void* self) {
    static_cast<Impl*>(self)->onTimer(ms);
    return 0;
  }

  static curl_socket_t openSocketCb(void* self, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    // A number seen before belonged to a socket closed behind our back (the
    // resolver's): its watch is stale.
    if (fd != CURL_SOCKET_BAD) static_cast<Impl*>(self)->forget(fd);
    return fd;
  }

  static int closeSocketCb(void* self, curl_socket_t fd) {
    static_cast<Impl*>(self)->forget(fd);
    return ::close(fd);
  }

  static size_t onBodyCb(char* data, size_t, size_t n, void* transfer) {
    Transfer& t = *static_cast<Transfer*>(transfer);
    const int64_t length = t.request.Length;
    if (!t.bodyChecked) {
      t.bodyChecked = true;
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t whole = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &whole);
      // A 200 is the range itself when the range is the whole file.
      const bool wholeFileAsked = status == 200 && t.request.Offset == 0 && whole == length;
      if (status != 206 && !wholeFileAsked) {
        t.stoppedFor = statusOutcome(status);
        return 0;
      }
      // Other bytes than asked would only fail the piece's hash, and blame
      // the seed for corrupt data.
      if (status == 206 && answersOtherRange(t.easy, t.request)) {
        t.stoppedFor = FetchOutcome::OtherRange;
        return 0;
      }
    }
    if (static_cast<int64_t>(n) > length - t.received) {
      t.stoppedFor = FetchOutcome::LongBody;
      return 0;
    }
    switch (t.request.Sink(std::span(reinterpret_cast<const uint8_t*>(data), n))) {
      case SinkAnswer::Took:
        t.received += static_cast<int64_t>(n);
        return n;
      case SinkAnswer::Pause:
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      case SinkAnswer::Refuse:
        break;
    }
    t.stoppedFor = FetchOutcome::Cancelled;
    return 0;
  }

  void onSocket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget(fd);
      return;
    }
    auto& w = watches[fd];
    if (!w) w = std::make_shared<Watch>(loop, fd);
    w->wanted = what;
    arm(w);
  }

  void onTimer(long ms) {
    if (ms < 0) {
      timer.cancel();
      return;
    }
    // Even a zero wait goes through the loop: libcurl must not be called
    // from inside its own callback.
    timer.expires_after(std::chrono::milliseconds(ms));
    timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void forget(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    releaseWatch(*it->second);
    watches.erase(it);
  }

  static void releaseWatch(Watch& w) {
    w.released = true;
    if (w.usable) w.descriptor.release();  // cancels its waits, leaves the socket open
  }

  // ---- the loop's side.

  // Waits for each direction libcurl wants. asio's epoll is edge-triggered,
  // and libcurl may leave bytes unread in the socket: a socket ready now is
  // served at once instead of waiting for an edge that may never come.
  void arm(const std::shared_ptr<Watch>& w) {
    if (!w->usable) return;  // asio refused it; the transfer's deadline ends it
    for (const int dir : {CURL_POLL_IN, CURL_POLL_OUT}) {
      bool& waiting = dir == CURL_POLL_IN ? w->readWaiting : w->writeWaiting;
      if ((w->wanted & dir) == 0 || waiting) continue;
      waiting = true;
      auto ready = [weak = weak_from_this(), w, dir](const asio::error_code& ec) {
        (dir == CURL_POLL_IN ? w->readWaiting : w->writeWaiting) = false;
        if (ec || w->released) return;
        auto self = weak.lock();
        if (!self || (w->wanted & dir) == 0) return;
        self->act(w->descriptor.native_handle(), dir == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        if (!w->released) self->arm(w);
      };
      pollfd p{w->descriptor.native_handle(), static_cast<short>(dir == CURL_POLL_IN ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, 0) > 0) {
        asio::post(loop, [ready = std::move(ready)] { ready({}); });
      } else {
        w->descriptor.async_wait(dir == CURL_POLL_IN ? asio::posix::descriptor_base::wait_read
                                                     : asio::posix::descriptor_base::wait_write,
                                 std::move(ready));
      }
    }
  }

  void act(curl_socket_t fd, int events) {
    if (multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    while (true) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi, &left);
      if (msg == nullptr) break;
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto id = static_cast<Fetcher::Id>(reinterpret_cast<uintptr_t>(priv));
      finish(id, msg->data.result);
    }
  }

  FetchResult judge(const Transfer& t, CURLcode code) const {
    FetchResult r;
    r.Received = t.received;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.Status);
    const int64_t length = t.request.Length;
    if (t.stoppedFor) {
      r.Outcome = *t.stoppedFor;
    } else if (code == CURLE_OK) {
      if (r.Status == 206 || (t.bodyChecked && r.Status == 200)) {
        r.Outcome = t.received == length ? FetchOutcome::Done : FetchOutcome::ShortBody;
      } else {
        r.Outcome = statusOutcome(r.Status);
      }
    } else if (code == CURLE_PARTIAL_FILE || (code == CURLE_RECV_ERROR && t.bodyChecked)) {
      r.Outcome = FetchOutcome::ShortBody;
    } else if (code == CURLE_COULDNT_CONNECT) {
      long err = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &err);
      r.Outcome = err == ECONNREFUSED ? FetchOutcome::Refused : FetchOutcome::NetworkError;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      r.Outcome = FetchOutcome::TimedOut;
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      r.Outcome = FetchOutcome::TooManyRedirects;
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      // The seeds' own addresses are http or https, so only a redirect gets here.
      r.Outcome = FetchOutcome::BadRedirect;
    } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
      r.Outcome = FetchOutcome::Untrusted;
    } else if (isTlsError(code)) {
      r.Outcome = FetchOutcome::TlsFailure;
    } else {
      r.Outcome = FetchOutcome::NetworkError;
    }
    if (code != CURLE_OK && !t.stoppedFor) r.Detail = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(code);
    if (r.Outcome == FetchOutcome::Unavailable) {
      curl_off_t wait = 0;
      if (curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK && wait > 0) {
        r.RetryAfter = std::chrono::seconds(wait);
      }
    }
    return r;
  }

  void finish(Fetcher::Id id, CURLcode code) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    report(std::move(t->done), judge(*t, code));
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
  }

  // Reports run from the loop's queue, never inside a call of ours, so a
  // callback may start, cancel or destroy freely.
  void report(Fetcher::Done done, FetchResult result) {
    asio::post(loop, [weak = weak_from_this(), done = std::move(done), result = std::move(result)]() mutable {
      if (weak.lock()) done(std::move(result));
    });
  }

  Fetcher::Id start(FetchRequest request, Fetcher::Done done) {
    const Fetcher::Id id = nextId++;
    if (request.Length <= 0) {
      report(std::move(done), FetchResult{});
      return id;
    }
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->request = std::move(request);
    t->done = std::move(done);
    CURL* h = t->easy = curl_easy_init();
    const auto& q = t->request;
    const std::string range =
        fmt::format("{}-{}", q.Offset, q.Offset + q.Length - 1);
    curl_easy_setopt(h, CURLOPT_URL, q.Url.c_str());
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());  // copied by libcurl
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<uintptr_t>(id)));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBodyCb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, q.Deadline.count())));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocketCb);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocketCb);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    if (CURLMcode rc = curl_multi_add_handle(multi, h); rc != CURLM_OK) {
      FetchResult r;
      r.Outcome = FetchOutcome::NetworkError;
      r.Detail = curl_multi_strerror(rc);
      report(std::move(t->done), std::move(r));
      curl_easy_cleanup(h);
      return id;
    }
    transfers.emplace(id, std::move(t));
    return id;
  }

  bool cancel(Fetcher::Id id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return false;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    FetchResult r;
    r.Outcome = FetchOutcome::Cancelled;
    r.Received = t->received;
    curl_easy_cleanup(t->easy);
    report(std::move(t->done), std::move(r));
    return true;
  }

  void resume(Fetcher::Id id) {
    // Unpausing may hand the kept bytes to the sink at once: from the loop's
    // queue, the sink never runs inside its owner's call.
    asio::post(loop, [weak = weak_from_this(), id] {
      auto self = weak.lock();
      if (!self || self->multi == nullptr) return;
      auto it = self->transfers.find(id);
      if (it == self->transfers.end() || !it->second->paused) return;
      it->second->paused = false;
      curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    });
  }

  asio::io_context& loop;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<Fetcher::Id, std::unique_ptr<Transfer>> transfers;
  Fetcher::Id nextId = 1;
};

Fetcher::Fetcher(asio::io_context& loop) : impl_(std::make_shared<Impl>(loop)) {}

Fetcher::~Fetcher() { impl_->shutdown(); }

Fetcher::Id Fetcher::Fetch(FetchRequest request, Done done) { return impl_->start(std::move(request), std::move(done)); }

bool Fetcher::Cancel(Id id) { return impl_->cancel(id); }

void Fetcher::Resume(Id id) { impl_->resume(id); }

size_t Fetcher::Running() const { return impl_->transfers.size(); }

}  // namespace webseed
