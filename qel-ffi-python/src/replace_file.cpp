#include "replace_file.hpp"

#include "qel/base/file_replace.hpp"
#include "qel/base/user_file.hpp"

namespace qel::ffi {

std::expected<void, FileFailure> replace_file(const std::string& path, std::string_view text) {
  if (auto target = check_write_target(path); !target) {
    return std::unexpected(FileFailure{target.error().errnum, target.error().os_text_or_message()});
  }
  if (auto written = replace_file_content(path, text); !written) {
    return std::unexpected(FileFailure{written.error().errnum, written.error().os_text_or_message()});
  }
  return {};
}

std::expected<std::string, FileFailure> read_file(const std::string& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return std::unexpected(FileFailure{bytes.error().errnum, bytes.error().os_text_or_message()});
  return std::move(*bytes);
}

}  // namespace qel::ffi
