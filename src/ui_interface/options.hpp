// The UI process's copy of the background server's main options, and the
// app-level option access of the bridge: main options through the cache,
// per-peer options, local UI options, fixed and hard settings, avatar
// addresses and the common queries.
//
// Every option read answers from the cache and never waits for IPC. Writes
// go to the server and are mirrored in the cache. A write that changes one
// key is applied to the server's current map (fetched just before), never to
// a map built on this process's copy: that copy may miss what another
// process stored at the server since, and writing it back would undo that.
// When the server's map cannot be had, a single-key change goes to the cache
// and the local settings only, and an authentication change fails.
//
// Lifecycle: option_cache() is created on first use from the merged local
// options and lives as long as the process; the main-window link replaces it
// with the server's map every second (link.hpp). Tests make their own cache.
// Threading: any thread. The cache lock is held only to copy or change the
// map, never across IPC; writers of one cache are serialised by its writer
// lock, which is held across their IPC.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace marivolte::ui_interface {

using OptionMap = std::map<std::string, std::string>;

class OptionCache {
 public:
  explicit OptionCache(OptionMap initial = {}) : map_(std::move(initial)) {}
  OptionCache(const OptionCache&) = delete;
  OptionCache& operator=(const OptionCache&) = delete;

  // The empty text for an absent key.
  std::string get(std::string_view key) const;
  OptionMap snapshot() const;
  void replace(OptionMap m);
  // A non-empty value is stored, an empty one removes the key.
  void put(const std::string& key, const std::string& value);
  // A full map from the server: the cache first, then the synced flag, so a
  // reader that sees the flag finds the server's options.
  void store_synced(OptionMap m);
  bool synced() const;
  std::mutex& writer_mutex() { return writer_mu_; }

 private:
  mutable std::mutex mu_;
  OptionMap map_;
  mutable std::mutex synced_mu_;
  bool synced_ = false;
  std::mutex writer_mu_;
};

// The process-wide cache, first filled from Config::get_options().
OptionCache& option_cache();

// Side effects owned by other subsystems.
struct OptionHooks {
  // Starts the removal of the installed service; true when it started.
  std::function<bool()> uninstall_service;
  // Logs the audio restart line and raises the audio service's restart flag.
  std::function<void()> restart_audio;
};
// The uninstall of the platform's jobs (with a fresh main window after it);
// the audio restart is the audio service's own.
OptionHooks default_option_hooks();

std::string get_option(const OptionCache& cache, std::string_view key);
std::string get_option(std::string_view key);
// Compact JSON object, members in key order; empty when it cannot be written.
std::string get_options_json(const OptionCache& cache);
std::string get_options_json();
// A full map from the UI: the keys it changed relative to the cache are
// applied to the server's current map. An authentication change is sent
// first and cached only once the server confirmed it.
kmr_common::Status set_options(OptionCache& cache, const OptionMap& options);
kmr_common::Status set_options(const OptionMap& options);
kmr_common::Status set_option(OptionCache& cache, const std::string& key, const std::string& value);
kmr_common::Status set_option(const std::string& key, const std::string& value);
void set_option_with_side_effects(OptionCache& cache, const std::string& key, const std::string& value,
                                  const OptionHooks& hooks);
void set_option_with_side_effects(const std::string& key, const std::string& value);
bool option_synced();

bool main_is_option_fixed(std::string_view key);
std::string main_get_hard_option(std::string_view key);

std::string get_peer_option(const std::string& id, const std::string& key);
void set_peer_option(const std::string& id, const std::string& key, const std::string& value);
std::string get_local_option(std::string_view key);

std::string resolve_avatar_url(std::string_view avatar, const OptionCache& cache);
std::string resolve_avatar_url(std::string_view avatar);

// The download queries of main_get_common, owned by the updater.
struct CommonHooks {
  // The job's state as JSON text, or why there is none ("Downloader not found").
  std::function<kmr_common::Result<std::string>(const std::string& id)> download_state;
  // The verified download address of an update artefact.
  std::function<kmr_common::Result<std::string>(const std::string& rest)> verified_download_url;
  // The remote-modify permission last reported by the server.
  std::function<std::optional<bool>()> remote_modify;
};
CommonHooks default_common_hooks();
std::string main_get_common(std::string_view key, const CommonHooks& hooks);
std::string main_get_common(std::string_view key);

bool is_permanent_password_set();
bool is_local_permanent_password_set();

// The debug line of a failure the caller tolerates: the error, ", ", then
// target:file:line:column of the call.
void log_tolerated(const std::string& error, std::source_location at = std::source_location::current());

}  // namespace marivolte::ui_interface
