// App: the UI code's entry (libApp.so). The host makes the QApplication and
// its WindowHost, then runs App::main with its launch arguments; every
// further window the host creates starts an instance here too. App owns the
// UiEngine of each window; engines share nothing.
#pragma once

#include <QStringList>
#include <memory>
#include <vector>

#include "ui/common/core_bridge.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

class App {
 public:
  // core: the binding of each new engine (the host passes makeProcessCore).
  using CoreFactory = std::function<std::shared_ptr<CoreBridge>()>;
  App(HostWindow& host, CoreFactory core);
  ~App();
  // Starts one UI instance with its own argument list.
  UiEngine& main(const QStringList& args);
  const std::vector<std::unique_ptr<UiEngine>>& engines() const { return engines_; }
  // The clock of every engine made from now on (tests put a manual clock here).
  UiClock* clock = &systemUiClock();

 private:
  HostWindow& host_;
  CoreFactory core_;
  std::vector<std::unique_ptr<UiEngine>> engines_;
};

}  // namespace veltrano::ui
