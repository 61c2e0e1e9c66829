#include "qel/inference/hub.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "qel/base/http.hpp"
#include "qel/base/json.hpp"
#include "qel/base/text.hpp"
#include "qel/base/random.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/atomic_file.hpp"
#include "qel/inference/registry.hpp"

namespace qel::inference {

namespace fs = std::filesystem;

namespace {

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

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encodes everything but unreserved characters and the given separator.
std::string encode(std::string_view s, char keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) || c == static_cast<unsigned char>(keep)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A blob or lock file name made only of safe characters.
std::string safe_name(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c) && c != '.') {
      out += static_cast<char>(c);
    } else {
      out += encode(std::string_view(reinterpret_cast<const char*>(&c), 1), 0);
    }
  }
  return out.empty() ? std::string("_") : out;
}

std::string clean_etag(std::string e) {
  if (e.starts_with("W/")) e.erase(0, 2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

std::string origin_of(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

std::optional<fs::path> cached(const fs::path& repo_dir, const std::string& file) {
  auto ref = read_file(repo_dir / "refs" / "main");
  if (!ref) return std::nullopt;
  std::string commit(text::trim(*ref));
  if (commit.empty() || !is_safe_relative_path(commit) || commit.find('/') != std::string::npos) return std::nullopt;
  fs::path p = repo_dir / "snapshots" / commit / file;
  if (present(p)) return p;
  return std::nullopt;
}

class Progress {
 public:
  Progress(bool on, std::string label, uint64_t total) : on_(on && total > (8u << 20)), label_(std::move(label)), total_(total) {}
  void update(uint64_t done) {
    if (!on_) return;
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
};

}  // namespace

bool is_safe_relative_path(std::string_view p) noexcept {
  if (p.empty() || p.front() == '/') return false;
  if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

HubSettings HubSettings::from_env() {
  HubSettings s;
  const char* ep = std::getenv("HF_ENDPOINT");
  s.endpoint = ep && *ep ? ep : "https://huggingface.co";
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  const char* hf_home = std::getenv("HF_HOME");
  s.cache_root = hf_home ? fs::path(hf_home) : home_dir() / ".cache" / "huggingface";
  if (const char* tok = std::getenv("HF_TOKEN")) s.token = tok;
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
  const fs::path lock_path = repo_dir / ".locks" / (safe_name(file) + ".lock");
  auto acquire = rt::run_blocking([lock_path] { return FileLock::acquire(lock_path); });
  auto locked = co_await std::move(acquire);
  if (!locked) co_return std::unexpected(locked.error().message);
  if (!*locked) co_return std::unexpected("lock " + lock_path.string() + ": " + locked->error());
  FileLock lock = std::move(**locked);
  if (auto p = cached(repo_dir, file)) co_return *p;  // another holder fetched it meanwhile

  const std::string url = s_.endpoint + "/" + encode(repo, '/') + "/resolve/main/" + encode(file, '/');
  http::Headers auth;
  if (!s_.token.empty()) auth.push_back({"Authorization", "Bearer " + s_.token});

  http::Request head;
  head.method = "HEAD";
  head.url = url;
  head.headers = auth;
  head.headers.push_back({"Accept-Encoding", "identity"});
  head.follow_redirects = false;
  head.ca_file = s_.ca_file;
  auto meta = co_await http::Client::shared().fetch(head);
  if (!meta) co_return std::unexpected(meta.error().message);
  const long st = meta->head.status;
  if (st < 200 || st >= 400) co_return std::unexpected(std::to_string(st) + " for " + url);
  const auto& h = meta->head.headers;
  std::string commit = "main";
  if (auto* c = http::find_header(h, "X-Repo-Commit"); c && !c->empty() && is_safe_relative_path(*c) &&
                                                       c->find('/') == std::string::npos) {
    commit = *c;
  }
  std::string etag;
  if (auto* e = http::find_header(h, "X-Linked-Etag")) {
    etag = clean_etag(*e);
  } else if (auto* e2 = http::find_header(h, "ETag")) {
    etag = clean_etag(*e2);
  }
  std::optional<uint64_t> size;
  const std::string* size_text = http::find_header(h, "X-Linked-Size");
  if (!size_text && st < 300) size_text = http::find_header(h, "Content-Length");
  if (size_text) size = std::strtoull(size_text->c_str(), nullptr, 10);
  std::string download_url = url;
  if (st >= 300) {
    const std::string* loc = http::find_header(h, "Location");
    if (!loc) co_return std::unexpected(std::to_string(st) + " without a location for " + url);
    download_url = loc->starts_with("/") ? origin_of(url) + *loc : *loc;
  }

  fs::create_directories(repo_dir / "blobs", ec);
  if (ec) co_return std::unexpected("create " + (repo_dir / "blobs").string() + ": " + ec.message());
  const fs::path blob = repo_dir / "blobs" / safe_name(etag.empty() ? commit + "-" + file : etag);
  if (!present(blob)) {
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
    get.headers = auth;
    get.headers.push_back({"Accept-Encoding", "identity"});
    get.ca_file = s_.ca_file;
    get.idle_timeout = std::chrono::seconds(60);
    auto resp = co_await http::Client::shared().send(get);
    if (!resp) co_return std::unexpected(resp.error().message);
    if (resp->head().status != 200) co_return std::unexpected(std::to_string(resp->head().status) + " for " + download_url);
    if (!size) {
      if (auto* cl = http::find_header(resp->head().headers, "Content-Length")) size = std::strtoull(cl->c_str(), nullptr, 10);
    }
    Progress progress(s_.progress && ::isatty(2), file, size.value_or(0));
    // Room for the whole file up front (the size stays as written, so the
    // length check below still holds); fewer, larger extents on disk.
    if (size && *size > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(*size));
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
    if (::fsync(fd) != 0) co_return std::unexpected("sync " + tmp.string() + ": " + errno_text(errno));
    ::close(cleanup.fd);
    cleanup.fd = -1;
    if (::rename(tmp.c_str(), blob.c_str()) != 0) co_return std::unexpected("rename " + tmp.string() + ": " + errno_text(errno));
    cleanup.keep = true;
  }

  const fs::path pointer = repo_dir / "snapshots" / commit / file;
  fs::create_directories(pointer.parent_path(), ec);
  if (ec) co_return std::unexpected("create " + pointer.parent_path().string() + ": " + ec.message());
  if (!present(pointer)) {
    // A fresh link under a temporary name, renamed over whatever (stale) entry is there.
    const fs::path tmp_link = pointer.string() + ".link-" + std::to_string(thread_rng().next_u64());
    fs::create_symlink(fs::absolute(blob), tmp_link, ec);
    if (ec) co_return std::unexpected("link " + pointer.string() + ": " + ec.message());
    if (::rename(tmp_link.c_str(), pointer.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp_link.c_str());
      co_return std::unexpected("link " + pointer.string() + ": " + errno_text(e));
    }
  }
  if (auto w = write_file_atomically(repo_dir / "refs" / "main", commit, true); !w) {
    fs::create_directories(repo_dir / "refs", ec);
    if (auto again = write_file_atomically(repo_dir / "refs" / "main", commit, true); !again) {
      co_return std::unexpected("write refs/main: " + again.error());
    }
  }
  co_return pointer;
}

}  // namespace qel::inference
