// The shared HTTP client: one thread drives a curl multi handle; each transfer
// hands its events (head, body chunks, end) to the waiting coroutine through a
// channel of the shared runtime.
//
// Threads: the engine thread owns every CURL handle and is the only one that
// calls curl on them. Other threads reach it through post(), which queues a
// command and wakes the multi poll. A Transfer is shared by the engine (while
// its handle is in the multi) and by the caller's Response.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "qel/base/env.hpp"
#include "qel/base/http.hpp"
#include "qel/base/rt_channel.hpp"
#include "qel/base/text.hpp"

namespace qel::http {

const std::string* find_header(const Headers& headers, std::string_view name) noexcept {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      same = lower(h.name[i]) == lower(name[i]);
    }
    if (same) return &h.value;
  }
  return nullptr;
}

bool http2_supported() noexcept {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v && (v->features & CURL_VERSION_HTTP2);
}

namespace {

// A parsed URL handle of curl's URL API, freed on every path.
struct Url {
  CURLU* h = curl_url();
  ~Url() {
    if (h) curl_url_cleanup(h);
  }
  std::optional<std::string> part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

std::optional<std::string> origin_of(const std::string& url) {
  Url u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.part(CURLUPART_SCHEME);
  auto host = u.part(CURLUPART_HOST);
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return text::to_ascii_lower(*scheme) + "://" + text::to_ascii_lower(*host) + (port ? ":" + *port : std::string());
}

namespace {

constexpr const char* kMark = "[REDACTED]";

// Reads the text as the transfers read it (the flags curl's own CURLOPT_URL
// uses), so that the userinfo is found where curl finds it.
bool read_as_transfer(Url& u, const std::string& text) {
  return u.h && text.find('\0') == std::string::npos &&
         curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

bool holds_at_sign(const Url& u, CURLUPart what) {
  auto s = u.part(what);
  return s && s->find('@') != std::string::npos;
}

// An "@" after what curl reads as the authority may end a userinfo that a
// "/", "?" or "#" in the password cut short: curl reads
// "http://user:4711/pw@h" as host "user", port 4711 and path "/pw@h".
bool userinfo_may_be_cut(const Url& u) {
  return holds_at_sign(u, CURLUPART_PATH) || holds_at_sign(u, CURLUPART_QUERY) || holds_at_sign(u, CURLUPART_FRAGMENT);
}

bool userinfo_may_be_cut(const std::string& url) {
  Url u;
  return read_as_transfer(u, url) && userinfo_may_be_cut(u);
}

// The URL read into `u` (from `text`) with its secret parts replaced by the
// mark, as curl writes it.
std::optional<std::string> without_secrets(Url& u, std::string_view text) {
  bool ok = true;
  auto replace = [&](CURLUPart what, const char* with) { ok = ok && curl_url_set(u.h, what, with, 0) == CURLUE_OK; };
  // The whole userinfo goes, the user name too: a token is often given as
  // the user name, alone, with an empty password ("sk_...:") or with a
  // placeholder one ("ghp_...:x-oauth-basic").
  if (u.part(CURLUPART_USER) || u.part(CURLUPART_PASSWORD)) {
    replace(CURLUPART_PASSWORD, nullptr);
    replace(CURLUPART_USER, kMark);
  }
  if (u.part(CURLUPART_OPTIONS)) replace(CURLUPART_OPTIONS, nullptr);
  if (auto q = u.part(CURLUPART_QUERY); q && !q->empty()) replace(CURLUPART_QUERY, kMark);
  const bool fragment = u.part(CURLUPART_FRAGMENT).has_value();
  if (fragment) replace(CURLUPART_FRAGMENT, kMark);
  auto shown = ok ? u.part(CURLUPART_URL) : std::nullopt;
  // curl writes an empty path as "/": an endpoint given without one is shown so.
  if (shown && shown->ends_with('/') && !text.ends_with('/') && u.part(CURLUPART_PATH) == "/" && !fragment &&
      !u.part(CURLUPART_QUERY) && u.part(CURLUPART_HOST).value_or("") != "") {
    shown->pop_back();
  }
  return shown;
}

}  // namespace

std::string redact_url(std::string_view url) {
  if (url.empty()) return {};
  Url u;
  const std::string text(url);
  if (read_as_transfer(u, text)) {
    if (!userinfo_may_be_cut(u)) {
      if (auto shown = without_secrets(u, url)) return std::move(*shown);
    } else if (auto scheme = u.part(CURLUPART_SCHEME)) {
      // Everything up to the last "@" may be a userinfo, so none of it shows.
      // What follows an "@" of the path shows as the host and path it names
      // (curl's path, shown in any case); one of a query or fragment hides
      // all but the scheme, as those never show.
      const std::string rest = *scheme + "://" + text.substr(text.rfind('@') + 1);
      Url after;
      if (!holds_at_sign(u, CURLUPART_QUERY) && !holds_at_sign(u, CURLUPART_FRAGMENT) && read_as_transfer(after, rest) &&
          curl_url_set(after.h, CURLUPART_USER, kMark, 0) == CURLUE_OK) {
        if (auto shown = without_secrets(after, rest)) return std::move(*shown);
      }
      return *scheme + "://" + kMark;
    }
  }
  // Text curl cannot read: where a password would be is not known, so only
  // a scheme at its very start is shown.
  size_t n = 0;
  while (n < url.size() && ((url[n] >= 'a' && url[n] <= 'z') || (url[n] >= 'A' && url[n] <= 'Z') ||
                            (n > 0 && ((url[n] >= '0' && url[n] <= '9') || url[n] == '+' || url[n] == '-' ||
                                       url[n] == '.')))) {
    ++n;
  }
  if (n > 0 && url.substr(n).starts_with("://")) return text::to_ascii_lower(url.substr(0, n)) + "://" + kMark;
  return kMark;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  Url u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.part(CURLUPART_URL);
}

std::string decode_text(const Headers& headers, std::string body) {
  std::string charset;
  if (const std::string* ct = find_header(headers, "Content-Type")) {
    std::string lower = text::to_ascii_lower(*ct);
    // The charset parameter, not a "charset=" inside another parameter's value.
    for (size_t at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 1)) {
      size_t before = at;
      while (before > 0 && (lower[before - 1] == ' ' || lower[before - 1] == '\t')) --before;
      if (before > 0 && lower[before - 1] != ';') continue;
      size_t eq = lower.find_first_not_of(" \t", at + 7);
      if (eq == std::string::npos || lower[eq] != '=') continue;
      size_t v = lower.find_first_not_of(" \t", eq + 1);
      if (v == std::string::npos) break;
      if (lower[v] == '"') {
        size_t end = lower.find('"', v + 1);
        charset = lower.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
      } else {
        charset = lower.substr(v, lower.find_first_of("; \t", v) - v);
      }
      break;
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "iso8859-1" ||
      charset == "l1" || charset == "iso_8859-1" || charset == "windows-1252" || charset == "cp1252" ||
      charset == "us-ascii" || charset == "ascii") {
    // windows-1252 differs from ISO-8859-1 only in 0x80-0x9F, printable there.
    static const char32_t cp1252[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                        0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    const bool windows = charset == "windows-1252" || charset == "cp1252";
    const bool ascii = charset == "us-ascii" || charset == "ascii";
    std::string out;
    out.reserve(body.size() + body.size() / 8);
    for (unsigned char c : body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (ascii) {
        text::append_utf8(out, 0xFFFD);
      } else if (windows && c < 0xA0) {
        text::append_utf8(out, cp1252[c - 0x80]);
      } else {
        text::append_utf8(out, c);
      }
    }
    return out;
  }
  if (text::is_valid_utf8(body)) return body;
  return text::to_utf8_lossy(body);
}

namespace detail {

struct Done {
  std::optional<Error> error;
};
using Event = std::variant<Head, std::string, Done>;

class Engine;

struct Transfer {
  Request req;
  Engine* engine = nullptr;
  // The process that made the transfer. A forked child inherits a copy of the
  // parent's transfers but not their engine thread; their curl handles share
  // the parent's connections (a TLS close there would break the parent's
  // session), so the child never cleans them up.
  const pid_t owner = ::getpid();
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  rt::Channel<Event> events;  // engine -> caller

  // Engine-thread state.
  Headers headers;
  long hop_status = 0;  // status of the response whose head is arriving
  std::size_t head_bytes = 0;
  bool head_sent = false;
  std::uint64_t body_bytes = 0;
  std::optional<Error> abort_error;  // why a callback stopped the transfer
  bool in_multi = false;
  bool finished = false;

  // Shared between the engine and the reader (back-pressure).
  std::atomic<std::size_t> buffered{0};
  std::atomic<bool> paused{false};

  // Reader-side state: how the body ended, once seen.
  bool reader_done = false;
  std::optional<Error> reader_error;

  ~Transfer() {
    if (owner != ::getpid()) return;  // a forked child's copy: left alone (above)
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (mime) curl_mime_free(mime);
  }
};

namespace {

void send_head(Transfer& t) {
  if (t.head_sent) return;
  t.head_sent = true;
  Head h;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &h.status);
  char* url = nullptr;
  if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) h.effective_url = url;
  long ver = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &ver);
  switch (ver) {
    case CURL_HTTP_VERSION_1_0: h.http_version = 10; break;
    case CURL_HTTP_VERSION_1_1: h.http_version = 11; break;
    case CURL_HTTP_VERSION_2_0: h.http_version = 20; break;
#ifdef CURL_HTTP_VERSION_3
    case CURL_HTTP_VERSION_3: h.http_version = 30; break;
#endif
    default: h.http_version = 0;
  }
  h.headers = std::move(t.headers);
  t.events.try_send(std::move(h));
}

bool redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx or a redirect hop): its head replaces the last.
    t.headers.clear();
    t.head_bytes = 0;
    t.hop_status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      t.hop_status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    }
  }
  t.head_bytes += len;
  if (t.head_bytes > t.req.max_head_bytes) {
    t.abort_error = Error{ErrorCode::head_too_large, "response head from " + redact_url(t.req.url) + " exceeds " +
                                                         std::to_string(t.req.max_head_bytes) + " bytes"};
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.starts_with("HTTP/")) return len;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  if (!t.req.cross_origin_redirects && t.req.follow_redirects && redirect_status(t.hop_status) &&
      find_header(Headers{t.headers.back()}, "Location")) {
    // curl would follow this one with the request's own headers: look first.
    char* current = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
    const std::string from = current ? current : t.req.url;
    auto target = resolve_url(from, std::string(value));
    auto target_origin = target ? origin_of(*target) : std::nullopt;
    if (!target_origin || target_origin != origin_of(from)) {
      t.abort_error = Error{ErrorCode::redirect, t.req.method + " " + redact_url(t.req.url) + ": redirect (HTTP " +
                                                     std::to_string(t.hop_status) + ") to another origin " +
                                                     target_origin.value_or(redact_url(value)) + " not followed"};
      return 0;
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  send_head(t);
  // Pause when the reader lags: mark first, then look, so a reader that frees
  // room in between always sees the mark and resumes the transfer.
  if (t.buffered.load() >= t.req.buffer_bytes) {
    t.paused.store(true);
    if (t.buffered.load() >= t.req.buffer_bytes) return CURL_WRITEFUNC_PAUSE;
    t.paused.store(false);
  }
  if (t.req.max_body_bytes && t.body_bytes + len > t.req.max_body_bytes) {
    t.abort_error = Error{ErrorCode::body_too_large, "response body from " + redact_url(t.req.url) + " exceeds " +
                                                         std::to_string(t.req.max_body_bytes) + " bytes"};
    return 0;
  }
  t.body_bytes += len;
  t.buffered.fetch_add(len);
  t.events.try_send(std::string(data, len));
  return len;
}

// The setting behind the limit that ended a transfer with a time-out: the
// low-speed limit says so in its text; one that ended it before any
// connection was made is the connect limit. Null when neither (or unnamed).
const std::string* timeout_setting(const Transfer& t, const std::string& detail) {
  const std::string* setting = nullptr;
  curl_off_t connected = 0;
  if (t.req.idle_timeout.count() > 0 && detail.find("too slow") != std::string::npos) {
    setting = &t.req.idle_timeout_setting;
  } else if (curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0) {
    setting = &t.req.connect_timeout_setting;
  }
  return setting && !setting->empty() ? setting : nullptr;
}

Error error_for(Transfer& t, CURLcode rc) {
  if (t.abort_error) return *t.abort_error;
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  // curl's own text names the host and port it read; when those may be a
  // user name and password, only the text of the code shows.
  std::string msg = t.req.method + " " + redact_url(t.req.url) + ": " +
                    (userinfo_may_be_cut(t.req.url) ? std::string(curl_easy_strerror(rc)) : detail);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (const std::string* setting = timeout_setting(t, detail)) msg += " (" + *setting + ")";
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return {ErrorCode::connect, std::move(msg)};
    case CURLE_OPERATION_TIMEDOUT:
      return {ErrorCode::timeout, std::move(msg)};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return {ErrorCode::tls, std::move(msg)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return {ErrorCode::invalid_request, std::move(msg)};
    default:
      return {ErrorCode::transport, std::move(msg)};
  }
}

std::optional<Error> configure(Transfer& t) {
  t.easy = curl_easy_init();
  if (!t.easy) return Error{ErrorCode::transport, "cannot create an HTTP transfer"};
  const Request& r = t.req;
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
  if (r.idle_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, r.low_speed_bytes > 0 ? r.low_speed_bytes : 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.idle_timeout.count()));
  }
  if (r.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!r.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, r.ca_file.c_str());
  // No waiting for a connection still being set up to learn whether it can
  // multiplex: over HTTP/1.1 that is only known from its first reply, so a
  // second request would wait for the whole first one. A request that finds an
  // HTTP/2 connection ready still goes over it as a stream.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
  // Larger reads: fewer, bigger chunks for the reader to wake up for.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  long version = CURL_HTTP_VERSION_2TLS;
  if (r.version == Version::http1_1) version = CURL_HTTP_VERSION_1_1;
  if (r.version == Version::http2_prior) version = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, version);

  for (const auto& h : r.headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No automatic "Expect: 100-continue": the request goes out exactly as given.
  if (!find_header(r.headers, "Expect")) t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  if (!r.multipart.empty()) {
    t.mime = curl_mime_init(e);
    for (const auto& p : r.multipart) {
      curl_mimepart* part = curl_mime_addpart(t.mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.file_path.empty()) {
        if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK) {
          return Error{ErrorCode::invalid_request, "cannot read multipart file " + p.file_path};
        }
      } else {
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (!r.body.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

class Engine {
 public:
  explicit Engine(const ClientSettings& settings) {
    global_init();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, std::max(0L, settings.max_host_connections));
    // Keep as many idle connections as may be busy at once, so a burst of
    // requests to one host finds them open next time.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      settings.max_host_connections > 0 ? std::max(64L, settings.max_host_connections) : 256L);
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    post([this] { stop_ = true; });
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  // A forked child's copy of an engine has no thread to run commands, and its
  // lock may have been held by a parent thread at the fork: commands for it
  // (a child dropping an inherited Response) are dropped.
  void post(std::function<void()> cmd) {
    if (owner_ != ::getpid()) return;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(cmd));
    }
    curl_multi_wakeup(multi_);
  }

  void start(std::shared_ptr<Transfer> t) {
    post([this, t] {
      if (t->finished) return;  // cancelled before it started
      if (auto err = configure(*t)) {
        finish(*t, std::move(err));
        return;
      }
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        finish(*t, Error{ErrorCode::transport, "cannot start " + redact_url(t->req.url)});
        return;
      }
      t->in_multi = true;
      live_[t->easy] = t;
    });
  }

  void cancel(std::shared_ptr<Transfer> t) {
    post([this, t] {
      if (t->finished) return;
      if (!t->abort_error) {
        t->abort_error = Error{ErrorCode::cancelled, t->req.method + " " + redact_url(t->req.url) + ": cancelled"};
      }
      finish(*t, t->abort_error);
    });
  }

  void resume(std::shared_ptr<Transfer> t) {
    post([this, t] {
      if (t->finished || !t->in_multi) return;
      // Unpausing hands the held data to on_body at once, which may stop the
      // transfer there (a body past its limit): that ends it now, with why.
      const CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT);
      if (rc != CURLE_OK || t->abort_error) finish(*t, error_for(*t, rc == CURLE_OK ? CURLE_WRITE_ERROR : rc));
    });
  }

 private:
  void finish(Transfer& t, std::optional<Error> err) {
    if (t.finished) return;
    t.finished = true;
    if (t.in_multi) {
      curl_multi_remove_handle(multi_, t.easy);
      t.in_multi = false;
    }
    if (!err) send_head(t);
    t.events.try_send(Done{std::move(err)});
    t.events.close();
    live_.erase(t.easy);  // may drop the last reference: t is not used after this
  }

  void run() {
    while (!stop_) {
      std::deque<std::function<void()>> cmds;
      {
        std::lock_guard lock(mu_);
        cmds.swap(queue_);
      }
      for (auto& c : cmds) c();
      if (stop_) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = live_.find(m->easy_handle);
        if (it == live_.end()) continue;
        auto t = it->second;
        CURLcode rc = m->data.result;
        // A callback that stopped the transfer decides its outcome, whatever
        // curl made of the stop.
        const bool failed = rc != CURLE_OK || t->abort_error;
        finish(*t, failed ? std::optional<Error>(error_for(*t, rc)) : std::nullopt);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Shutting down: end what still runs.
    auto live = live_;
    for (auto& [easy, t] : live) {
      finish(*t, Error{ErrorCode::cancelled, t->req.method + " " + redact_url(t->req.url) + ": client shut down"});
    }
  }

  const pid_t owner_ = ::getpid();
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stop_ = false;                        // engine thread only
  std::map<CURL*, std::shared_ptr<Transfer>> live_;  // engine thread only
};

}  // namespace detail

namespace {
// Ends the transfer unless disarmed: a caller cancelled while waiting, or an
// exception on the way out, must not leave it running.
struct CancelOnExit {
  detail::Engine* engine;
  std::shared_ptr<detail::Transfer> t;
  ~CancelOnExit() {
    if (t) engine->cancel(std::move(t));
  }
};
}  // namespace

ClientSettings ClientSettings::from_env() {
  ClientSettings s;
  // 0 is a setting here: no limit.
  if (auto v = env::number("QEL_HTTP_MAX_HOST_CONNECTIONS", {0, std::numeric_limits<long>::max()})) {
    s.max_host_connections = static_cast<long>(*v);
  }
  return s;
}

// The engine of the process that built it. Slots are never freed while the
// client lives: a thread of a forked child may still read the parent's.
struct Client::Slot {
  pid_t pid;
  detail::Engine* engine;
};

Client::Client(ClientSettings settings)
    : settings_(settings), slot_(new Slot{::getpid(), new detail::Engine(settings)}) {}

Client::~Client() {
  Slot* s = slot_.load(std::memory_order_acquire);
  // In a forked child the engine's thread stayed in the parent: nothing to join.
  if (s->pid == ::getpid()) delete s->engine;
  delete s;
}

detail::Engine& Client::engine() {
  const pid_t pid = ::getpid();
  Slot* s = slot_.load(std::memory_order_acquire);
  while (s->pid != pid) {
    // First use in a forked child: the parent's engine thread does not exist
    // here, so the child gets an engine of its own. The parent's is left as it
    // is (its connections are the parent's). No lock: one a parent thread held
    // at the fork would never be released here.
    auto* fresh = new Slot{pid, new detail::Engine(settings_)};
    if (slot_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      s = fresh;
      break;
    }
    delete fresh->engine;  // another thread of this child was first
    delete fresh;
  }
  return *s->engine;
}

Client& Client::shared() {
  // Never destroyed: transfers may still run while the process exits. Every
  // holder of it (or of any client) keeps working in a forked child: the
  // client swaps in an engine of the child's own on first use there.
  static Client* client = new Client(ClientSettings::from_env());
  return *client;
}

rt::awaitable<std::expected<Response, Error>> Client::send(Request req) {
  detail::Engine& e = engine();
  auto t = std::make_shared<detail::Transfer>();
  t->engine = &e;
  t->req = std::move(req);
  if (t->req.buffer_bytes == 0) t->req.buffer_bytes = 1;
  e.start(t);
  CancelOnExit guard{&e, t};
  auto ev = co_await t->events.receive();
  if (!ev) co_return std::unexpected(Error{ErrorCode::transport, "transfer ended without a response"});
  if (auto* done = std::get_if<detail::Done>(&*ev)) {
    guard.t.reset();
    co_return std::unexpected(done->error.value_or(Error{ErrorCode::transport, "no response"}));
  }
  Head head = std::get<Head>(std::move(*ev));
  guard.t.reset();
  Response resp(std::move(head), t);
  co_return std::move(resp);
}

rt::awaitable<std::expected<FullResponse, Error>> Client::fetch(Request req) {
  auto resp = co_await send(std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  auto body = co_await resp->text();
  if (!body) co_return std::unexpected(body.error());
  co_return FullResponse{resp->head(), std::move(*body)};
}

Response::Response(Response&& o) noexcept : head_(std::move(o.head_)), t_(std::move(o.t_)) {}
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    cancel();
    head_ = std::move(o.head_);
    t_ = std::move(o.t_);
  }
  return *this;
}
Response::~Response() { cancel(); }

void Response::cancel() noexcept {
  if (!t_) return;
  auto t = std::move(t_);
  if (!t->reader_done) t->engine->cancel(t);
}

rt::awaitable<std::expected<std::optional<std::string>, Error>> Response::next() {
  if (!t_) co_return std::unexpected(Error{ErrorCode::cancelled, "the transfer was cancelled"});
  auto t = t_;
  if (t->reader_done) {
    if (t->reader_error) co_return std::unexpected(*t->reader_error);
    co_return std::optional<std::string>();
  }
  CancelOnExit guard{t->engine, t};
  auto ev = co_await t->events.receive();
  guard.t.reset();
  if (!ev) {
    t->reader_done = true;
    co_return std::optional<std::string>();
  }
  if (auto* chunk = std::get_if<std::string>(&*ev)) {
    t->buffered.fetch_sub(chunk->size());
    if (t->paused.exchange(false)) t->engine->resume(t);
    co_return std::optional<std::string>(std::move(*chunk));
  }
  auto& done = std::get<detail::Done>(*ev);
  t->reader_done = true;
  t->reader_error = std::move(done.error);
  if (t->reader_error) co_return std::unexpected(*t->reader_error);
  co_return std::optional<std::string>();
}

rt::awaitable<std::expected<std::string, Error>> Response::text() {
  std::string out;
  for (;;) {
    auto chunk = co_await next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    out += **chunk;
  }
  co_return out;
}

}  // namespace qel::http
