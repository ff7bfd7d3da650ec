#include "kmr_common/base/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kmr_common {

Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_error("cannot create folder " + at.string() + ": " +
                        std::error_code(errno, std::generic_category()).message());
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_error("not a folder: " + dir.string());
  return ok_status();
}

}  // namespace kmr_common
