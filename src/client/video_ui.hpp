// The video share of a session's UI handler: the table of UI views (each with
// its event sink, the displays it shows and its texture renderer), one RGBA
// slot per display that the UI polls, and the hand-over of a decoded picture
// from a decoder thread into them.
//
// The session object owns one SessionVideoUi for its whole life. Decoder
// threads call on_rgba; the UI thread changes views and consumes slots. The
// view table is behind a read-write lock, the slots behind their own mutex;
// neither is held while the other is taken, nor across a sink call's return
// into the core.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "variz/common/convert.hpp"

namespace marivolte::client {

// A notice to one UI view: a new RGBA image in the display's slot, or a
// picture drawn into the display's texture.
struct VideoUiEvent {
  enum class Kind { Rgba, Texture };
  Kind kind = Kind::Rgba;
  int display = 0;
  bool gpu = false;
  friend bool operator==(const VideoUiEvent&, const VideoUiEvent&) = default;
};
using VideoUiEventSink = std::function<void(const VideoUiEvent&)>;

// A view's texture renderer (the UI's plugin side). True only for the first
// picture that reaches the display's texture; called on a decoder thread.
class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  virtual bool on_rgba(int display, const variz::ImageRgb& image) = 0;
};

struct VideoView {
  std::optional<VideoUiEventSink> events;
  std::vector<int> displays;
  std::shared_ptr<VideoRenderer> renderer;
};

class SessionVideoUi {
 public:
  // Returns the view's id for remove_view.
  int add_view(VideoView view);
  void remove_view(int id);
  void set_use_texture_render(bool on);

  // Decoder thread: offers a decoded picture. The buffer may be swapped with
  // the slot's previous one, so `image` holds stale bytes afterwards.
  void on_rgba(int display, variz::ImageRgb& image);

  // UI: runs `use` on the display's undelivered image and marks the slot
  // free; false when there is none.
  bool consume_rgba(int display, const std::function<void(const variz::ImageRgb&)>& use);

 private:
  struct Slot {
    variz::ImageRgb image;
    bool valid = false;
  };

  mutable std::shared_mutex views_mu_;
  std::map<int, VideoView> views_;
  int next_view_ = 1;
  bool use_texture_render_ = false;

  std::mutex slots_mu_;
  std::map<int, Slot> slots_;
};

}  // namespace marivolte::client
