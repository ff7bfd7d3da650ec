// The UI's Qt log lines (qDebug … qCritical) go into the core's log, under its
// level filter and rate gate and into its file once the core set that up, so
// the terminal shows only what the core's log shows there. The host installs
// it for the UI's run (host/gui_main.cpp); the handler it replaced comes back
// after. It calls the core's C entry, so only a process with the core links it.
#pragma once

#include <QtGlobal>

namespace veltrano::ui {

class QtLogRoute {
 public:
  QtLogRoute();
  ~QtLogRoute();
  QtLogRoute(const QtLogRoute&) = delete;
  QtLogRoute& operator=(const QtLogRoute&) = delete;

 private:
  QtMessageHandler previous_ = nullptr;
};

}  // namespace veltrano::ui
