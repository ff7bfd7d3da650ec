#include "ui/models/update_download.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

void UpdateDownload::verifiedUrl(const QString& updateUrl, std::function<void(const QString&)> done) {
  engine_->core().main_get_common("verified-download-url-" + updateUrl, [done = std::move(done)](const QString& a) { done(a); });
}
void UpdateDownload::start(const QString& downloadUrl) { engine_->core().main_set_common(kDownloadEvent, downloadUrl); }
QString UpdateDownload::state(const QString& jobId) { return engine_->core().main_get_common_sync("download-data-" + jobId); }
void UpdateDownload::cancel(const QString& jobId) { engine_->core().main_set_common(QStringLiteral("cancel-downloader"), jobId); }
void UpdateDownload::remove(const QString& jobId) { engine_->core().main_set_common(QStringLiteral("remove-downloader"), jobId); }
void UpdateDownload::install(const QString& downloadUrl) { engine_->core().main_set_common(kUpdateMeEvent, downloadUrl); }

}  // namespace veltrano::ui
