#pragma once
// Our Hugging Face Hub client: fetches single files of model repositories into
// the standard hub cache (<root>/hub/models--owner--name/{blobs,snapshots,refs})
// so that snapshot look-ups find them, and answers the cached file's path.
//
// Endpoint: $HF_ENDPOINT (default https://huggingface.co); token: $HF_TOKEN
// (sent as a bearer token, never logged). Cache root: $HF_HOME, else
// ~/.cache/huggingface.
//
// A file is fetched once even when several threads or processes ask for it at
// the same time: each (repository, file) has an advisory lock file under the
// repository's ".locks" folder. The body goes to a temporary blob name, its
// length is checked against what the server announced, and only then is it
// renamed into place; an interrupted transfer leaves no blob behind. On a
// terminal, a transfer of more than 8 MiB shows a progress bar on stderr.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/http.hpp"
#include "qel/base/rt_sync.hpp"

namespace qel::inference {

struct HubSettings {
  std::string endpoint;            // without trailing slash
  std::filesystem::path cache_root;  // holds "hub"
  std::string token;               // empty: none
  std::string ca_file;             // empty: the system's trust store
  bool progress = true;            // allow the progress bar (only ever on a terminal)
  // Time limits, as for provider requests: connecting, and each reply head
  // (HEAD, and GET until its head). A body slower than low_speed_bytes a
  // second for low_speed_time is cut off.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds head_timeout{150'000};
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};

  // From the environment as described above; the limits also from
  // QEL_HTTP_CONNECT_TIMEOUT_MS, QEL_HTTP_HEAD_TIMEOUT_MS,
  // QEL_HUB_LOW_SPEED_BYTES and QEL_HUB_LOW_SPEED_SECONDS.
  static HubSettings from_env();
};

class HubClient {
 public:
  explicit HubClient(HubSettings settings = HubSettings::from_env()) : s_(std::move(settings)) {}

  // The local path of `file` of repository `repo` at revision "main",
  // downloading it into the cache first when needed. The error text is the
  // client's (HTTP status, transport failure, length mismatch, refused path).
  rt::awaitable<std::expected<std::filesystem::path, std::string>> get_file(std::string repo, std::string file);

  const HubSettings& settings() const noexcept { return s_; }

 private:
  HubSettings s_;
};

// A repository-relative path that stays inside its folder: not empty, not
// absolute, no "." or ".." part, no empty part, no control character (NUL,
// tab, newline, ...), no backslash.
bool is_safe_relative_path(std::string_view p) noexcept;

// What the head of the hub's reply to the HEAD of a file tells its download.
struct HubFileHead {
  std::string commit = "main";      // X-Repo-Commit when it is one safe path part
  std::string etag;                 // X-Linked-Etag, else ETag, without W/ and quotes; empty: none
  std::optional<uint64_t> size;     // X-Linked-Size, else (not on a redirect) Content-Length
  std::string download_url;         // the file's URL, or where a redirect (Location) sends it
  friend bool operator==(const HubFileHead&, const HubFileHead&) = default;
};

// Reads the reply head (status and headers) of the HEAD of `url`. The error
// text names the status, a size that is no byte count, or a redirect without a
// usable http(s) location.
std::expected<HubFileHead, std::string> read_hub_file_head(long status, const http::Headers& headers,
                                                           const std::string& url);

// A byte count as a header announces it: decimal digits, optionally between
// spaces or tabs, within 64 bits; nullopt for anything else.
std::optional<uint64_t> parse_byte_count(std::string_view text) noexcept;

// The blob file name of a download: the etag, else the commit and file name,
// made of unreserved characters (others percent-encoded, "." too): always one
// path part, never "." or "..".
std::string hub_blob_name(const HubFileHead& head, std::string_view file);

}  // namespace qel::inference
