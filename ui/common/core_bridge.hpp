// The one adapter between the UI and the core. Every core call goes through a
// CoreBridge by its bridge-table name; values are QVariant (null, bool,
// integer, real, text, byte array, list). The process's binding calls the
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

namespace veltrano::ui {

// A call's outcome: its answer, or the core's English error text (cut to
// kMaxCallErrorChars) with a null value.
struct CallResult {
  QVariant value;
  QString error;
  bool ok() const { return error.isEmpty(); }
};
inline constexpr qsizetype kMaxCallErrorChars = 500;

class CoreBridge {
 public:
  using Answer = std::function<void(const QVariant&)>;
  using Outcome = std::function<void(const CallResult&)>;
  virtual ~CoreBridge() = default;
  // A "sync" function of the table; null when the core has no such entry.
  // An "async" or "stream" function is refused (null, logged once per name):
  // waiting for it here would stall the GUI thread.
  virtual QVariant callSync(const QString& name, const QVariantList& args) = 0;
  // The same call for a caller that tells its failure: the answer, or the
  // core's error text (a missing entry or a wrong kind among them).
  virtual CallResult callSyncChecked(const QString& name, const QVariantList& args) = 0;
  // An "async" function (or a "sync" one, answered on the next turn); `done`
  // runs queued on the GUI thread with the answer. A stream answers null.
  virtual void call(const QString& name, const QVariantList& args, Answer done = {}) = 0;
  // The same call for a caller that shows failures: a failed call (or one the
  // core has no entry for, or asked by the wrong kind) reaches `done` with
  // its error text instead of a bare null.
  virtual void callChecked(const QString& name, const QVariantList& args, Outcome done) = 0;
  // A "stream" function; each item runs `item` queued on the GUI thread.
  virtual void startStream(const QString& name, const QVariantList& args, Answer item) = 0;
  // The same stream, each item first given to `arrival` on the thread that
  // delivers it (a core thread: it must be thread-safe), then queued to
  // `item`. A binding that delivers on the GUI thread runs both there.
  virtual void startStreamWithArrival(const QString& name, const QVariantList& args, Answer item, Answer arrival) {
    startStream(name, args, [item = std::move(item), arrival = std::move(arrival)](const QVariant& v) {
      if (arrival) arrival(v);
      if (item) item(v);
    });
  }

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
};

// The binding of the core library already loaded into this process.
std::shared_ptr<CoreBridge> makeProcessCore();

}  // namespace veltrano::ui
