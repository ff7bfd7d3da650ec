// The directories a file transfer creates below the local download directory:
// mapping a remote directory onto the local target, the safe component names,
// the check that no link lies on the way, and the creation itself, which walks
// from the base's descriptor with O_NOFOLLOW so that no link can be swapped in
// between the check and the create.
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
  // Checks as ensureNoLinks, then makes each missing component below base
  // (mkdirat/openat with O_NOFOLLOW from the base's descriptor).
  static Status createDirectories(const QString& localBase, const QString& localDir);
};

}  // namespace veltrano::ui
