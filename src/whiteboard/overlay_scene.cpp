#include "whiteboard/overlay_scene.hpp"

#include <algorithm>
#include <cmath>

namespace marivolte::whiteboard {

using CursorEvent = ipc::Newtype<"Cursor", ipc::Cursor>;

Rgba from_argb(uint32_t argb) {
  return {static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb),
          static_cast<uint8_t>(argb >> 24)};
}

std::optional<size_t> OverlayScene::apply(const std::string& key, const ipc::CustomEvent& event,
                                          std::chrono::steady_clock::time_point now) {
  const auto* c = std::get_if<CursorEvent>(&event);
  if (c == nullptr) return std::nullopt;  // Clear leaves the arrow where it is
  const double x = c->value.x.value(), y = c->value.y.value();
  for (size_t i = 0; i < screens_.size(); ++i) {
    const Screen& s = screens_[i];
    // Edges included: on a shared edge the first screen wins.
    if (x < s.origin.x || y < s.origin.y || x > s.origin.x + s.width || y > s.origin.y + s.height) continue;
    const Point rel{x - s.origin.x, y - s.origin.y};
    if (c->value.btns != 0) clicks_[i].push_back({rel, now});
    Shown shown{c->value, i};
    shown.cursor.x = ipc::FiniteFloat::make(static_cast<float>(rel.x)).value();
    shown.cursor.y = ipc::FiniteFloat::make(static_cast<float>(rel.y)).value();
    cursors_[key] = std::move(shown);
    return i;
  }
  return std::nullopt;
}

Shapes OverlayScene::draw(size_t screen, std::chrono::steady_clock::time_point now) {
  Shapes out;
  auto& clicks = clicks_[screen];
  std::erase_if(clicks, [&](const Click& k) { return now - k.when >= kRingLife; });
  for (const auto& k : clicks) {
    const double age = std::chrono::duration<double>(now - k.when).count();
    const double t = std::min(2 * age, 1.0);
    out.rings.push_back({k.at, kRingRadius * t, Rgba{255, 64, 64, static_cast<uint8_t>(std::lround((1 - t) * 0.5 * 255))}});
  }
  for (const auto& [key, shown] : cursors_) {
    if (shown.screen != screen) continue;
    const double x = shown.cursor.x.value(), y = shown.cursor.y.value();
    out.arrows.push_back({{Point{x, y}, Point{x, y + 16}, Point{x + 4, y + 13}, Point{x + 7, y + 20},
                           Point{x + 9, y + 19}, Point{x + 6, y + 12}, Point{x + 11, y + 12}},
                          from_argb(shown.cursor.argb)});
    auto it = layouts_.find(shown.cursor.text);
    if (it == layouts_.end()) it = layouts_.emplace(shown.cursor.text, measure_(shown.cursor.text)).first;
    if (!it->second) continue;
    const auto& [x0, y0, x1, y1] = *it->second;
    const Point at{x + 20, y + 20};
    out.labels.push_back({shown.cursor.text, at, Point{at.x + std::min(x0, x1) - 3, at.y + std::min(y0, y1) - 3},
                          Point{at.x + std::max(x0, x1) + 3, at.y + std::max(y0, y1) + 3}});
  }
  return out;
}

}  // namespace marivolte::whiteboard
