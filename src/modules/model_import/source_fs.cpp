#include "modules/model_import/source_fs.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "util/fs.hpp"

namespace velmora::model_import {

std::expected<std::vector<std::string>, ListingError> sorted_entry_names(
    const std::filesystem::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = fd ? util::duplicate_dir_stream(fd.get()) : nullptr;
  if (stream == nullptr) {
    return std::unexpected(ListingError{true, std::error_code(errno, std::generic_category())});
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(
            ListingError{false, std::error_code(errno, std::generic_category())});
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::ranges::sort(names);
  return names;
}

std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path) {
  const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr),
                                                        &std::free);
  if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(resolved.get());
}

}  // namespace velmora::model_import
