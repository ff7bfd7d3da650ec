#include "client/video_ui.hpp"

#include <algorithm>
#include <utility>

namespace marivolte::client {

namespace {

// The picture's rows fit its buffer (a frame that does not is never handed out).
bool fits(const variz::ImageRgb& img) {
  if (img.w == 0 || img.h == 0) return false;
  if (img.fmt != variz::ImageFormat::ARGB && img.fmt != variz::ImageFormat::ABGR) return false;
  const uint64_t stride = img.stride();
  const uint64_t need = stride * (static_cast<uint64_t>(img.h) - 1) + 4ull * img.w;
  return stride >= 4ull * img.w && need <= img.raw.size();
}

}  // namespace

int SessionVideoUi::add_view(VideoView view) {
  std::unique_lock lk(views_mu_);
  const int id = next_view_++;
  views_.emplace(id, std::move(view));
  return id;
}

void SessionVideoUi::remove_view(int id) {
  {
    std::unique_lock lk(views_mu_);
    views_.erase(id);
    shown_.erase(id);
  }
  std::lock_guard lk(slots_mu_);
  forget_reader_locked(id);
}

void SessionVideoUi::set_view_events(int id, std::optional<VideoUiEventSink> events) {
  {
    std::unique_lock lk(views_mu_);
    auto it = views_.find(id);
    if (it == views_.end()) return;
    it->second.events = std::move(events);
  }
  std::lock_guard lk(slots_mu_);
  forget_reader_locked(id);
}

void SessionVideoUi::set_view_displays(int id, std::vector<int> displays) {
  std::unique_lock lk(views_mu_);
  if (auto it = views_.find(id); it != views_.end()) it->second.displays = std::move(displays);
}

void SessionVideoUi::set_use_texture_render(bool on) {
  use_texture_render_.store(on);
  std::lock_guard lk(slots_mu_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->second.valid && !it->second.readers.empty()) {
      it->second.retired = true;  // a window may be reading it in place
      ++it;
    } else {
      it = slots_.erase(it);
    }
  }
}

bool SessionVideoUi::use_texture_render() const { return use_texture_render_.load(); }

bool SessionVideoUi::set_view_shown(int id, int display, std::optional<variz::ShownPart> part) {
  const auto before = shown_part(display);
  {
    std::unique_lock lk(views_mu_);
    if (!views_.contains(id)) return false;
    if (part && variz::shown_part_usable(*part)) {
      shown_[id][display] = *part;
    } else if (auto it = shown_.find(id); it != shown_.end()) {
      it->second.erase(display);
    }
  }
  return shown_part(display) != before;
}

std::optional<variz::ShownPart> SessionVideoUi::shown_part(int display) const {
  if (use_texture_render_.load()) return std::nullopt;
  std::shared_lock lk(views_mu_);
  // The same choice of readers as the hand-over's.
  const bool several = views_.size() >= 2;
  std::optional<variz::ShownPart> out;
  bool any = false;
  for (const auto& [id, view] : views_) {
    if (view.displays.size() > 1) {
      if (view.renderer) return std::nullopt;  // draws the whole picture into its texture
      continue;
    }
    if (several && !(view.displays.size() == 1 && view.displays.front() == display)) continue;
    if (!view.events) continue;
    const auto parts = shown_.find(id);
    if (parts == shown_.end()) return std::nullopt;
    const auto it = parts->second.find(display);
    if (it == parts->second.end() || (any && out != it->second)) return std::nullopt;
    out = it->second;
    any = true;
  }
  return out;
}

void SessionVideoUi::forget_reader_locked(int view) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto next = std::next(it);
    if (it->second.readers.erase(view)) settle_locked(it);
    it = next;
  }
}

void SessionVideoUi::settle_locked(std::map<int, Slot>::iterator it) {
  if (!it->second.readers.empty()) return;
  if (it->second.retired) {
    slots_.erase(it);
    return;
  }
  it->second.valid = false;
}

void SessionVideoUi::unshare_locked(Slot& s) {
  // Holds are only made under the slot lock, so a count of one stays one;
  // the fence orders the last holder's reads before the writes to come.
  const auto alone = [](const std::shared_ptr<variz::ImageRgb>& p) {
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  };
  if (alone(s.image)) return;
  std::shared_ptr<variz::ImageRgb> spare;
  for (auto it = s.held.begin(); it != s.held.end();) {
    if (!alone(*it)) {
      ++it;
      continue;
    }
    if (!spare) spare = std::move(*it);  // one let go is reused, any other freed
    it = s.held.erase(it);
  }
  s.held.push_back(std::move(s.image));
  s.image = spare ? std::move(spare) : std::make_shared<variz::ImageRgb>();
}

void SessionVideoUi::lend_buffer(int display, variz::ImageRgb& image) {
  if (use_texture_render_.load()) return;
  std::lock_guard lk(slots_mu_);
  auto it = slots_.find(display);
  if (it == slots_.end() || it->second.retired || it->second.valid) return;
  Slot& s = it->second;
  unshare_locked(s);
  if (s.image->raw.capacity() == 0) return;
  image.raw = std::exchange(s.image->raw, {});
}

void SessionVideoUi::on_rgba(int display, variz::ImageRgb& image) {
  if (!fits(image)) return;
  const bool textures_only = use_texture_render_.load();
  // Texture renderers first: they draw every picture, whatever the slot holds.
  {
    std::shared_lock lk(views_mu_);
    for (const auto& [id, view] : views_) {
      if (!textures_only && view.displays.size() < 2) continue;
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
      *s.image = image;
      s.valid = true;
      slots_.emplace(display, std::move(s));
    } else if (it->second.retired) {
      return;  // still read in place after a mode switch
    } else if (!it->second.valid) {
      Slot& s = it->second;
      unshare_locked(s);
      std::swap(s.image->raw, image.raw);
      s.image->w = image.w;
      s.image->h = image.h;
      s.image->fmt = image.fmt;
      s.image->align = image.align;
      s.image->source_w = image.source_w;
      s.image->source_h = image.source_h;
      s.image->part = image.part;
      s.valid = true;
    } else {
      return;  // the UI has not taken the previous image: this one is dropped
    }
  }

  // Whom to tell, decided under the view lock; told after it, so that a
  // quick acknowledgement finds itself among the readers.
  std::vector<std::pair<int, VideoUiEventSink>> told;
  {
    std::shared_lock lk(views_mu_);
    const bool several = views_.size() >= 2;
    for (const auto& [id, view] : views_) {
      if (view.displays.size() > 1) continue;
      if (several && !(view.displays.size() == 1 && view.displays.front() == display)) continue;
      if (view.events) told.emplace_back(id, *view.events);
    }
  }
  {
    std::lock_guard lk(slots_mu_);
    auto it = slots_.find(display);
    if (it == slots_.end()) return;
    for (const auto& [id, sink] : told) it->second.readers.insert(id);
    if (told.empty()) {
      // Nobody will consume it; keep the slot open for the next picture.
      it->second.valid = false;
      return;
    }
  }
  for (const auto& [id, sink] : told) sink(VideoUiEvent{VideoUiEvent::Kind::Rgba, display, false});
}

bool SessionVideoUi::consume_rgba(int display, const std::function<void(const variz::ImageRgb&)>& use) {
  std::lock_guard lk(slots_mu_);
  auto it = slots_.find(display);
  if (it == slots_.end() || !it->second.valid || it->second.retired) return false;
  use(*it->second.image);
  it->second.readers.clear();
  it->second.valid = false;
  return true;
}

std::optional<SessionVideoUi::Frame> SessionVideoUi::rgba_frame(int display) {
  std::lock_guard lk(slots_mu_);
  auto it = slots_.find(display);
  if (it == slots_.end() || !it->second.valid || it->second.retired) return std::nullopt;
  const auto& img = *it->second.image;
  if (!fits(img)) return std::nullopt;
  return Frame{img.raw.data(), img.raw.size(), img.w, img.h, img.stride(), img.fmt, img.part, it->second.image};
}

size_t SessionVideoUi::rgba_size(int display) {
  std::lock_guard lk(slots_mu_);
  auto it = slots_.find(display);
  return it == slots_.end() || it->second.retired ? 0 : it->second.image->raw.size();
}

void SessionVideoUi::next_rgba(int view, int display) {
  std::lock_guard lk(slots_mu_);
  auto it = slots_.find(display);
  if (it == slots_.end()) return;
  it->second.readers.erase(view);
  settle_locked(it);
}

void SessionVideoUi::mark_rgba_consumed(int display) {
  std::lock_guard lk(slots_mu_);
  auto it = slots_.find(display);
  if (it != slots_.end()) settle_locked(it);
}

}  // namespace marivolte::client
