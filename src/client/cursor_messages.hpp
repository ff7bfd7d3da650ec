// The remote cursor on the controlling side: checking and unpacking a peer's
// CursorData, the session's cursor cache (the compressed form, from which the
// UI asks for a shape again by id), and the handling of cursor_data,
// cursor_id and cursor_position, with content-hash ids for peers older than
// 1.5.0, whose ids are not stable.
//
// The session owns one CursorCache (any thread, behind its mutex). The
// session loop owns one CursorHandler and calls it on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::client {

// The checked cursor with `colors` unpacked to width × height × 4 RGBA bytes.
kmr_common::Result<kmr::CursorData> decode_cursor_data(const kmr::CursorData& cursor);
// A CursorData with the given id, the decoded cursor's hotspot and size, and `colors`.
kmr::CursorData decoded_cursor_data(uint64_t id, const kmr::CursorData& decoded, kmr_common::Bytes colors);

// Insert-or-replace by id, lookup by id. Capped in entries and bytes, the
// oldest insertions going first: a peer may send any number of shapes.
class CursorCache {
 public:
  static constexpr size_t kMaxEntries = 128;
  // A shape packs to at most about 1 MiB; real ones are a few KiB.
  static constexpr size_t kMaxBytes = 16u << 20;

  void insert(kmr::CursorData cursor);
  std::optional<kmr::CursorData> get(uint64_t id) const;
  size_t size() const;

 private:
  void evict_oldest();

  mutable std::mutex mu_;
  std::map<uint64_t, kmr::CursorData> by_id_;
  std::deque<uint64_t> order_;
  size_t bytes_ = 0;
};

// What cursor handling shows on the session's UI.
class CursorUi {
 public:
  virtual ~CursorUi() = default;
  virtual void set_cursor_data(const kmr::CursorData& decoded) = 0;
  virtual void set_cursor_id(uint64_t id) = 0;
  virtual void set_cursor_position(int32_t x, int32_t y) = 0;
  // The session event of the legacy path ("cursor_id" with "id").
  virtual void push_session_event(std::string_view name, std::vector<std::pair<std::string, std::string>> fields) = 0;
};

class CursorHandler {
 public:
  // The legacy tables live for the session; this many ids and hashes each
  // cover any honest peer, beyond it the oldest entries go.
  static constexpr size_t kMaxLegacyEntries = 4096;

  CursorHandler(CursorUi& ui, CursorCache& cache) : ui_(ui), cache_(cache) {}

  // The peer's version decides the id scheme; set after login.
  void set_peer_version(std::string_view version);
  bool is_legacy_cursor_peer() const { return legacy_; }

  // cursor_data, cursor_id and cursor_position; false for any other message.
  bool handle_message(const kmr::Message& msg);

  void handle_cursor_data(const kmr::CursorData& cursor);
  void handle_cursor_id(uint64_t id);
  void handle_cursor_position(const kmr::CursorPosition& pos);

  size_t legacy_ids() const { return id_map_.size(); }
  size_t legacy_hashes() const { return known_.size(); }

 private:
  void handle_legacy_cursor_data(const kmr::CursorData& cursor);
  void remember_legacy_cursor(uint64_t id, uint64_t hash);
  uint64_t map_legacy_cursor_id(uint64_t id) const;
  void cache_cursor(kmr::CursorData cursor) { cache_.insert(std::move(cursor)); }

  CursorUi& ui_;
  CursorCache& cache_;
  bool legacy_ = false;
  std::unordered_map<uint64_t, uint64_t> id_map_;
  std::deque<uint64_t> id_order_;
  std::unordered_set<uint64_t> known_;
  std::deque<uint64_t> known_order_;
};

}  // namespace marivolte::client
