#include "kmr_common/config/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/config/text_util.hpp"

namespace kmr_common::config {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// HOME, else the password database entry of the real user.
std::optional<std::filesystem::path> user_home() {
  if (auto h = env("HOME")) return to_preferences_path(*h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return to_preferences_path(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it holds an absolute path, else
// <home>/<fallback>; nothing without a home.
std::optional<std::filesystem::path> xdg_base(const char* var, const char* fallback) {
  if (auto v = env(var); v && std::filesystem::path(*v).is_absolute()) return std::filesystem::path(*v);
  if (auto h = user_home()) return *h / fallback;
  return std::nullopt;
}

std::string folder_name() {
  std::string org = ORG().get();
  std::string app = APP_NAME().get();
  std::string out;
  for (const std::string* part : {&org, &app}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '.';
    out += replace_all(*part, " ", "-");
  }
  return out;
}

// Where the login manager makes the users' runtime folders; tests move it.
struct RuntimeBase {
  std::mutex mu;
  std::string path = "/run/user";
  std::string load() {
    std::lock_guard g(mu);
    return path;
  }
};
RuntimeBase& runtime_base_cell() {
  static auto* cell = new RuntimeBase;  // never destroyed: used during exit
  return *cell;
}

// Root's folders lie in "/run/<app>": only root makes names in /run, so no
// user can plant at them or hold them with a mount.
std::string root_ipc_base() {
  std::string app = APP_NAME().get();
  for (char& ch : app) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return "/run/" + app;
}

bool is_root_scoped(std::string_view postfix) {
  return postfix == "_service" || (postfix.size() >= 8 && postfix.substr(0, 8) == "_uinput_");
}

}  // namespace

namespace testing {
void set_runtime_base(std::string path) {
  RuntimeBase& c = runtime_base_cell();
  std::lock_guard g(c.mu);
  c.path = std::move(path);
}
}  // namespace testing

std::filesystem::path to_preferences_path(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s)) return p;
  return replace_all(s, "Application Support", "Preferences");
}

std::optional<std::string> user_runtime_dir(uint32_t uid) {
  if (uid == 0) return std::nullopt;
  const std::string base = runtime_base_cell().load();
  struct stat parent {}, own {};
  if (base.empty() || ::lstat(base.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) || parent.st_uid != 0 ||
      (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
  const std::string dir = base + "/" + std::to_string(uid);
  if (::lstat(dir.c_str(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != uid) return std::nullopt;
  return dir;
}

std::string ipc_dir(uint32_t uid, std::string_view postfix) {
  if (is_root_scoped(postfix)) return root_ipc_base() + "/service";
  if (uid == 0) return root_ipc_base() + "/root";
  if (auto runtime = user_runtime_dir(uid)) return *runtime + "/" + APP_NAME().get();
  return "/tmp/" + APP_NAME().get() + "-" + std::to_string(uid);
}

std::filesystem::path ConfigPaths::get_home() {
  if (auto h = user_home()) return *h;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec && !cwd.empty()) return cwd;
  if (auto t = env("TMPDIR")) return *t;
  return "/tmp";
}

std::filesystem::path settings_folder() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return {};
  return to_preferences_path(*base / folder_name());
}

std::filesystem::path ConfigPaths::path(const std::filesystem::path& name) {
  auto folder = settings_folder();
  if (folder.empty()) return {};
  return folder / name;
}

std::filesystem::path ConfigPaths::file_(std::string_view suffix) {
  // Whatever extension the name has, ".toml" follows it (My.App -> My.App.toml).
  std::string name = APP_NAME().get();
  name += suffix;
  name += ".toml";
  return path(name);
}

std::filesystem::path ConfigPaths::log_path() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base) return {};
  return *base / APP_NAME().get() / "log";
}

std::string ConfigPaths::ipc_path(std::string_view postfix) {
  return ipc_path_for_uid(static_cast<uint32_t>(geteuid()), postfix);
}

std::string ConfigPaths::ipc_path_for_uid(uint32_t uid, std::string_view postfix) {
  std::string p = ipc_dir(uid, postfix);
  p += "/ipc";
  p += postfix;
  return p;
}

}  // namespace kmr_common::config
