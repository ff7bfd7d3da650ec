#include "client/video_ui.hpp"

#include <algorithm>
#include <utility>

namespace marivolte::client {

int SessionVideoUi::add_view(VideoView view) {
  std::unique_lock lk(views_mu_);
  const int id = next_view_++;
  views_.emplace(id, std::move(view));
  return id;
}

void SessionVideoUi::remove_view(int id) {
  std::unique_lock lk(views_mu_);
  views_.erase(id);
}

void SessionVideoUi::set_use_texture_render(bool on) {
  std::unique_lock lk(views_mu_);
  use_texture_render_ = on;
}

void SessionVideoUi::on_rgba(int display, variz::ImageRgb& image) {
  // Texture renderers first: they draw every picture, whatever the slot holds.
  bool textures_only = false;
  {
    std::shared_lock lk(views_mu_);
    textures_only = use_texture_render_;
    for (const auto& [id, view] : views_) {
      if (!use_texture_render_ && view.displays.size() < 2) continue;
      if (view.renderer && view.renderer->on_rgba(display, image) && view.events) {
        (*view.events)(VideoUiEvent{VideoUiEvent::Kind::Texture, display, false});
      }
    }
  }
  if (textures_only) return;

  {
    std::lock_guard lk(slots_mu_);
    auto it = slots_.find(display);
    if (it == slots_.end()) {
      Slot s;
      s.image = image;
      s.valid = true;
      slots_.emplace(display, std::move(s));
    } else if (!it->second.valid) {
      Slot& s = it->second;
      std::swap(s.image.raw, image.raw);
      s.image.w = image.w;
      s.image.h = image.h;
      s.image.fmt = image.fmt;
      s.image.align = image.align;
      s.valid = true;
    } else {
      return;  // the UI has not taken the previous image: this one is dropped
    }
  }

  bool notified = false;
  {
    std::shared_lock lk(views_mu_);
    const bool single = views_.size() == 1;
    for (const auto& [id, view] : views_) {
      const bool qualifies = single ? view.displays.size() <= 1
                                    : view.displays.size() == 1 && view.displays.front() == display;
      if (qualifies && view.events) {
        (*view.events)(VideoUiEvent{VideoUiEvent::Kind::Rgba, display, false});
        notified = true;
      }
    }
  }
  if (!notified) {
    // Nobody will consume it; keep the slot open for the next picture.
    std::lock_guard lk(slots_mu_);
    auto it = slots_.find(display);
    if (it != slots_.end()) it->second.valid = false;
  }
}

bool SessionVideoUi::consume_rgba(int display, const std::function<void(const variz::ImageRgb&)>& use) {
  std::lock_guard lk(slots_mu_);
  auto it = slots_.find(display);
  if (it == slots_.end() || !it->second.valid) return false;
  use(it->second.image);
  it->second.valid = false;
  return true;
}

}  // namespace marivolte::client
