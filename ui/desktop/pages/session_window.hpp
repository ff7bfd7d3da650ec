// What a session window shows: the tab page of its kind, which owns the
// sessions, and the tab view built over it (again at each rebuild).
// Lifecycle: one per session window, owned by its engine; the views go
// before it. Threading: GUI thread.
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

class QWidget;

namespace veltrano::ui {

class UiEngine;

class SessionWindowContent {
 public:
  virtual ~SessionWindowContent() = default;
  virtual QWidget* buildView(QWidget* parent) = 0;
  // The window's close button; done(true) lets the window go.
  virtual void onCloseButton(std::function<void(bool)> done) = 0;
  // Takes the session pages out of the view, before the view goes.
  virtual void detachPages() {}
};

// The remote-desktop, file-transfer and port-forward windows' content; none for the
// kinds whose pages have not come yet.
std::unique_ptr<SessionWindowContent> makeSessionWindowContent(UiEngine& engine, const QString& kind,
                                                              const QVariantMap& startArgs);

}  // namespace veltrano::ui
