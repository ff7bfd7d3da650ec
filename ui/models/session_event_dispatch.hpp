// The session event dispatcher: turns each JSON event of a session stream (or
// a global event no handler took) into a UI action by its "name", in the
// fixed row order; rows of the later models go through FfiModel's slots.
// It keeps no state: a dispatcher is the FfiModel, session id and peer id.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <span>

namespace veltrano::ui {

class FfiModel;

// The names of the rows, in order.
std::span<const char* const> sessionEventRows();

// Handles one event; unknown names are logged and dropped.
void dispatchSessionEvent(FfiModel& model, const QString& peerId, const QJsonObject& event);

// startEventListener: the dispatcher bound to the model and the peer.
std::function<void(const QJsonObject&)> startEventListener(FfiModel& model, const QString& peerId);
// updateEventListener: installs it as the window's default global-event handler.
void updateEventListener(FfiModel& model, const QString& peerId);

}  // namespace veltrano::ui
