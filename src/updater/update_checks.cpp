#include "updater/update_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::updater {

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::updater"};
constexpr auto kPlistTimeout = std::chrono::seconds(30);

std::string trimmed(std::string_view s) { return std::string(marivolte::common::trim(s)); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One value of a plist through PlistBuddy; the texts name what was read.
struct PlistTexts {
  std::string failed, not_utf8, empty;
};
Result<std::string> plist_value(platform::SystemCommands& commands, const std::string& key, const fs::path& plist,
                                const PlistTexts& t) {
  KMR_TRY_ASSIGN(auto out, commands.capture({"/usr/libexec/PlistBuddy", "-c", "Print :" + key, plist.string()},
                                            kPlistTimeout));
  if (out.exit_code != 0) return make_error(t.failed + trimmed(out.out));
  if (!kmr_common::is_valid_utf8(out.out)) return make_error(t.not_utf8 + "invalid UTF-8 sequence");
  std::string v = trimmed(out.out);
  if (v.empty()) return make_error(t.empty);
  return v;
}

// Whether `p` lies under `root`, component by component.
bool under(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

}  // namespace

Status validate_app_name(std::string_view name) {
  if (name.empty()) return make_error("Application name must not be empty.");
  bool ok = ascii_alnum(name[0]) || name[0] == '_';
  for (char c : name) ok = ok && (ascii_alnum(c) || c == '-' || c == '_');
  if (!ok) {
    return make_error(
        "Application name must start with a letter, number, or underscore and contain only letters, numbers, "
        "hyphens, and underscores.");
  }
  return {};
}

Status copy_required_plist(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return make_error("[root-update] required installed plist is missing: " + from.string());
    return make_error(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return make_error("[root-update] plist is not a regular file: " + from.string());
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error(ec.message());
  fs::permissions(to, static_cast<fs::perms>(st.st_mode & 07777), ec);
  if (ec) return make_error(ec.message());
  return {};
}

Status validate_update_bundle_tree(const fs::path& path, const std::optional<fs::path>& framework_root) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return make_error(std::strerror(errno));
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return make_error(ec.message());
    for (const auto& entry : it) {
      std::optional<fs::path> root = framework_root;
      const std::string name = entry.path().filename().string();
      if (kmr_common::is_valid_utf8(name) && name.size() >= 10 && name.ends_with(".framework") &&
          entry.is_directory(ec) && !entry.is_symlink(ec)) {
        root = entry.path();
      }
      KMR_TRY(validate_update_bundle_tree(entry.path(), root));
    }
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (!framework_root) return make_error("[root-update] symlink outside framework: " + path.string());
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return make_error(ec.message());
    if (target.is_relative()) {
      fs::path parent = path.parent_path();
      target = (parent.empty() ? fs::path("/") : parent) / target;
    }
    const fs::path real_target = fs::canonical(target, ec);
    if (ec) return make_error(ec.message());
    const fs::path real_root = fs::canonical(*framework_root, ec);
    if (ec) return make_error(ec.message());
    if (!under(real_target, real_root)) return make_error("[root-update] symlink in update bundle: " + path.string());
    return {};
  }
  return make_error("[root-update] unsupported file in update bundle: " + path.string());
}

Result<std::string> read_bundle_identifier(platform::SystemCommands& commands, const fs::path& bundle) {
  const std::string k = "CFBundleIdentifier";
  return plist_value(commands, k, bundle / "Contents/Info.plist",
                     {"[root-update] failed to read bundle plist value " + k + ": ",
                      "[root-update] bundle plist value " + k + " is not UTF-8: ",
                      "[root-update] bundle plist value " + k + " is empty"});
}

Result<std::string> read_staged_bundle_version(platform::SystemCommands& commands, const fs::path& plist) {
  return plist_value(commands, "CFBundleShortVersionString", plist,
                     {"[root-update] failed to read staged bundle version: ",
                      "[root-update] staged bundle version is not UTF-8: ", "[root-update] staged bundle version is empty"});
}

void report_update_script_markers(std::string_view output) {
  if (output.find("UPDATE_CLEANUP_FAILED_AFTER_COMMIT") != std::string_view::npos) {
    KMR_LOG_WARN(logger, "Update committed, but temporary update cleanup failed");
  }
  if (output.find("UPDATE_DMG_FALLBACK") != std::string_view::npos) {
    KMR_LOG_WARN(logger, "/usr/sbin/diskutil not found; fell back to hdiutil for DMG operations");
  }
}

}  // namespace marivolte::updater
