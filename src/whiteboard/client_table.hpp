// The whiteboard client's table of peers that show their pointer: one entry
// per whiteboard key ("<connection id>-cursor"), and the throttle that turns
// a peer's mouse input into the pointer events sent to the overlay. Of a
// steady stream of moves every fourth goes at once; the newest of the others
// waits until its key has been quiet for more than 300 ms (flush()). A click
// first sends the move it held back, then itself at the last position sent.
//
// Owned by the whiteboard client; the time comes from the injected clock.
// Threading: one lock; any thread (input, connection tasks, the flush tick).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/data.hpp"
#include "kmr_common/config/clock.hpp"

namespace marivolte::whiteboard {

struct Outgoing {
  std::string key;
  ipc::CustomEvent event;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

class ClientTable {
 public:
  static constexpr std::chrono::milliseconds kQuiet{300};
  static constexpr size_t kSendEvery = 4;

  explicit ClientTable(const kmr_common::config::Clock& clock) : clock_(clock) {}

  // A key already present keeps its state.
  void add(const std::string& key);
  // How many keys remain.
  size_t remove(const std::string& key);
  bool empty();
  // The events to send now for one input of `key`; none for an unknown key.
  std::vector<Outgoing> on_input(const std::string& key, ipc::CustomEvent event);
  // The held moves of keys quiet for more than 300 ms, taken out.
  std::vector<Outgoing> flush();

 private:
  struct Client {
    std::optional<ipc::Cursor> pending;
    std::chrono::steady_clock::time_point last_update;
    size_t moves = 0;
    ipc::FiniteFloat last_x, last_y;  // of the last move sent from on_input
  };
  static void sent(Client& c, const std::string& key, ipc::Cursor move, std::vector<Outgoing>& out);

  const kmr_common::config::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Client> clients_;
};

}  // namespace marivolte::whiteboard
