#pragma once
// Reading a directory's entry names in one go.
#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace qel::engine::agent_basics::detail {

struct DirListing {
  std::vector<std::string> names;  // raw bytes, in the order the system delivers them; no "." or ".."
  std::pair<dev_t, ino_t> id;      // the directory's device and inode
};

struct DirError {
  bool entry = false;  // reading an entry failed (the directory itself opened)
  int err = 0;     // the system's error number; 0 for a path holding a NUL byte
  // "failed to read dir '{}': {}" or "failed to read dir entry: {}"
  std::string message(const std::string& dir) const;
};

// Opens the directory, reads every entry name and closes it before returning.
std::expected<DirListing, DirError> read_dir_names(const std::string& dir);

}  // namespace qel::engine::agent_basics::detail
