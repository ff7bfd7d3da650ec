// The account caches: the address books (<APP_NAME>_ab) and the groups
// (<APP_NAME>_group), each the UI's JSON text compressed with zstd and sealed
// with the machine key. Stores go through the store frame (temporary file,
// 0600, rename), so a load never sees half a file; a cache that does not open
// or read is removed. Nothing is held in memory. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kmr_common::config {

// The compressed text must fit this; larger caches are not stored.
inline constexpr size_t kMaxCacheCompressedSize = 67108864;

struct AbPeer {
  std::string id;
  std::string hash;
  std::string username;
  std::string hostname;
  std::string platform;
  std::string alias;
  std::vector<std::string> tags;
  friend bool operator==(const AbPeer&, const AbPeer&) = default;
};

struct AbEntry {
  std::string guid;
  std::string name;
  std::vector<AbPeer> peers;
  std::vector<std::string> tags;
  std::string tag_colors;
  friend bool operator==(const AbEntry&, const AbEntry&) = default;
};

struct Ab {
  std::string access_token;
  std::vector<AbEntry> ab_entries;
  friend bool operator==(const Ab&, const Ab&) = default;

  static std::filesystem::path path();
  static void store(std::string_view json);
  static Ab load();
  static void clear();
};

struct GroupUser {
  std::string name;
  std::string display_name;
  friend bool operator==(const GroupUser&, const GroupUser&) = default;
};

struct GroupPeer {
  std::string id;
  std::string username;
  std::string hostname;
  std::string platform;
  std::string login_name;
  friend bool operator==(const GroupPeer&, const GroupPeer&) = default;
};

struct DeviceGroup {
  std::string name;
  friend bool operator==(const DeviceGroup&, const DeviceGroup&) = default;
};

struct Group {
  std::string access_token;
  std::vector<GroupUser> users;
  std::vector<GroupPeer> peers;
  std::vector<DeviceGroup> device_groups;
  friend bool operator==(const Group&, const Group&) = default;

  static void store(std::string_view json);
  static Group load();
  static void clear();
};

bool is_legacy_address_book(const AbEntry& e);

}  // namespace kmr_common::config
