// OutputBuffer: the recent output of one terminal, kept as lines so that a
// peer that reattaches can be shown the last screenful again.
//
// Bytes are stored as received (no decoding, no escape or carriage-return
// handling); only the line feed splits lines. The buffer is bounded by bytes
// and by lines, and a single unterminated line is cut to its tail.
//
// Threading: none of its own; the owning terminal's mutex guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace marivolte::server::terminal_service {

class OutputBuffer {
 public:
  static constexpr size_t kMaxTotalSize = 1024 * 1024;
  static constexpr size_t kMaxLines = 10'000;
  // What survives of one line that never ends (a progress bar, binary output).
  static constexpr size_t kMaxIncompleteTail = 512 * 1024;

  void append(std::string_view data);
  // The newest whole lines within `max` bytes, oldest first; when the newest
  // line alone is longer, its tail, starting on a character.
  std::string get_recent(size_t max) const;

  size_t total_size() const { return total_size_; }
  size_t line_count() const { return lines_.size(); }
  bool last_line_incomplete() const { return last_line_incomplete_; }
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  void trim();

  std::deque<std::string> lines_;
  size_t total_size_ = 0;
  bool last_line_incomplete_ = false;
};

}  // namespace marivolte::server::terminal_service
