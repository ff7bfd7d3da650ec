// A tray host of an X screen, as a panel's notification area is one: it
// owns the _NET_SYSTEM_TRAY_S0 selection, says so to the root window
// (MANAGER), and docks each icon that asks (SYSTEM_TRAY_REQUEST_DOCK) into a
// 64x64 window of its own at the screen's top left, where a hand can click
// it. Runs on a thread of its own until destroyed.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace fakes {

class XTrayHost {
 public:
  static constexpr int kSize = 64;
  explicit XTrayHost(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    selection_ = atom("_NET_SYSTEM_TRAY_S0");
    opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
    win_ = xcb_generate_id(c_);
    const uint32_t values[] = {1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, root_, 0, 0, kSize, kSize, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, win_);
    xcb_set_selection_owner(c_, win_, selection_, XCB_CURRENT_TIME);
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = root_;
    m.type = atom("MANAGER");
    m.data.data32[0] = XCB_CURRENT_TIME;
    m.data.data32[1] = selection_;
    m.data.data32[2] = win_;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&m));
    xcb_flush(c_);
    ok_ = true;
    loop_ = std::thread([this] { run(); });
  }
  ~XTrayHost() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }
  // Icons docked so far.
  int docked() const { return docked_; }
  // Returns once the host has handled every request the X server had for it
  // when called (by a round trip of its own thread), or the host is gone.
  void settle() {
    if (!ok_) return;
    std::unique_lock<std::mutex> lock(mu_);
    const int want = ++settleAsked_;
    settled_.wait(lock, [&] { return settleDone_ >= want || ended_; });
  }

 private:
  void run() {
    while (!stop_ && xcb_connection_has_error(c_) == 0) {
      int asked = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        asked = settleAsked_;
      }
      if (asked > settleDone_) {
        // Events come before the reply of a request sent after them.
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c_)) handle(e);
        std::lock_guard<std::mutex> lock(mu_);
        settleDone_ = asked;
        settled_.notify_all();
        continue;
      }
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (e == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      handle(e);
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    settled_.notify_all();
  }
  void handle(xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
      if (m->type == opcode_ && m->data.data32[1] == 0) dock(m->data.data32[2]);
    }
    std::free(e);
  }
  void dock(xcb_window_t icon) {
    xcb_reparent_window(c_, icon, win_, 0, 0);
    const uint32_t size[] = {kSize, kSize};
    xcb_configure_window(c_, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_map_window(c_, icon);
    xcb_flush(c_);
    ++docked_;
  }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0, win_ = 0;
  xcb_atom_t selection_ = 0, opcode_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> docked_{0};
  std::mutex mu_;
  std::condition_variable settled_;
  int settleAsked_ = 0, settleDone_ = 0;  // settleDone_: the loop's thread only writes it, under mu_
  bool ended_ = false;
  std::thread loop_;
};

}  // namespace fakes
