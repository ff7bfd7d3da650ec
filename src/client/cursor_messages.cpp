#include "client/cursor_messages.hpp"

#include "common/cursor_digest.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/media.hpp"
#include "protocol/version.hpp"
#include "common/session_events.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};

constexpr std::string_view kStableCursorIds = "1.5.0";

}  // namespace

kmr_common::Result<kmr::CursorData> decode_cursor_data(const kmr::CursorData& cursor) {
  kmr::CursorData out = cursor;
  if (auto s = protocol::validate_cursor_data(out); !s.ok()) return s.error_value();
  return out;
}

kmr::CursorData decoded_cursor_data(uint64_t id, const kmr::CursorData& decoded, kmr_common::Bytes colors) {
  kmr::CursorData c;
  c.id = id;
  c.hotx = decoded.hotx;
  c.hoty = decoded.hoty;
  c.width = decoded.width;
  c.height = decoded.height;
  c.colors = std::move(colors);
  return c;
}

void CursorCache::insert(kmr::CursorData cursor) {
  std::lock_guard lk(mu_);
  const uint64_t id = cursor.id;
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    bytes_ -= it->second.colors.size();
    by_id_.erase(it);
    std::erase(order_, id);
  }
  bytes_ += cursor.colors.size();
  by_id_.emplace(id, std::move(cursor));
  order_.push_back(id);
  while (order_.size() > 1 && (by_id_.size() > kMaxEntries || bytes_ > kMaxBytes)) evict_oldest();
}

void CursorCache::evict_oldest() {
  const uint64_t id = order_.front();
  order_.pop_front();
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    bytes_ -= it->second.colors.size();
    by_id_.erase(it);
  }
}

std::optional<kmr::CursorData> CursorCache::get(uint64_t id) const {
  std::lock_guard lk(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

size_t CursorCache::size() const {
  std::lock_guard lk(mu_);
  return by_id_.size();
}

void CursorHandler::set_peer_version(std::string_view version) {
  legacy_ = protocol::version_below(version, kStableCursorIds);
}

bool CursorHandler::handle_message(const kmr::Message& msg) {
  if (msg.has_cursor_data()) {
    handle_cursor_data(msg.cursor_data());
  } else if (msg.has_cursor_id()) {
    handle_cursor_id(msg.cursor_id());
  } else if (msg.has_cursor_position()) {
    handle_cursor_position(msg.cursor_position());
  } else {
    return false;
  }
  return true;
}

void CursorHandler::handle_cursor_position(const kmr::CursorPosition& pos) { ui_.set_cursor_position(pos.x, pos.y); }

void CursorHandler::handle_cursor_id(uint64_t id) { ui_.set_cursor_id(legacy_ ? map_legacy_cursor_id(id) : id); }

void CursorHandler::handle_cursor_data(const kmr::CursorData& cursor) {
  if (legacy_) {
    handle_legacy_cursor_data(cursor);
    return;
  }
  // A cursor that fails its checks counts as its id alone.
  const protocol::ReceivedCursor received = protocol::receive_cursor_data(cursor);
  if (!received.image) {
    ui_.set_cursor_id(received.id);
    return;
  }
  cache_cursor(decoded_cursor_data(cursor.id, *received.image, cursor.colors));
  ui_.set_cursor_data(*received.image);
}

void CursorHandler::handle_legacy_cursor_data(const kmr::CursorData& cursor) {
  const uint64_t h = common::cursor_digest(cursor.width, cursor.height, cursor.hotx, cursor.hoty, cursor.colors.span());
  const auto push_id = [&] { ui_.push_session_event(session_events::cursor_id, {{"id", std::to_string(h)}}); };
  if (known_.count(h)) {
    remember_legacy_cursor(cursor.id, h);
    push_id();
    return;
  }
  auto decoded = decode_cursor_data(cursor);
  if (!decoded.ok()) {
    KMR_LOG_WARN(logger, "Rejected cursor {}: {}", cursor.id, decoded.error());
    if (auto it = id_map_.find(cursor.id); it != id_map_.end()) it->second = h;
    push_id();
    return;
  }
  remember_legacy_cursor(cursor.id, h);
  cache_cursor(decoded_cursor_data(h, *decoded, cursor.colors));
  decoded->id = h;
  ui_.set_cursor_data(*decoded);
}

void CursorHandler::remember_legacy_cursor(uint64_t id, uint64_t hash) {
  if (auto [it, added] = id_map_.insert_or_assign(id, hash); added) {
    id_order_.push_back(id);
    if (id_order_.size() > kMaxLegacyEntries) {
      id_map_.erase(id_order_.front());
      id_order_.pop_front();
    }
  }
  if (known_.insert(hash).second) {
    known_order_.push_back(hash);
    if (known_order_.size() > kMaxLegacyEntries) {
      known_.erase(known_order_.front());
      known_order_.pop_front();
    }
  }
}

uint64_t CursorHandler::map_legacy_cursor_id(uint64_t id) const {
  auto it = id_map_.find(id);
  return it == id_map_.end() ? id : it->second;
}

}  // namespace marivolte::client
