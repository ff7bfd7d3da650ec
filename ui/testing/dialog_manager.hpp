// Stand-in for OverlayDialogManager (ui/common/dialog_manager.hpp at merge).
#pragma once

namespace veltrano::ui {

class OverlayDialogManager {
 public:
  void dismissAll() {}
};

}  // namespace veltrano::ui
