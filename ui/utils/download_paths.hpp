// The directories a file transfer creates below the local download directory:
// mapping a remote directory onto the local target, the safe component names
// and the check that no link lies on the way (the core then creates them).
// Threading: any thread; no state.
#pragma once

#include <QString>

#include "ui/common/result.hpp"

namespace veltrano::ui {

class DownloadPaths {
 public:
  // The local directory for a remote one; fails "Invalid download directory: <remote>".
  static Result<QString> mapDirectory(const QString& remoteBase, const QString& remoteDir,
                                                  const QString& localTarget, bool localIsWindows,
                                                  bool remoteIsWindows);
  static bool validName(const QString& name, bool windows);
  // Fails "Invalid download directory: " unless dir lies strictly inside base,
  // "Download directory contains a link: <path>" at the first link below base.
  static Status ensureNoLinks(const QString& localBase, const QString& localDir);
};

}  // namespace veltrano::ui
