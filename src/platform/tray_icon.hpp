// The tray icon and its menu over the desktop's status notifier (Qt's
// QSystemTrayIcon on X11). run_tray_loop takes over the calling thread (the
// process's main thread) with a windowing loop until an item's handler asks
// to end it or quit_gui() is called; quit_gui() ends this loop while it runs.
//
// Without a reachable display the call fails at once with its reason; it
// never aborts the process. The icon and its loop are the Qt backends
// module's (platform/qt_backends.hpp), loaded on the first call: without the
// module the call fails with why. Without a tray host the loop runs on, logs
// kNoTrayHostYet once and shows the icon as soon as a tray host starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace platform {

struct TrayItem {
  std::string id;
  std::string text;
};

inline constexpr const char* kNoTrayHostYet = "No tray host on this display yet: the icon shows once one starts";

// What a chosen item did: the loop ends unless keep_running; a notice is
// shown at the icon and logged.
struct TrayItemResult {
  bool keep_running = true;
  std::string notice;
};

// What a running loop shows, for its handlers and for tests.
class TrayLoop {
 public:
  virtual ~TrayLoop() = default;
  // Docked in a tray host.
  virtual bool icon_shown() const = 0;
  // The last notice an item gave.
  virtual std::string notice() const = 0;
  virtual std::vector<std::string> menu_texts() const = 0;
  // As if the user chose the item.
  virtual void choose(const std::string& id) = 0;
};

struct TraySpec {
  std::string tooltip;
  std::vector<uint8_t> icon_png;  // used when icon_path gives no image
  std::string icon_path;
  std::vector<TrayItem> items;  // in menu order
  bool show_icon = true;
  // On the loop's thread when an item is chosen.
  std::function<TrayItemResult(const std::string& id)> on_item;
  // On the loop's thread once it runs.
  std::function<void(TrayLoop& loop)> on_started;
};

// The loop's exit code; an error when there is no display to run on.
// display_name empty: $DISPLAY.
kmr_common::Result<int> run_tray_loop(const TraySpec& spec, const std::string& display_name = {});

}  // namespace platform
