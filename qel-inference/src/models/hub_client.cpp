// The Hugging Face Hub client: single files of model repositories fetched
// into the standard hub cache, each under its lock, length-checked and
// renamed into place (hub.hpp).
#include "qel/inference/models/hub.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "qel/base/env.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/http.hpp"
#include "qel/base/json.hpp"
#include "qel/base/log.hpp"
#include "qel/base/random.hpp"
#include "qel/base/rt.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/models/registry.hpp"
#include "qel/inference/models/settings.hpp"
#include "qel/inference/models/system_files.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHubTarget = "qel_inference::hub";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

std::string repo_folder(std::string_view repo) {
  std::string out = "models--";
  for (char c : repo) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

// A blob or lock file name made only of safe characters. Dots are encoded
// too: an ETag "." or ".." would otherwise name the blob folder or the
// repository's own folder.
std::string safe_name(std::string_view s) {
  std::string out;
  for (char c : http::percent_encode(s)) {
    if (c == '.') {
      out += "%2E";
    } else {
      out += c;
    }
  }
  return out.empty() ? std::string("_") : out;
}

std::string clean_etag(std::string e) {
  if (e.starts_with("W/")) e.erase(0, 2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

// A download goes only to http or https: a hub reply must not point the
// client at a local file or another protocol.
bool http_or_https(const std::string& url) {
  auto origin = http::origin_of(url);
  return origin && (origin->starts_with("http://") || origin->starts_with("https://"));
}

std::string limit_ms(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Sends the request, following up to 10 redirects itself. The token goes only
// to the origin of the hub endpoint: the hub sends weight files on to a
// content server on another host, which gets the request without it.
rt::awaitable<std::expected<http::Response, http::Error>> send_following(http::Request req, const std::string& token,
                                                                         const std::string& hub_origin,
                                                                         std::chrono::milliseconds head_timeout) {
  req.follow_redirects = false;
  for (int hop = 0;; ++hop) {
    http::Request this_hop = req;
    const std::string shown = http::redact_url(req.url);  // a hop's query may hold a signature
    auto origin = http::origin_of(this_hop.url);
    if (!token.empty() && origin && *origin == hub_origin) {
      this_hop.headers.push_back({"Authorization", "Bearer " + token});
    }
    auto sending = http::Client::shared().send(std::move(this_hop));
    auto sent = co_await rt::with_timeout(std::move(sending), head_timeout);
    if (!sent) {
      co_return std::unexpected(http::Error{http::ErrorCode::timeout, req.method + " " + shown + ": no reply within " +
                                                                           limit_ms(head_timeout) +
                                                                           " (QEL_HTTP_HEAD_TIMEOUT_MS)"});
    }
    auto resp = std::move(*sent);
    if (!resp) co_return std::unexpected(resp.error());
    const long st = resp->head().status;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    const std::string* loc = redirect ? http::find_header(resp->head().headers, "Location") : nullptr;
    if (!loc) co_return std::move(*resp);
    if (hop >= 10) {
      co_return std::unexpected(http::Error{http::ErrorCode::transport, req.method + " " + shown + ": too many redirects"});
    }
    auto next = http::resolve_url(req.url, *loc);
    if (!next || !http_or_https(*next)) {
      co_return std::unexpected(http::Error{http::ErrorCode::invalid_request, req.method + " " + shown +
                                                ": bad redirect target " + json::quote(http::redact_url(*loc))});
    }
    req.url = std::move(*next);
  }
}

std::optional<fs::path> cached(const fs::path& repo_dir, const std::string& file) {
  auto ref = read_whole_file(repo_dir / "refs" / "main");
  if (!ref) return std::nullopt;
  std::string commit(text::trim(*ref));
  if (commit.empty() || !is_safe_relative_path(commit) || commit.find('/') != std::string::npos) return std::nullopt;
  fs::path p = repo_dir / "snapshots" / commit / file;
  if (present(p)) return p;
  return std::nullopt;
}

// Refuses a download that cannot fit: the free space of the blob folder's
// file system against the size the hub announces. Nothing is reserved from
// an announcement (a false size would fill the disk for the whole transfer).
std::optional<std::string> refuse_when_too_large(const fs::path& dir, const std::string& file, uint64_t size) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  if (size <= free_bytes) return std::nullopt;
  return "download of " + file + " refused: the hub announces " + std::to_string(size) + " bytes, only " +
         std::to_string(free_bytes) + " are free in " + dir.string();
}

bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string to_hex(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// A running digest of one algorithm.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
      EVP_MD_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  ~Digest() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
  }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view data) {
    if (ctx_) EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  std::optional<std::string> hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, out, &n) != 1) return std::nullopt;
    return to_hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The git object id of a file's content ("blob <size>\0" then the bytes),
// read back from the file: what the hub's ETag names for files kept in git.
std::optional<std::string> git_blob_sha1(int fd, uint64_t size) {
  Digest d(EVP_sha1());
  d.update("blob " + std::to_string(size) + std::string(1, '\0'));
  std::string buf(1 << 20, '\0');
  uint64_t off = 0;
  while (off < size) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    d.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    off += static_cast<uint64_t>(n);
  }
  return d.hex();
}

// A download's progress: a bar on a terminal, else an INFO event at most once
// a second (a host's log has no use for a redrawn line).
class Progress {
 public:
  Progress(bool terminal, std::string label, uint64_t total)
      : on_(terminal && total > (8u << 20)), label_(std::move(label)), total_(total) {}
  void update(uint64_t done) {
    if (!on_) {
      if (!log::enabled(log::Level::info)) return;
      const auto now = std::chrono::steady_clock::now();
      if (now - last_event_ < std::chrono::seconds(1)) return;
      last_event_ = now;
      QEL_INFO(kHubTarget, "download progress", {"file", label_}, {"bytes", done}, {"size", total_});
      return;
    }
    int pct = static_cast<int>(done * 100 / total_);
    if (pct == last_) return;
    last_ = pct;
    int filled = pct * 30 / 100;
    std::fprintf(stderr, "\r%s [%.*s%.*s] %3d%% %.1f/%.1f MB", label_.c_str(), filled,
                 "##############################", 30 - filled, "                              ", pct,
                 static_cast<double>(done) / 1e6, static_cast<double>(total_) / 1e6);
    if (pct == 100) std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  void finish_line() {
    if (on_ && last_ >= 0 && last_ < 100) std::fputc('\n', stderr);
  }

 private:
  bool on_;
  std::string label_;
  uint64_t total_;
  int last_ = -1;
  // The first update waits a second: a small file logs its start and end only.
  std::chrono::steady_clock::time_point last_event_ = std::chrono::steady_clock::now();
};

}  // namespace

bool is_safe_relative_path(std::string_view p) noexcept {
  if (p.empty() || p.front() == '/') return false;
  if (p.find('\\') != std::string_view::npos) return false;
  // No control characters (NUL, tab, line breaks, DEL): they make file names
  // that listings and logs show wrongly.
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<uint64_t> parse_byte_count(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::expected<HubFileHead, std::string> read_hub_file_head(long status, const http::Headers& h, const std::string& url) {
  if (status < 200 || status >= 400) return std::unexpected(std::to_string(status) + " for " + http::redact_url(url));
  HubFileHead out;
  if (auto* c = http::find_header(h, "X-Repo-Commit"); c && is_safe_relative_path(*c) && c->find('/') == std::string::npos) {
    out.commit = *c;
  }
  if (auto* e = http::find_header(h, "X-Linked-Etag")) {
    out.etag = clean_etag(*e);
  } else if (auto* e2 = http::find_header(h, "ETag")) {
    out.etag = clean_etag(*e2);
  }
  // A redirect's own Content-Length is that of its (empty) body, not the file's.
  const char* size_name = "X-Linked-Size";
  const std::string* size_text = http::find_header(h, size_name);
  if (!size_text && status < 300) size_text = http::find_header(h, size_name = "Content-Length");
  if (size_text) {
    out.size = parse_byte_count(*size_text);
    if (!out.size) return std::unexpected("bad " + std::string(size_name) + " " + json::quote(*size_text) + " for " + http::redact_url(url));
  }
  out.download_url = url;
  if (status >= 300) {
    const std::string* loc = http::find_header(h, "Location");
    if (!loc) return std::unexpected(std::to_string(status) + " without a location for " + http::redact_url(url));
    auto resolved = http::resolve_url(url, *loc);
    if (!resolved || !http_or_https(*resolved)) {
      return std::unexpected(std::to_string(status) + " with a bad location " + json::quote(http::redact_url(*loc)) +
                             " for " + http::redact_url(url));
    }
    out.download_url = std::move(*resolved);
  }
  return out;
}

std::string hub_blob_name(const HubFileHead& head, std::string_view file) {
  return safe_name(head.etag.empty() ? head.commit + "-" + std::string(file) : head.etag);
}

HubSettings HubSettings::from_env() {
  HubSettings s;
  const char* ep = std::getenv("HF_ENDPOINT");
  s.endpoint = ep && *ep ? ep : "https://huggingface.co";
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  const char* hf_home = std::getenv("HF_HOME");
  s.cache_root = hf_home ? fs::path(hf_home) : home_dir() / ".cache" / "huggingface";
  if (const char* tok = std::getenv("HF_TOKEN")) s.token = tok;
  using env::kMilliseconds;
  if (auto v = env::number("QEL_HTTP_CONNECT_TIMEOUT_MS", kMilliseconds)) {
    s.connect_timeout = std::chrono::milliseconds(*v);
  }
  if (auto v = env::number("QEL_HTTP_HEAD_TIMEOUT_MS", kMilliseconds)) s.head_timeout = std::chrono::milliseconds(*v);
  constexpr env::NumberRule kBytesASecond{1, std::numeric_limits<long>::max()};
  if (auto v = env::number("QEL_HUB_LOW_SPEED_BYTES", kBytesASecond)) s.low_speed_bytes = static_cast<long>(*v);
  if (auto v = env::number("QEL_HUB_LOW_SPEED_SECONDS", env::kSeconds)) s.low_speed_time = std::chrono::seconds(*v);
  return s;
}

rt::awaitable<std::expected<fs::path, std::string>> HubClient::get_file(std::string repo, std::string file) {
  if (!is_safe_relative_path(file)) co_return std::unexpected("refused file path " + json::quote(file));
  if (!is_safe_relative_path(repo)) co_return std::unexpected("refused repository id " + json::quote(repo));
  const fs::path repo_dir = s_.cache_root / "hub" / repo_folder(repo);
  if (auto p = cached(repo_dir, file)) co_return *p;

  std::error_code ec;
  fs::create_directories(repo_dir / ".locks", ec);
  if (ec) co_return std::unexpected("create " + (repo_dir / ".locks").string() + ": " + ec.message());
  // Named as a model's download lock: a long file name gets the hashed form
  // that fits a file name's 255 bytes.
  const fs::path lock_path = repo_dir / ".locks" / download_lock_name(safe_name(file));
  auto acquire = rt::run_blocking([lock_path] { return wait_for_lock(lock_path); });
  auto locked = co_await std::move(acquire);
  if (!locked) co_return std::unexpected(locked.error().message);
  if (!*locked) co_return std::unexpected("lock " + lock_path.string() + ": " + locked->error());
  FileLock lock = std::move(**locked);
  if (auto p = cached(repo_dir, file)) co_return *p;  // another holder fetched it meanwhile

  const std::string url =
      s_.endpoint + "/" + http::percent_encode(repo, "/") + "/resolve/main/" + http::percent_encode(file, "/");
  const std::string hub_origin = http::origin_of(s_.endpoint).value_or(s_.endpoint);
  std::optional<std::string> url_origin = http::origin_of(url);
  http::Headers auth;
  if (!s_.token.empty() && url_origin == hub_origin) auth.push_back({"Authorization", "Bearer " + s_.token});

  http::Request head;
  head.method = "HEAD";
  head.url = url;
  head.headers = auth;
  head.headers.push_back({"Accept-Encoding", "identity"});
  head.follow_redirects = false;
  head.ca_file = s_.ca_file;
  head.connect_timeout = s_.connect_timeout;
  head.connect_timeout_setting = "QEL_HTTP_CONNECT_TIMEOUT_MS";
  auto fetching = http::Client::shared().fetch(head);
  auto fetched = co_await rt::with_timeout(std::move(fetching), s_.head_timeout);
  if (!fetched) {
    co_return std::unexpected("HEAD " + http::redact_url(url) + ": no reply within " + limit_ms(s_.head_timeout) +
                              " (QEL_HTTP_HEAD_TIMEOUT_MS)");
  }
  auto meta = std::move(*fetched);
  if (!meta) co_return std::unexpected(meta.error().message);
  auto read = read_hub_file_head(meta->head.status, meta->head.headers, url);
  if (!read) co_return std::unexpected(read.error());
  const HubFileHead announced = std::move(*read);
  const std::string& commit = announced.commit;
  const std::string& etag = announced.etag;
  std::optional<uint64_t> size = announced.size;
  const std::string& download_url = announced.download_url;

  fs::create_directories(repo_dir / "blobs", ec);
  if (ec) co_return std::unexpected("create " + (repo_dir / "blobs").string() + ": " + ec.message());
  const fs::path blob = repo_dir / "blobs" / hub_blob_name(announced, file);
  if (!present(blob)) {
    if (size) {
      if (auto refused = refuse_when_too_large(repo_dir / "blobs", file, *size)) co_return std::unexpected(*refused);
    }
    const fs::path tmp = blob.string() + ".incomplete-" + std::to_string(::getpid()) + "-" + std::to_string(thread_rng().next_u64());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) co_return std::unexpected("create " + tmp.string() + ": " + errno_text(errno));
    struct Cleanup {
      int fd;
      fs::path tmp;
      bool keep = false;
      ~Cleanup() {
        if (fd >= 0) ::close(fd);
        if (!keep) ::unlink(tmp.c_str());
      }
    } cleanup{fd, tmp};

    http::Request get;
    get.url = download_url;
    get.headers.push_back({"Accept-Encoding", "identity"});
    get.ca_file = s_.ca_file;
    get.connect_timeout = s_.connect_timeout;
    get.connect_timeout_setting = "QEL_HTTP_CONNECT_TIMEOUT_MS";
    get.idle_timeout = s_.low_speed_time;
    get.low_speed_bytes = s_.low_speed_bytes;
    get.idle_timeout_setting = "QEL_HUB_LOW_SPEED_BYTES, QEL_HUB_LOW_SPEED_SECONDS";
    auto resp = co_await send_following(std::move(get), s_.token, hub_origin, s_.head_timeout);
    if (!resp) co_return std::unexpected(resp.error().message);
    if (resp->head().status != 200) co_return std::unexpected(std::to_string(resp->head().status) + " for " + http::redact_url(download_url));
    if (!size) {
      if (auto* cl = http::find_header(resp->head().headers, "Content-Length")) {
        size = parse_byte_count(*cl);
        if (!size) co_return std::unexpected("bad Content-Length " + json::quote(*cl) + " for " + http::redact_url(download_url));
      }
    }
    if (size) {
      if (auto refused = refuse_when_too_large(repo_dir / "blobs", file, *size)) co_return std::unexpected(*refused);
    }
    // Without an announced length, only a framing that marks the body's end
    // (chunked, HTTP/2) or a content hash can show that nothing was cut off.
    const std::string* te = http::find_header(resp->head().headers, "Transfer-Encoding");
    const bool framed = resp->head().http_version >= 20 || (te && te->find("chunked") != std::string::npos);
    const bool hash_known = (etag.size() == 64 || etag.size() == 40) && all_hex(etag);
    if (!size && !framed && !hash_known) {
      co_return std::unexpected("download of " + file + " refused: the server announces neither its length nor its hash, "
                                "so a body cut short could not be told from a whole one");
    }
    Digest sha256(EVP_sha256());
    Digest sha1(EVP_sha1());
    const auto started = std::chrono::steady_clock::now();
    if (size) {
      QEL_INFO(kHubTarget, "download started", {"file", file}, {"url", http::redact_url(download_url)}, {"size", *size});
    } else {
      QEL_INFO(kHubTarget, "download started", {"file", file}, {"url", http::redact_url(download_url)});
    }
    Progress progress(s_.progress && ::isatty(2), file, size.value_or(0));
    // Room on disk is reserved a stretch ahead of the data that arrived (fewer,
    // larger extents), never the whole announced size at once.
    constexpr uint64_t kReserveStretch = 64u << 20;
    uint64_t reserved = 0;
    // The disk starts writing each finished stretch while the next one
    // arrives, so the final sync waits for little more than the last stretch.
    constexpr uint64_t kFlushStretch = 16u << 20;
    uint64_t flushed = 0;
    uint64_t written = 0;
    for (;;) {
      auto chunk = co_await resp->next();
      if (!chunk) {
        progress.finish_line();
        co_return std::unexpected(chunk.error().message);
      }
      if (!*chunk) break;
      const std::string& data = **chunk;
      if (size && written + data.size() > reserved && reserved < *size) {
        const uint64_t upto = std::min(*size, written + data.size() + kReserveStretch);
        (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved), static_cast<off_t>(upto - reserved));
        reserved = upto;
      }
      if (size && written + data.size() > *size) {
        progress.finish_line();
        co_return std::unexpected("download of " + file + " sent more than the " + std::to_string(*size) +
                                  " bytes announced");
      }
      if (etag.size() == 64) sha256.update(data);
      if (etag.size() == 40) sha1.update(data);
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          progress.finish_line();
          co_return std::unexpected("write " + tmp.string() + ": " + errno_text(errno));
        }
        off += static_cast<size_t>(n);
      }
      written += data.size();
      if (written - flushed >= kFlushStretch) {
        (void)::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(written - flushed),
                                SYNC_FILE_RANGE_WRITE);
        flushed = written;
      }
      progress.update(written);
    }
    progress.finish_line();
    if (size && written != *size) {
      co_return std::unexpected("download of " + file + " ended after " + std::to_string(written) + " of " +
                                std::to_string(*size) + " bytes");
    }
    if (hash_known) {
      // The hub names the content: a sha256 for large files, the git object id
      // (or a plain sha1) for files kept in git. Bytes that do not match are refused.
      std::string want = text::to_ascii_lower(etag);
      bool match = false;
      if (want.size() == 64) {
        match = sha256.hex() == want;
      } else {
        match = sha1.hex() == want || git_blob_sha1(fd, written) == want;
      }
      if (!match) {
        co_return std::unexpected("download of " + file + " does not match the hash the hub announced (" + want + ")");
      }
    }
    if (::fsync(fd) != 0) co_return std::unexpected("sync " + tmp.string() + ": " + errno_text(errno));
    ::close(cleanup.fd);
    cleanup.fd = -1;
    if (::rename(tmp.c_str(), blob.c_str()) != 0) co_return std::unexpected("rename " + tmp.string() + ": " + errno_text(errno));
    cleanup.keep = true;
    QEL_INFO(kHubTarget, "download completed", {"file", file}, {"size", written},
             {"seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()});
  }

  const fs::path pointer = repo_dir / "snapshots" / commit / file;
  fs::create_directories(pointer.parent_path(), ec);
  if (ec) co_return std::unexpected("create " + pointer.parent_path().string() + ": " + ec.message());
  if (!present(pointer)) {
    // A fresh link under a temporary name, renamed over whatever (stale) entry
    // is there; a short name of its own, as the file's may take all 255 bytes.
    const fs::path tmp_link = pointer.parent_path() / (".link-" + std::to_string(thread_rng().next_u64()));
    fs::create_symlink(fs::absolute(blob), tmp_link, ec);
    if (ec) co_return std::unexpected("link " + pointer.string() + ": " + ec.message());
    if (::rename(tmp_link.c_str(), pointer.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp_link.c_str());
      co_return std::unexpected("link " + pointer.string() + ": " + errno_text(e));
    }
  }
  const fs::path ref = repo_dir / "refs" / "main";
  fs::create_directories(ref.parent_path(), ec);
  if (auto w = write_cache_file(ref, commit); !w) co_return std::unexpected("write refs/main: " + w.error());
  co_return pointer;
}

}  // namespace qel::inference
