#include "internal/tracker/announce.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <fmt/format.h>

#include "internal/common/console.hpp"

namespace tracker {

using common::Error;
using common::Errorf;
using common::Result;

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::string_view asText(const common::Bytes20& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Form decoding of one query key or value: "+" is a space, %XX a byte.
std::string formUnescape(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  int outLen = 0;
  CurlString decoded(curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &outLen));
  if (!decoded) return plus;
  return std::string(decoded.get(), static_cast<size_t>(outLen));
}

// The query an address already carries, key by key in byte order, each key's
// values in the order given.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    params[formUnescape(key)].push_back(formUnescape(value));
  }
  return params;
}

// The body of a response, collected up to a cap; the status is checked as
// soon as the first body bytes arrive so an unwanted body is not read.
struct BodySink {
  CURL* handle;
  size_t cap;
  std::string body;
  bool rejectedStatus = false;
  bool tooLarge = false;

  static size_t write(char* data, size_t, size_t n, void* user) {
    auto* self = static_cast<BodySink*>(user);
    long code = 0;
    curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      self->rejectedStatus = true;
      return 0;  // ends the transfer
    }
    if (n > self->cap - self->body.size()) {
      self->tooLarge = true;
      return 0;
    }
    self->body.append(data, n);
    return n;
  }
};

struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One transfer that a requested stop ends at once: curl's own loop, with
// its wait woken by the stop. Sets `stopped` when that is how it ended.
CURLcode performStoppable(CURL* h, const std::stop_token& stop, bool& stopped) {
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  {
    // Destroyed before the handle leaves the multi: no wake-up after that.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        const CURLMsg* msg = curl_multi_info_read(m, &left);
        rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, h);
  return rc;
}

}  // namespace

std::string formEscape(std::string_view raw) {
  globalInit();
  CurlString escaped(curl_easy_escape(nullptr, raw.data(), static_cast<int>(raw.size())));
  if (!escaped) return {};  // out of memory
  // curl keeps letters, digits and "-_.~" and writes upper-case hex. A space
  // stays %20 rather than "+": trackers such as opentracker read "+" as a
  // plus sign, and an info hash holding 0x20 would name another torrent.
  return std::string(escaped.get());
}

Result<std::string> TrackerClient::buildTrackerURL(const std::string& announceURL,
                                                   const TrackerRequest& request) {
  globalInit();
  std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return Errorf("invalid announce URL: out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, announceURL.c_str(), 0); rc != CURLUE_OK) {
    return Errorf("invalid announce URL: {}", curl_url_strerror(rc));
  }

  std::map<std::string, std::vector<std::string>> params;
  char* rawQuery = nullptr;
  if (curl_url_get(url.get(), CURLUPART_QUERY, &rawQuery, 0) == CURLUE_OK && rawQuery != nullptr) {
    CurlString owned(rawQuery);
    params = parseQuery(rawQuery);
  }
  auto set = [&](const std::string& key, std::string value) { params[key] = {std::move(value)}; };
  set("info_hash", std::string(asText(request.InfoHash)));
  if (request.PeerID) set("peer_id", std::string(asText(*request.PeerID)));
  set("port", fmt::format("{}", request.Port));
  set("uploaded", fmt::format("{}", request.Uploaded));
  set("downloaded", fmt::format("{}", request.Downloaded));
  set("left", fmt::format("{}", request.Left));
  if (request.Compact) set("compact", "1");
  if (!request.Event.empty()) set("event", request.Event);
  if (request.NumWant > 0) set("numwant", fmt::format("{}", request.NumWant));
  if (!request.TrackerID.empty()) set("trackerid", request.TrackerID);

  std::string query;
  for (const auto& [key, values] : params) {
    const std::string escapedKey = formEscape(key);
    for (const auto& value : values) {
      if (!query.empty()) query.push_back('&');
      query += escapedKey;
      query.push_back('=');
      query += formEscape(value);
    }
  }
  // curl would rewrite the escapes in lower case, so the query is appended to
  // the address curl gives without it.
  std::string fragment;
  char* rawFragment = nullptr;
  if (curl_url_get(url.get(), CURLUPART_FRAGMENT, &rawFragment, 0) == CURLUE_OK && rawFragment != nullptr) {
    CurlString owned(rawFragment);
    fragment = rawFragment;
  }
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* base = nullptr;
  if (CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &base, 0); rc != CURLUE_OK) {
    return Errorf("invalid announce URL: {}", curl_url_strerror(rc));
  }
  CurlString owned(base);
  std::string full = fmt::format("{}?{}", base, query);
  if (!fragment.empty()) full += "#" + fragment;
  return full;
}

namespace {

// The address's scheme in lower case, or nothing when curl cannot parse the
// address (the HTTP path then reports why, as it always has).
std::optional<std::string> schemeOf(const std::string& announceURL) {
  globalInit();
  std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, announceURL.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  std::string scheme(raw);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

Result<TrackerResponse> TrackerClient::Announce(const std::string& announceURL,
                                                TrackerRequest& request) const {
  return Announce(announceURL, request, AnnounceLimits{});
}

Result<TrackerResponse> TrackerClient::Announce(const std::string& announceURL, TrackerRequest& request,
                                                const AnnounceLimits& limits) const {
  if (!request.PeerID) request.PeerID = peerID_;
  if (request.Port == 0) request.Port = port_;
  if (request.NumWant == 0) request.NumWant = 50;

  const auto scheme = schemeOf(announceURL);
  if (!scheme || *scheme == "http" || *scheme == "https") return announceHTTP(announceURL, request, limits);
  if (*scheme == "udp") {
    // The peer id's random tail is already ours alone and lasts as long as
    // the client, which is what the tracker wants of the key.
    const uint8_t* tail = request.PeerID->data() + 16;
    const uint32_t key = (uint32_t{tail[0]} << 24) | (uint32_t{tail[1]} << 16) | (uint32_t{tail[2]} << 8) | tail[3];
    return AnnounceUDP(announceURL, request, key, udp_, limits.Stop, limits.Deadline);
  }
  return Errorf("unsupported tracker scheme: {}", common::EscapeBytes(*scheme));
}

Result<TrackerResponse> TrackerClient::announceHTTP(const std::string& announceURL, const TrackerRequest& request,
                                                    const AnnounceLimits& limits) const {
  auto address = buildTrackerURL(announceURL, request);
  if (!address) return Error::Text("failed to build tracker URL", address.error());

  globalInit();
  std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) return Errorf("tracker request failed: out of memory");
  CURL* h = handle.get();
  BodySink sink{h, httpClient_.MaxBodyBytes, {}};
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, address->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Only http and https, also across redirects: a tracker cannot make the
  // client read a file or speak another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, httpClient_.MaxRedirects);
  // Some trackers compress their answer. curl hands the sink decoded bytes,
  // so the body cap bounds what a small compressed body may grow into.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  auto timeout = httpClient_.Timeout;
  if (limits.Deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.Deadline - std::chrono::steady_clock::now());
    // curl reads 0 as no limit at all.
    timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (httpClient_.ConnectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(httpClient_.ConnectTimeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe with threads
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  bool stopped = false;
  const CURLcode rc = limits.Stop.stop_possible() ? performStoppable(h, limits.Stop, stopped) : curl_easy_perform(h);
  if (stopped) return Error("tracker request cancelled", common::ErrorKind::Closed);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sink.rejectedStatus) return Errorf("tracker returned status {}", status);
  if (sink.tooLarge) {
    return Errorf("failed to read tracker response: response body exceeds {} bytes",
                  httpClient_.MaxBodyBytes);
  }
  if (rc != CURLE_OK) {
    const std::string cause = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc);
    // The final response's headers arrived: what failed was reading its body.
    if (status == 200) return Errorf("failed to read tracker response: {}", cause);
    if (status != 0 && (status < 300 || status > 399)) return Errorf("tracker returned status {}", status);
    return Errorf("tracker request failed: {}", cause);
  }
  if (status != 200) return Errorf("tracker returned status {}", status);

  // A body at its cap could otherwise decode into some 300 MB of values; a
  // million is room for 300000 peers in the dictionary form.
  constexpr int64_t kMaxResponseValues = int64_t{1} << 20;
  auto decoded = bencode::Decode(
      {reinterpret_cast<const uint8_t*>(sink.body.data()), sink.body.size()}, kMaxResponseValues);
  if (!decoded) return Error::Text("failed to decode tracker response", decoded.error());
  const auto* dict = decoded->TryDict();
  if (dict == nullptr) return Errorf("tracker response is not a dictionary");
  return parseTrackerResponse(*dict);
}

}  // namespace tracker
