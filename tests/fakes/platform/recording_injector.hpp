// A recording injector for Vorix and the input service: keeps a pointer, a
// set of keys down, a layout (character -> X keycode) and logs every event as
// one short text ("move 10,20", "key 37 down", "button 1 up", "type é").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorix/inject/injector.hpp"

namespace fakes {

class RecordingInjector final : public vorix::Injector {
 public:
  // Shared with the test, which keeps reading it after Vorix took the injector.
  struct State {
    mutable std::mutex mu;
    vorix::Point size{1920, 1080};
    vorix::Point pointer{0, 0};
    std::set<uint8_t> keys_down;
    bool caps = false;
    std::map<char32_t, uint8_t> layout;  // US letters by default
    std::vector<std::string> events;
    std::vector<std::string> take();
  };

  RecordingInjector();
  std::shared_ptr<State> state() const { return s_; }

  vorix::Point main_display_size() override;
  vorix::Point pointer() override;
  uint32_t pressed_buttons() override { return 0; }
  void move_to(int32_t x, int32_t y) override;
  void button(uint8_t number, bool down) override;
  void key(uint8_t keycode, bool down) override;
  bool key_is_down(uint8_t keycode) override;
  bool caps_locked() override;
  void type_text(std::string_view cluster) override;
  std::optional<uint8_t> keycode_for_char(char32_t c) override;

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace fakes
