// PeerConfig: what the controlling side keeps about one peer, one TOML file
// per peer under "peers/" in the settings folder.
//
// The record (members in file order, tolerant reader with user-default
// fallbacks, ordered writer) and its store: file names, load and store with
// the password fields sealed on disk, the per-peer trusted-device credential
// that only the trusted-device client touches, removal, listing newest first
// and the JSON text the UI asks for. No record is kept in memory: each load
// reads the file, each store rewrites it.
//
// Lock order: Config's read lock (load, store), then the peer-file mutex
// (read-then-write of one file), then the lock of new_stored_peers(). Any
// thread.
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/settings_file.hpp"

namespace kmr_common::config {

struct Resolution {
  int32_t w = 0;
  int32_t h = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

struct PeerInfoSerde {
  std::string username;
  std::string hostname;
  std::string platform;
  friend bool operator==(const PeerInfoSerde&, const PeerInfoSerde&) = default;
};

struct TransferSerde {
  std::vector<std::string> write_jobs;
  std::vector<std::string> read_jobs;
  friend bool operator==(const TransferSerde&, const TransferSerde&) = default;
};

struct PortForward {
  int32_t local_port = 0;
  std::string remote_host;
  int32_t remote_port = 0;
  friend bool operator==(const PortForward&, const PortForward&) = default;
};

using Size4 = std::array<int32_t, 4>;

// One entry of a listing: the id, the file's modification time, its path.
struct PeerFileEntry {
  std::string id;
  std::filesystem::file_time_type modified;
  std::filesystem::path path;
};

struct LoadedPeer;

class PeerConfig {
 public:
  // The 22 members that are not switches, in file order.
  enum class Field {
    password, trusted_device_v2, size, size_ft, size_pf, view_style, scroll_style, edge_scroll_edge_thickness,
    image_quality, custom_image_quality, port_forwards, direct_failures, keyboard_mode, reverse_mouse_wheel,
    displays_as_individual_windows, use_all_my_displays_for_the_remote_session, trackpad_speed,
    custom_resolutions, options, ui_ux, info, transfer,
  };
  // Top-level entries that are no fixed member, in text order; each may be taken once.
  struct FlattenedRest {
    struct Entry {
      std::string key;
      const toml::node* value;
      bool taken = false;
    };
    std::vector<Entry> entries;
  };

  std::vector<uint8_t> password;
  std::string trusted_device_v2;
  Size4 size{};
  Size4 size_ft{};
  Size4 size_pf{};
  std::string view_style;
  std::string scroll_style;
  int32_t edge_scroll_edge_thickness = 0;
  std::string image_quality;
  std::vector<int32_t> custom_image_quality;
  bool show_remote_cursor = false;
  bool lock_after_session_end = false;
  bool terminal_persistent = false;
  bool privacy_mode = false;
  bool allow_swap_key = false;
  std::vector<PortForward> port_forwards;
  int32_t direct_failures = 0;
  bool disable_audio = false;
  bool disable_clipboard = false;
  bool enable_file_copy_paste = false;
  bool show_quality_monitor = false;
  bool follow_remote_cursor = false;
  bool follow_remote_window = false;
  std::string keyboard_mode;
  bool view_only = false;
  bool show_my_cursor = false;
  bool sync_init_clipboard = false;
  std::string reverse_mouse_wheel;
  std::string displays_as_individual_windows;
  std::string use_all_my_displays_for_the_remote_session;
  int32_t trackpad_speed = 0;
  std::map<std::string, Resolution> custom_resolutions;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_ux;
  PeerInfoSerde info;
  TransferSerde transfer;

  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;

  // ---- record
  // The fixed member of a top-level key, or nothing for the flattened rest.
  static std::optional<Field> match_key(std::string_view key);
  // One of the nine switches kept as plain top-level keys; takes its entry.
  static Result<bool> read_flattened_toggle(FlattenedRest& rest, std::string_view key);
  // [user default "custom_image_quality" truncated to 32 bits], or [50].
  static std::vector<int32_t> default_custom_image_quality();
  static Result<PeerConfig> read_toml(const toml::table& t);
  static Result<std::string> write_toml(const PeerConfig& c);
  // Reads one peer file; nothing logged.
  static FileResult<PeerConfig> parse_file(const std::filesystem::path& file);

  // ---- store
  // A new record for a peer without a file, from the user defaults.
  static PeerConfig default_config();
  // The peer's file; empty for an id that cannot name a file (a NUL, or a name
  // that with the temporary suffix of a store would pass 255 bytes).
  static std::filesystem::path path(std::string_view id);
  // The peer's record with plain secrets and no credential; never fails.
  static PeerConfig load(std::string_view id);
  // Failures are also logged. A secret over the seal limit refuses the whole
  // store (sealing would write it empty); nothing is written then.
  static Status store(const PeerConfig& c, std::string_view id);
  // store without Config's lock (the caller holds it).
  static Status store_impl(const PeerConfig& c, std::string_view id);
  // The file's record exactly as stored; the default record for a missing file.
  static Result<PeerConfig> load_raw(const std::filesystem::path& file);
  static void remove(std::string_view id);
  static bool exists(std::string_view id);
  static std::vector<PeerFileEntry> peers_files(const std::optional<std::vector<std::string>>& filter);
  // Loads [from, to) of a listing (to: from + 100 when not given); returns the
  // peers and the index of the next batch.
  static std::pair<std::vector<LoadedPeer>, size_t> batch_peers(const std::vector<PeerFileEntry>& listing,
                                                                size_t from, std::optional<size_t> to);
  static std::vector<LoadedPeer> peers(const std::optional<std::vector<std::string>>& filter);

  // The record as compact JSON in member order (the credential never).
  std::string to_json() const;
};

struct LoadedPeer {
  std::string id;
  std::filesystem::file_time_type modified;
  PeerConfig config;
};

// The peer's trusted-device credential, read and written only here.
Result<std::string> peer_trusted_device_load(std::string_view id);
Status peer_trusted_device_store(std::string_view id, std::string credential, const PeerInfoSerde& info);

// Ids stored since the UI last asked.
struct NewStoredPeers {
  std::mutex mu;
  std::set<std::string> ids;
};
NewStoredPeers& new_stored_peers();
// Takes every id and leaves the set empty.
std::vector<std::string> main_get_new_stored_peers();

// The peer's settings as JSON (UI bridge).
std::string main_get_peer_sync(std::string_view id);

// A user-default text as a quality: truncated toward zero, saturated at the
// 32-bit limits, NaN as 0; 50 when it does not parse.
int32_t custom_image_quality_from_text(std::string_view text);

// The file name (without ".toml") of an id, or nothing for an id that cannot
// name a file.
std::optional<std::string> peer_file_stem(std::string_view id);
// The id of a listed file name (without ".toml").
std::string peer_id_from_stem(std::string_view stem);

}  // namespace kmr_common::config
