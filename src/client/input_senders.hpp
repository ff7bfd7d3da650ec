// The controlling side's mouse and touch input for the peer, the wake-up of
// the peer's screen before its operating-system password is typed, and the
// thread that types that password.
//
// The senders build the records and hand them to the session (InputSink),
// which queues them for its session loop; they never touch the stream. They
// run on the caller's thread; activate_remote_os() also waits on the
// caller's thread for its pauses (through the injected Sleep). The password
// thread has an owner that joins it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/message.hpp"

namespace marivolte::client {

// What the input senders need of the session.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Queues a message for the peer; never blocks.
  virtual void send(kmr::Message message) = 0;
  // A session toggle such as "allow_swap_key".
  virtual bool get_toggle_option(std::string_view name) const = 0;
  // The session's password input: types `password` and then Return.
  virtual void input_os_password(const std::string& password) = 0;
};

using Sleep = std::function<void(std::chrono::milliseconds)>;

// The modifier list of Alt, Shift, Control, Meta in that order, for those held.
void send_mouse(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl, bool shift, bool command, InputSink& session);
void send_pointer_device_event(kmr::PointerDeviceEvent event, bool alt, bool ctrl, bool shift, bool command,
                               InputSink& session);
// Left button up at (0,0), moves to (0,0) and (3,3), then a click at (0,0):
// left when left_click, else right; 50 ms between the first four messages.
void activate_remote_os(InputSink& session, bool left_click, const Sleep& sleep);

inline constexpr std::chrono::milliseconds kActivatePause{50};
inline constexpr std::chrono::milliseconds kPasswordDelay{1200};

// Wakes the peer's screen, waits 1.2 s and (for a non-empty password) types
// it, on a thread of its own. The object owns the thread: destroying it
// waits for the sequence to end. The password is wiped when done.
class OsPasswordInput {
 public:
  OsPasswordInput(std::string password, InputSink& session, Sleep sleep);
  ~OsPasswordInput();
  OsPasswordInput(const OsPasswordInput&) = delete;
  OsPasswordInput& operator=(const OsPasswordInput&) = delete;

 private:
  std::thread thread_;
};

}  // namespace marivolte::client
