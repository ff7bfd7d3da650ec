// The one adapter between the UI and the core. The UI calls the core through
// CoreBridge's typed methods, one per line of the bridge table (generated:
// veltrano_ui_calls.hpp), which ride the by-name transport below them
// (ui/common/bridge_transport.hpp). The process's binding calls the
// wire_<name> entries of libmarivolte's generated C header; tests plug in a
// recording core (tests/ui/support/recording_core.hpp).
//
// Threading: called on the GUI thread only. Answers of asynchronous calls and
// stream items are copied off the core's threads and queued to the GUI thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "veltrano_ui_calls.hpp"

namespace veltrano::ui {

class CoreBridge : public BridgeCalls {
 public:
  // The parked frame of a session's display, read under the core's one
  // lock: the bytes stay put until session_next_rgba, and after it for as
  // long as a copy of `hold` lives. None when no frame is parked (a binding
  // without frames answers none).
  struct RgbaFrame {
    enum class Order { Bgra, Rgba };  // the pixels' bytes in memory
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
    Order order = Order::Bgra;
    std::shared_ptr<const void> hold;
    // The frame is this part of the peer's picture, scaled as the view asked
    // (session_set_shown_part); none: the whole picture at its own size.
    struct Part {
      std::uint32_t sourceWidth = 0, sourceHeight = 0, wholeWidth = 0, wholeHeight = 0;
      std::uint32_t x = 0, y = 0, width = 0, height = 0;
      bool operator==(const Part&) const = default;
    };
    std::optional<Part> part;
  };
  virtual std::optional<RgbaFrame> rgbaFrame(const QByteArray& sessionIdText, std::size_t display) {
    (void)sessionIdText;
    (void)display;
    return std::nullopt;
  }

 private:
  // Pages, widgets and models call the core through the typed methods only,
  // so a wrong name or argument does not compile; the by-name transport is
  // left to the typed face and to the bindings that implement it.
  using BridgeTransport::call;
  using BridgeTransport::callChecked;
  using BridgeTransport::callSync;
  using BridgeTransport::callSyncChecked;
  using BridgeTransport::startStream;
  using BridgeTransport::startStreamWithArrival;
};

// The binding of the core library already loaded into this process.
std::shared_ptr<CoreBridge> makeProcessCore();

}  // namespace veltrano::ui
