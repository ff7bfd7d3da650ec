#include "whiteboard/client_table.hpp"

#include <utility>

namespace marivolte::whiteboard {

using CursorEvent = ipc::Newtype<"Cursor", ipc::Cursor>;

void ClientTable::add(const std::string& key) {
  std::lock_guard lk(mu_);
  if (clients_.contains(key)) return;
  Client c;
  c.last_update = clock_.steady_now();
  clients_.emplace(key, std::move(c));
}

size_t ClientTable::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  clients_.erase(key);
  return clients_.size();
}

bool ClientTable::empty() {
  std::lock_guard lk(mu_);
  return clients_.empty();
}

void ClientTable::sent(Client& c, const std::string& key, ipc::Cursor move, std::vector<Outgoing>& out) {
  c.last_x = move.x;
  c.last_y = move.y;
  out.push_back({key, CursorEvent{std::move(move)}});
}

std::vector<Outgoing> ClientTable::on_input(const std::string& key, ipc::CustomEvent event) {
  std::vector<Outgoing> out;
  std::lock_guard lk(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return out;
  Client& c = it->second;
  auto* cursor = std::get_if<CursorEvent>(&event);
  if (cursor == nullptr) {
    out.push_back({key, std::move(event)});
    return out;
  }
  ipc::Cursor now = std::move(cursor->value);
  ++c.moves;
  c.last_update = clock_.steady_now();
  if (now.btns != 0) {
    if (c.pending) {
      sent(c, key, std::move(*std::exchange(c.pending, std::nullopt)), out);
      c.moves = 0;
    }
    // Shown where the pointer was last sent, not where the click says.
    now.x = c.last_x;
    now.y = c.last_y;
    out.push_back({key, CursorEvent{std::move(now)}});
    return out;
  }
  if (c.moves < kSendEvery) {
    c.pending = std::move(now);
    return out;
  }
  c.moves = 0;
  c.pending.reset();
  sent(c, key, std::move(now), out);
  return out;
}

std::vector<Outgoing> ClientTable::flush() {
  std::vector<Outgoing> out;
  std::lock_guard lk(mu_);
  const auto now = clock_.steady_now();
  for (auto& [key, c] : clients_) {
    if (!c.pending || std::chrono::floor<std::chrono::milliseconds>(now - c.last_update) <= kQuiet) continue;
    // A flushed move does not become the click position.
    out.push_back({key, CursorEvent{std::move(*std::exchange(c.pending, std::nullopt))}});
    c.moves = 0;
  }
  return out;
}

}  // namespace marivolte::whiteboard
