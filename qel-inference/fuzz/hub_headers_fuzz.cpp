// Fuzz target: the names a Hugging Face Hub reply hands to the cache. The input
// is a reply head ("Name: value" lines); the commit a reply announces
// (X-Repo-Commit) and a repository file name become folder and file names
// under the cache, so whatever the path check accepts must stay inside its
// folder: not absolute, no "." or ".." or empty part, no control character or
// backslash. The rest of the head (ETag, sizes, Location) is read inside the
// download itself and is not reachable from here.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "qel/base/http.hpp"
#include "qel/inference/hub.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qel::http::Headers headers;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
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
  return 0;
}
