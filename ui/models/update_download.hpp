// The core's side of an update: the verified download address of an update
// page, the download job the core runs (start, state, cancel, removal) and
// the install of the downloaded file. The job's id and failures arrive as the
// "download-new-version" event, the install's failure as "update-me".
// Lifecycle: a handle on the engine's core; copy freely while the engine lives.
// Threading: GUI thread only; answers come queued there.
#pragma once

#include <QString>
#include <functional>

namespace veltrano::ui {

class UiEngine;

inline const QString kDownloadEvent = QStringLiteral("download-new-version");
inline const QString kUpdateMeEvent = QStringLiteral("update-me");

class UpdateDownload {
 public:
  explicit UpdateDownload(UiEngine& engine) : engine_(&engine) {}

  // The address, "error:<text>" or empty.
  void verifiedUrl(const QString& updateUrl, std::function<void(const QString&)> done);
  void start(const QString& downloadUrl);
  // The job's state: a JSON object or "error:<text>".
  QString state(const QString& jobId);
  void cancel(const QString& jobId);
  void remove(const QString& jobId);
  void install(const QString& downloadUrl);

 private:
  UiEngine* engine_;
};

}  // namespace veltrano::ui
