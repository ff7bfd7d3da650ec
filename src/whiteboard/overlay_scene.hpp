// What the whiteboard overlay shows, without a windowing toolkit: one area per
// screen (its origin in global coordinates and its size), the latest pointer
// of each key with its colour and label, and the rings of recent clicks. A
// toolkit window paints the shapes of draw() for its screen.
//
// Owned by the overlay's main thread; no lock. Times come from the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/data.hpp"

namespace marivolte::whiteboard {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
// 0xAARRGGBB.
Rgba from_argb(uint32_t argb);

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Ring {
  Point centre;
  double radius = 0;
  Rgba colour;
};
struct Arrow {
  std::array<Point, 7> polygon;
  Rgba colour;
};
struct Label {
  std::string text;
  Point text_top_left;
  Point box_min, box_max;  // white, corner radius 5
};
struct Shapes {
  std::vector<Ring> rings;
  std::vector<Arrow> arrows;
  std::vector<Label> labels;
};

class OverlayScene {
 public:
  static constexpr std::chrono::milliseconds kRingLife{500};
  static constexpr double kRingRadius = 25;
  struct Screen {
    Point origin;  // global coordinates of its top-left
    double width = 0, height = 0;
  };
  // The text's bounds relative to its top-left: (x0, y0, x1, y1); none when
  // it cannot be laid out (no label then).
  using Measure = std::function<std::optional<std::array<double, 4>>(const std::string&)>;

  OverlayScene(std::vector<Screen> screens, Measure measure) : screens_(std::move(screens)), measure_(std::move(measure)) {}

  // The screen to repaint, none when the event shows nothing (Clear, a
  // pointer outside every screen). Exit is the owner's to handle.
  std::optional<size_t> apply(const std::string& key, const ipc::CustomEvent& event,
                              std::chrono::steady_clock::time_point now);
  // Prunes the rings of `screen` older than 0.5 s, then its shapes in screen coordinates.
  Shapes draw(size_t screen, std::chrono::steady_clock::time_point now);
  size_t screens() const { return screens_.size(); }

 private:
  struct Shown {
    ipc::Cursor cursor;  // x, y relative to its screen
    size_t screen = 0;
  };
  struct Click {
    Point at;
    std::chrono::steady_clock::time_point when;
  };
  std::vector<Screen> screens_;
  Measure measure_;
  std::map<std::string, Shown> cursors_;
  std::map<size_t, std::vector<Click>> clicks_;
  std::map<std::string, std::optional<std::array<double, 4>>> layouts_;  // by label text
};

}  // namespace marivolte::whiteboard
