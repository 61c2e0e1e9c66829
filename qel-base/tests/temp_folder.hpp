#pragma once
// A private folder for the files of one test, removed with everything in it
// when the test ends.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace qel::testing {

class TempFolder {
 public:
  // Makes "/tmp/qel-<name>-XXXXXX" (mode 0700; under /tmp, which every user
  // can reach, for the cases that act as another user). Throws
  // std::system_error when it cannot, which fails the test.
  explicit TempFolder(const std::string& name) {
    std::string pattern = "/tmp/qel-" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a folder " + pattern);
    }
    path_ = pattern;
  }
  // Folders a case left without write permission are opened again first, so
  // that their entries can go.
  ~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code walking, ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(path_, walking);
         !walking && it != fs::recursive_directory_iterator(); it.increment(walking)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace qel::testing
