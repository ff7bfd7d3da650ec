#include "ui/app/log_route.hpp"

#include <QByteArray>
#include <QString>

#include "veltrano_bridge.h"

namespace veltrano::ui {
namespace {

// The core's levels: 1 debug, 2 info, 3 warn, 4 error.
int32_t coreLevel(QtMsgType type) {
  switch (type) {
    case QtDebugMsg: return 1;
    case QtInfoMsg: return 2;
    case QtWarningMsg: return 3;
    case QtCriticalMsg:
    case QtFatalMsg: return 4;
  }
  return 3;
}

void toCoreLog(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray text = message.toUtf8();
  veltrano_log_line(coreLevel(type), text.constData(), static_cast<uintptr_t>(text.size()));
}

}  // namespace

QtLogRoute::QtLogRoute() : previous_(qInstallMessageHandler(&toCoreLog)) {}

QtLogRoute::~QtLogRoute() { qInstallMessageHandler(previous_); }

}  // namespace veltrano::ui
