#pragma once
// File-system helpers of the writing tools. Each returns 0 or an errno value.
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/file_replace.hpp"

namespace qel::engine::agent_basics::detail {

// The path without its last component ("/a/b" -> "/a", "/a" -> "/"); nothing
// for "/" or a path without a "/".
std::optional<std::string> parent_dir(std::string_view path);

// Creates the directory and every missing ancestor (0777 before the umask);
// directories that exist already are no error.
int create_dir_all(const std::string& dir);

using qel::write_all;

}  // namespace qel::engine::agent_basics::detail
