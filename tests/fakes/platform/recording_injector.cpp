/*
 * Stands in for a real input injector by writing each move, button, key and text event to a shared
 * log instead of sending it. The state sits behind one mutex, so a test can read it while another
 * thread injects.
 */
#include "tests/fakes/platform/recording_injector.hpp"

#include <fmt/format.h>

#include <utility>

namespace fakes {

// Hands over the log and leaves it empty, so each call returns the events since the one before.
std::vector<std::string> RecordingInjector::State::take() {
  std::lock_guard lk(mu);
  return std::exchange(events, {});
}

RecordingInjector::RecordingInjector() {
  // The US layout's letter row keys (X keycodes).
  const std::string rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  // Keycodes run on without gaps within a row: 'e' is 24 + 2 = 26 and 'm' is 52 + 6 = 58.
  const uint8_t first[] = {24, 38, 52};
  for (int r = 0; r < 3; ++r) {
    for (size_t i = 0; i < rows[r].size(); ++i) s_->layout[static_cast<char32_t>(rows[r][i])] = first[r] + i;
  }
}

vorix::Point RecordingInjector::main_display_size() {
  std::lock_guard lk(s_->mu);
  return s_->size;
}
vorix::Point RecordingInjector::pointer() {
  std::lock_guard lk(s_->mu);
  return s_->pointer;
}
void RecordingInjector::move_to(int32_t x, int32_t y) {
  std::lock_guard lk(s_->mu);
  s_->pointer = {x, y};
  s_->events.push_back(fmt::format("move {},{}", x, y));
}
void RecordingInjector::button(uint8_t number, bool down) {
  std::lock_guard lk(s_->mu);
  s_->events.push_back(fmt::format("button {} {}", number, down ? "down" : "up"));
}
// A repeated press is logged again, though the set holds the key once.
void RecordingInjector::key(uint8_t keycode, bool down) {
  std::lock_guard lk(s_->mu);
  if (down) {
    s_->keys_down.insert(keycode);
  } else {
    s_->keys_down.erase(keycode);
  }
  s_->events.push_back(fmt::format("key {} {}", keycode, down ? "down" : "up"));
}
bool RecordingInjector::key_is_down(uint8_t keycode) {
  std::lock_guard lk(s_->mu);
  return s_->keys_down.count(keycode) > 0;
}
bool RecordingInjector::caps_locked() {
  std::lock_guard lk(s_->mu);
  return s_->caps;
}
void RecordingInjector::type_text(std::string_view cluster) {
  std::lock_guard lk(s_->mu);
  s_->events.push_back(fmt::format("type {}", cluster));
}
// The default layout has lower-case letters alone, so 'A' gives nullopt until a test adds it.
std::optional<uint8_t> RecordingInjector::keycode_for_char(char32_t c) {
  std::lock_guard lk(s_->mu);
  auto it = s_->layout.find(c);
  if (it == s_->layout.end()) return std::nullopt;
  return it->second;
}

}  // namespace fakes
