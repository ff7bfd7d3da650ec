#include "kmr_common/module/shared_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kmr_common/log/log.hpp"

namespace kmr_common::module {
namespace {

const kmr_common::log::Logger logger{"kmr_common::module"};

using kmr_common::log::Level;

bool host_log_enabled(int level, const char* target, size_t target_size) noexcept {
  try {
    // Logger keeps a view: the target text lives in the module, which is never unloaded.
    return kmr_common::log::Logger{std::string_view(target, target_size)}.enabled(static_cast<Level>(level));
  } catch (...) {
    return false;
  }
}

void host_log_write(int level, const char* target, size_t target_size, int line, const char* msg,
                    size_t msg_size) noexcept {
  try {
    kmr_common::log::Logger{std::string_view(target, target_size)}.write(static_cast<Level>(level), line,
                                                                          std::string_view(msg, msg_size));
  } catch (...) {
  }
}

// The object holding this code (libmarivolte, or the program it is linked
// into), as a real path.
std::filesystem::path own_object() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&host_log_write), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path{} : p;
}

// Why `p` is not trusted as far as the loader: it must be owned by root or by
// the loader's owner, be no link, and not be writable by group or others
// (whoever can write it, or its folder, can run code in every process that
// loads it, root's daemon included). Empty when trusted.
std::string untrusted(const std::filesystem::path& p, uid_t owner) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (st.st_uid != 0 && st.st_uid != owner) return "it belongs to uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others than its owner may write to it";
  return {};
}

// A module file and its folder, both trusted; empty when they are.
std::string untrusted_module(const std::filesystem::path& m, uid_t owner) {
  if (auto why = untrusted(m.parent_path(), owner); !why.empty()) return m.parent_path().string() + ": " + why;
  if (auto why = untrusted(m, owner); !why.empty()) return m.string() + ": " + why;
  return {};
}

// In a build folder the modules lie in its modules/ folder, above the object
// that loads them: the nearest folder holding CMakeCache.txt, itself trusted.
// No path of the build is compiled in, so two builds of one commit are the
// same bytes.
std::filesystem::path build_tree_module(const std::filesystem::path& own, const std::string& file, uid_t owner) {
  std::error_code ec;
  for (auto d = own; !d.empty(); d = d.parent_path()) {
    if (std::filesystem::exists(d / "CMakeCache.txt", ec))
      return untrusted(d, owner).empty() ? d / "modules" / file : std::filesystem::path{};
    if (d == d.root_path()) break;
  }
  return {};
}

kmr_common::Result<const void*> load(const std::string& file, const std::string& entry, Scope scope) {
  std::vector<std::filesystem::path> candidates;
  const auto object = own_object();
  struct stat loader{};
  if (object.empty() || ::stat(object.c_str(), &loader) != 0)
    return kmr_common::make_error("the module " + file + " is not installed (the loading object is not known)");
  const auto own = object.parent_path();
  candidates.push_back(own / file);
  if (auto m = build_tree_module(own, file, loader.st_uid); !m.empty()) candidates.push_back(m);
  std::string tried;  // each path looked at, and why one there was refused
  for (const auto& path : candidates) {
    std::error_code ec;
    tried += (tried.empty() ? "" : ", ") + path.string();
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
    if (auto why = untrusted_module(path, loader.st_uid); !why.empty()) {
      tried += " (refused: " + why + ")";
      continue;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | (scope == Scope::global ? RTLD_GLOBAL : RTLD_LOCAL));
    if (h == nullptr) {
      const char* why = dlerror();
      return kmr_common::make_error("the module " + path.string() + " could not be loaded: " +
                                    (why ? why : "unknown error"));
    }
    auto fn = reinterpret_cast<ModuleEntry>(dlsym(h, entry.c_str()));
    if (fn == nullptr) {
      return kmr_common::make_error("the module " + path.string() + " has no entry point " + entry);
    }
    static const ModuleHost host{kModuleAbi, &host_log_enabled, &host_log_write};
    const void* factory = fn(&host);
    if (factory == nullptr) {
      return kmr_common::make_error("the module " + path.string() + " is from another build: it refused module ABI " +
                                    std::to_string(kModuleAbi));
    }
    // The UI's module is a milestone of the start; the others come with a
    // capability's first use and would only crowd the log.
    if (scope == Scope::global) {
      KMR_LOG_INFO(logger, "loaded module {}", path.string());
    } else {
      KMR_LOG_DEBUG(logger, "loaded module {}", path.string());
    }
    return factory;
  }
  return kmr_common::make_error("the module " + file + " is not installed (looked at " + tried + ")");
}

}  // namespace

kmr_common::Result<const void*> open_module(const std::string& file, const std::string& entry, Scope scope) {
  static std::mutex mu;
  // An answer for one entry is no answer for another, nor a local open a global one.
  using Key = std::tuple<std::string, std::string, Scope>;
  static std::map<Key, kmr_common::Result<const void*>> opened;
  std::lock_guard lock(mu);
  Key key{file, entry, scope};
  auto it = opened.find(key);
  if (it == opened.end()) {
    auto r = load(file, entry, scope);
    if (!r.ok()) KMR_LOG_WARN(logger, "{}", r.error());
    it = opened.emplace(std::move(key), std::move(r)).first;
  }
  return it->second;
}

}  // namespace kmr_common::module
