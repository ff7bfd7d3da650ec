#include "ui/models/peer_view_options.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

namespace {
const QString kCardLook = QStringLiteral("peer-card-ui-type");
const QString kSort = QStringLiteral("peer-sorting");
const QString kTab = QStringLiteral("peer-tab-index");
const QString kTagsPanel = QStringLiteral("hideAbTagsPanel");
}  // namespace

QString PeerViewOptions::cardLook() { return engine_->core().get_local_ux_option(kCardLook); }
QString PeerViewOptions::sortOrder() { return engine_->core().get_local_ux_option(kSort); }
bool PeerViewOptions::tagsPanelHidden() { return engine_->core().main_get_local_option(kTagsPanel) == QStringLiteral("Y"); }
void PeerViewOptions::storeCardLook(int look) { engine_->core().set_local_ux_option(kCardLook, QString::number(look)); }
void PeerViewOptions::storeSortOrder(const QString& sort) { engine_->core().set_local_ux_option(kSort, sort); }
void PeerViewOptions::storeTabIndex(int tab) { engine_->core().set_local_ux_option(kTab, QString::number(tab)); }
void PeerViewOptions::storeTagsPanel(const QString& value, std::function<void()> done) {
  engine_->core().main_set_local_option(kTagsPanel, value, std::move(done));
}

}  // namespace veltrano::ui
