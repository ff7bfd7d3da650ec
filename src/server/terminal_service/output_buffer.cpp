#include "server/terminal_service/output_buffer.hpp"

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::server::terminal_service {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::terminal_service"};

}  // namespace

void OutputBuffer::append(std::string_view data) {
  if (data.empty()) return;
  std::string_view rest = data;
  if (last_line_incomplete_ && !lines_.empty()) {
    const size_t lf = data.find('\n');
    if (lf == std::string_view::npos) {
      lines_.back().append(data);
      total_size_ += data.size();
      trim();
      return;
    }
    lines_.back().append(data.substr(0, lf + 1));
    total_size_ += lf + 1;
    last_line_incomplete_ = false;
    rest = data.substr(lf + 1);
  }
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      lines_.emplace_back(rest);
      total_size_ += rest.size();
      last_line_incomplete_ = true;
      break;
    }
    lines_.emplace_back(rest.substr(0, lf + 1));
    total_size_ += lf + 1;
    rest = rest.substr(lf + 1);
  }
  trim();
}

void OutputBuffer::trim() {
  while (total_size_ > kMaxTotalSize || lines_.size() > kMaxLines) {
    if (lines_.size() == 1 && last_line_incomplete_) {
      std::string& only = lines_.front();
      if (only.size() > kMaxIncompleteTail) only.erase(0, only.size() - kMaxIncompleteTail);
      total_size_ = only.size();
      return;
    }
    if (lines_.empty()) {
      KMR_LOG_ERROR(logger, "OutputBuffer trim invariant broken: total_size={}, lines_len=0", total_size_);
      total_size_ = 0;
      last_line_incomplete_ = false;
      return;
    }
    const size_t removed = lines_.front().size();
    lines_.pop_front();
    if (removed > total_size_) {
      size_t sum = 0;
      for (const auto& l : lines_) sum += l.size();
      KMR_LOG_ERROR(logger, "OutputBuffer total_size underflow avoided: total_size={}, removed_len={}, lines_len={}",
                    total_size_, removed, lines_.size());
      total_size_ = sum;
    } else {
      total_size_ -= removed;
    }
    if (lines_.empty()) {
      total_size_ = 0;
      last_line_incomplete_ = false;
    }
  }
}

std::string OutputBuffer::get_recent(size_t max) const {
  if (max == 0 || lines_.empty()) return {};
  size_t taken = 0;
  size_t first = lines_.size();  // index of the oldest entry taken whole
  for (size_t i = lines_.size(); i-- > 0;) {
    if (taken + lines_[i].size() > max) break;
    taken += lines_[i].size();
    first = i;
  }
  if (first == lines_.size()) {
    const std::string& newest = lines_.back();
    const size_t start = kmr_common::utf8_boundary_from(newest, newest.size() - max);
    return start < newest.size() ? newest.substr(start) : std::string();
  }
  std::string out;
  out.reserve(taken);
  for (size_t i = first; i < lines_.size(); ++i) out += lines_[i];
  return out;
}

}  // namespace marivolte::server::terminal_service
