#include "platform/gui_process.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {
std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}
}  // namespace

void set_quit_gui_hook(std::function<void()> h) {
  std::lock_guard g(hook_mu());
  hook() = std::move(h);
}

void quit_gui() {
  std::function<void()> h;
  {
    std::lock_guard g(hook_mu());
    h = hook();
  }
  if (h) {
    h();
    return;
  }
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace platform
