#include "ui/models/session_calls.hpp"

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

void initInputSource(UiEngine& engine) { engine.core().main_init_input_source(); }
void stopSystemKeyPropagate(UiEngine& engine, bool stopped) { engine.core().host_stop_system_key_propagate(stopped); }
QString mainDisplay(UiEngine& engine) { return engine.core().main_get_main_display(); }
QString peerRecord(UiEngine& engine, const QString& peerId) { return engine.core().main_get_peer_sync(peerId); }
bool hasFileClipboard(UiEngine& engine) { return engine.core().main_has_file_clipboard(); }

}  // namespace veltrano::ui
