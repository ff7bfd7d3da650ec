// Stand-in for the UI shell's window frames until they land.
#pragma once

#include <QString>

#include <optional>

#include "ui/testing/ui_engine_stub.hpp"

namespace veltrano::ui {

class WindowFrames {
 public:
  virtual ~WindowFrames() = default;
  virtual void saveWindowPosition(WindowType type, std::optional<int> windowId, bool flush) = 0;
  virtual QString getDesktopTabLabel(const QString& peerId, const QString& alias) = 0;
};

}  // namespace veltrano::ui
