// Session: the windows attached to a session, each a view of the video
// part, and the picture stream each one receives.
#include "ui_session_interface/session.hpp"

#include <limits>

namespace marivolte::ui_session_interface {

void Session::attach_ui(const UiSessionId& id, std::vector<size_t> displays,
                        std::shared_ptr<client::VideoRenderer> renderer) {
  std::vector<int> shown(displays.begin(), displays.end());
  const int view = video_ui_.add_view(client::VideoView{std::nullopt, shown, renderer});
  auto old = ui_->add_ui(id, SessionUiHandler::Entry{std::nullopt, std::move(displays), view, std::move(renderer)});
  if (old) video_ui_.remove_view(old->video_view);
}

std::optional<SessionUiHandler::Entry> Session::detach_ui(const UiSessionId& id) {
  auto old = ui_->remove_ui(id);
  if (old) video_ui_.remove_view(old->video_view);
  return old;
}

std::optional<bool> Session::start_ui_stream(const UiSessionId& id, EventSink sink) {
  std::optional<int> view;
  ui_->read_entries([&](const auto& entries) {
    if (auto it = entries.find(id); it != entries.end()) view = it->second.video_view;
  });
  if (!view) return std::nullopt;
  // The frame notices first: once the stream is visible as attached, a frame
  // must find someone to tell (a view removed meanwhile ignores this).
  video_ui_.set_view_events(*view, [sink](const client::VideoUiEvent& e) {
    if (e.kind == client::VideoUiEvent::Kind::Rgba) {
      sink(EventToUI{EventToUI::Rgba{static_cast<size_t>(e.display)}});
    } else {
      sink(EventToUI{EventToUI::Texture{static_cast<size_t>(e.display), e.gpu}});
    }
  });
  return ui_->set_sink(id, sink);
}

bool Session::set_ui_displays(const UiSessionId& id, std::vector<size_t> displays) {
  std::optional<int> view;
  ui_->with_entries([&](auto& entries) {
    if (auto it = entries.find(id); it != entries.end()) {
      it->second.displays = displays;
      view = it->second.video_view;
    }
  });
  if (!view) return false;
  video_ui_.set_view_displays(*view, std::vector<int>(displays.begin(), displays.end()));
  return true;
}

void Session::next_rgba(const UiSessionId& id, size_t display) {
  std::optional<int> view;
  ui_->read_entries([&](const auto& entries) {
    if (auto it = entries.find(id); it != entries.end()) view = it->second.video_view;
  });
  if (view) video_ui_.next_rgba(*view, static_cast<int>(display));
}

void Session::set_ui_shown_part(const UiSessionId& id, size_t display, std::optional<variz::ShownPart> part) {
  std::optional<int> view;
  ui_->read_entries([&](const auto& entries) {
    if (auto it = entries.find(id); it != entries.end()) view = it->second.video_view;
  });
  if (!view || display > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  // Frames come only when the peer's screen changes: the decoder makes the
  // new part from its last picture.
  if (video_ui_.set_view_shown(*view, static_cast<int>(display), part))
    send(client::SessionCommand::ConvertAgain{static_cast<int32_t>(display)});
}

bool Session::has_ui(const UiSessionId& id) const { return ui_->has_ui(id); }

bool Session::has_any_ui() const { return ui_->ui_count() > 0; }

}  // namespace marivolte::ui_session_interface
