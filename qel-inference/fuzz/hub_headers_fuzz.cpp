// Fuzz target: a Hugging Face Hub reply head, as the download reads it. The
// input is a reply head: an optional status line ("HTTP/1.1 302 Found"; 200
// without one) and "Name: value" lines. The commit a reply announces
// (X-Repo-Commit) and a repository file name become folder and file names
// under the cache, so whatever the path check accepts must stay inside its
// folder: not absolute, no "." or ".." or empty part, no control character or
// backslash. The whole head goes through the download's reader: a size it
// accepts is the decimal number the header wrote, a redirect it accepts leads
// to an http(s) URL, and the blob name made from the ETag is one harmless
// file name.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "qel/base/http.hpp"
#include "qel/inference/models/hub.hpp"

namespace {

bool stays_inside(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = p.find('/', start);
    const std::string_view part = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  const std::filesystem::path root = "/cache/snapshots";
  const std::string joined = (root / std::filesystem::path(p)).lexically_normal().string();
  return joined.starts_with(root.string() + "/");
}

// The digits of a byte count as the header wrote it, without surrounding
// blanks and leading zeros.
std::string canonical_count(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  return std::string(t);
}

void check_count(std::string_view text) {
  const auto n = qel::inference::parse_byte_count(text);
  if (n && std::to_string(*n) != canonical_count(text)) std::abort();
}

bool one_safe_part(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~' || c == '%';
    if (!ok) return false;
  }
  return true;
}

bool http_url(const std::string& url) {
  const auto origin = qel::http::origin_of(url);
  return origin && (origin->starts_with("http://") || origin->starts_with("https://"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qel::http::Headers headers;
  long status = 200;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    if (start == 0 && line.starts_with("HTTP/")) {
      // The status line: its number, limited so that it stays a status.
      status = 0;
      std::size_t i = line.find(' ');
      for (i = i == std::string_view::npos ? line.size() : i + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 10000; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    start = end + 1;
  }
  for (const char* name : {"X-Repo-Commit", "X-Linked-Etag", "ETag", "Location"}) {
    if (const std::string* v = qel::http::find_header(headers, name)) {
      if (qel::inference::is_safe_relative_path(*v) && !stays_inside(*v)) std::abort();
    }
  }
  if (qel::inference::is_safe_relative_path(input) && !stays_inside(input)) std::abort();

  const std::string url = "https://huggingface.co/owner/model/resolve/main/model.gguf";
  const auto head = qel::inference::read_hub_file_head(status, headers, url);
  if (!head) {
    if (head.error().empty()) std::abort();
    return 0;
  }
  if (status < 200 || status >= 400) std::abort();
  if (head->commit != "main" && (!qel::inference::is_safe_relative_path(head->commit) ||
                                 head->commit.find('/') != std::string::npos || !stays_inside(head->commit))) {
    std::abort();
  }
  for (const char* name : {"X-Linked-Size", "Content-Length"}) {
    if (const std::string* v = qel::http::find_header(headers, name)) check_count(*v);
  }
  if (head->size) {
    // The linked size, else (not on a redirect) the reply's own length.
    const std::string* text = qel::http::find_header(headers, "X-Linked-Size");
    if (!text && status < 300) text = qel::http::find_header(headers, "Content-Length");
    if (!text) std::abort();
    if (std::to_string(*head->size) != canonical_count(*text)) std::abort();
  }
  if (status < 300 ? head->download_url != url : !http_url(head->download_url)) std::abort();
  if (!one_safe_part(qel::inference::hub_blob_name(*head, "model.gguf"))) std::abort();
  if (!one_safe_part(qel::inference::hub_blob_name(*head, input))) std::abort();
  check_count(input);
  return 0;
}
