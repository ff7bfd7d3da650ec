#include "common/app_identity.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/settings_maps.hpp"

namespace marivolte::common {

namespace fs = std::filesystem;

std::string fill_app_identity(std::string_view templ, const std::optional<std::string>& bundle_id) {
  std::string s(templ);
  if (bundle_id) replace_all(s, "com.dovrent.veltrano", *bundle_id);
  const std::string app = kmr_common::config::APP_NAME().get();
  replace_all(s, "veltrano", utf8_lower(app));
  replace_all(s, "Veltrano", app);
  return s;
}

std::string ensure_dir(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) fs::create_directories(p, ec);
  return fs::exists(p, ec) ? p.string() : std::string();
}

namespace {
std::string first_existing(std::initializer_list<fs::path> ps) {
  std::error_code ec;
  for (const auto& p : ps) {
    if (!p.empty() && fs::exists(p, ec)) return p.string();
  }
  return {};
}
}  // namespace

std::string default_video_save_directory(const VideoDirSources& s) {
  if (auto o = trim(s.option); !o.empty()) return std::string(o);
  const std::string app = kmr_common::config::APP_NAME().get();
  if (s.home) {
    if (s.videos) {
      if (auto d = ensure_dir(*s.videos / app); !d.empty()) return d;
    }
    auto d = first_existing({s.videos.value_or(fs::path()), s.desktop.value_or(fs::path()), *s.home});
    if (!d.empty()) return d;
  }
  if (s.console_home) {
    if (auto d = ensure_dir(*s.console_home / "Movies" / app); !d.empty()) return d;
    auto d = first_existing({*s.console_home / "Movies", *s.console_home / "Desktop", *s.console_home});
    if (!d.empty()) return d;
  }
  if (s.exe_dir) {
    if (auto d = ensure_dir(*s.exe_dir / "videos"); !d.empty()) return d;
    return s.exe_dir->string();
  }
  return {};
}

std::string default_video_save_directory() {
  return default_video_save_directory(
      system_video_dir_sources(kmr_common::config::LocalConfig::get_option_from_file("video-save-directory")));
}

VideoDirSources system_video_dir_sources(std::string option) {
  VideoDirSources s;
  s.option = std::move(option);
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    s.home = fs::path(h);
    // XDG defaults; user-dirs.dirs may rename them, but the defaults are what most desktops use.
    s.videos = *s.home / "Videos";
    s.desktop = *s.home / "Desktop";
    s.console_home = s.home;
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) s.exe_dir = exe.parent_path();
  return s;
}

}  // namespace marivolte::common
