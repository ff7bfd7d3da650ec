// make_display_backend for X11.
#include "kmr_common/log/log.hpp"
#include "platform/capture.hpp"
#include "platform/linux/x11_capture.hpp"

namespace platform {

namespace {

class X11DisplayBackend final : public DisplayBackend {
 public:
  X11DisplayBackend(std::string name, x11::Connection c) : name_(std::move(name)), c_(std::move(c)) {}

  kmr_common::Result<std::vector<variz::MonitorDesc>> monitors() override { return x11::list_monitors(c_); }

  kmr_common::Result<std::unique_ptr<variz::DisplayCapturer>> new_capturer(uint32_t display_id) override {
    KMR_TRY_ASSIGN(auto cap, x11::X11DisplayCapturer::create(name_, display_id));
    return std::unique_ptr<variz::DisplayCapturer>(std::move(cap));
  }

 private:
  std::string name_;
  x11::Connection c_;
};

}  // namespace

kmr_common::Result<std::unique_ptr<DisplayBackend>> make_display_backend(const std::string& display_name) {
  KMR_TRY_ASSIGN(auto c, x11::connect(display_name));
  return std::unique_ptr<DisplayBackend>(std::make_unique<X11DisplayBackend>(display_name, std::move(c)));
}

}  // namespace platform
