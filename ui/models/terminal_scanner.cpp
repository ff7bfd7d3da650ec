#include "ui/models/terminal_scanner.hpp"

#include <algorithm>

#include "veltrano_utf8.hpp"

namespace veltrano::ui {

namespace {
constexpr uint32_t kMissing = UINT32_MAX;
constexpr char kEsc = 0x1b;
}  // namespace

void TerminalScanner::flush() {
  endRun();
  holdIncompleteTail();
  if (out_.empty()) return;
  // The library fails on writes of some megabytes: slices of at most 64 KiB,
  // cut after a line end, else before an ESC, else between characters.
  std::string_view rest(out_);
  constexpr size_t kSlice = 64 * 1024;
  while (rest.size() > kSlice) {
    size_t cut = rest.rfind('\n', kSlice - 1);
    if (cut != std::string_view::npos) {
      ++cut;
    } else if ((cut = rest.rfind('\x1b', kSlice - 1)) == std::string_view::npos || cut == 0) {
      cut = kmr_common::utf8_complete_length(rest.substr(0, kSlice));
    }
    if (sink_.pass) sink_.pass(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  if (sink_.pass && !rest.empty()) sink_.pass(rest);
  out_.clear();
}

void TerminalScanner::passPlain(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (!((u >= 0x20 && u != 0x7f) || c == '\r' || c == '\n')) return passByte(c);
  if (u >= 0x20 && u < 0x7f) {
    lastChar_.assign(1, c);
  } else if (u >= 0xC0) {
    lastChar_.assign(1, c);
  } else if (u >= 0x80 && !lastChar_.empty() && lastChar_.size() < 4) {
    lastChar_.push_back(c);
  }
  if (!inRun_) {
    inRun_ = true;
    runStart_ = cutTo_ = out_.size();
  }
  out_.push_back(c);
  if (c != '\n' || keepLines_ == 0 || regionSet_ || out_.size() < runStart_ + 2 || out_[out_.size() - 2] != '\r')
    return;
  lineEnds_.push_back(out_.size());
  if (lineEnds_.size() <= keepLines_) return;
  cutTo_ = lineEnds_.front();
  lineEnds_.pop_front();
  if (cutTo_ - runStart_ > (size_t{1} << 20)) compact();
}

void TerminalScanner::compact() {
  if (!inRun_ || cutTo_ <= runStart_) return;
  const size_t n = cutTo_ - runStart_;
  out_.erase(runStart_, n);
  for (size_t& e : lineEnds_) e -= n;
  cutTo_ = runStart_;
}

void TerminalScanner::endRun() {
  compact();
  inRun_ = false;
  lineEnds_.clear();
}

void TerminalScanner::resetCsi() {
  leader_ = 0;
  params_.clear();
  seps_.clear();
  intermediates_.clear();
  csiBad_ = false;
}

void TerminalScanner::setMode(uint32_t mode, bool on) {
  auto pick = [&](MouseEncoding e) {
    if (on) {
      encoding_ = e;
    } else if (encoding_ == e) {
      encoding_ = MouseEncoding::normal;
    }
  };
  if (mode == 1005) pick(MouseEncoding::utf);
  if (mode == 1006) pick(MouseEncoding::sgr);
  if (mode == 1015) pick(MouseEncoding::urxvt);
  if (mode == 2004) bracketedPaste_ = on;
}

void TerminalScanner::endCsi(char final) {
  if (csiBad_) return;  // dropped: the library would misread it anyway
  const bool plain = leader_ == 0 && intermediates_.empty();
  if (plain && final == 'J' && params_.size() == 1 && params_[0] == 3) {
    flush();
    if (sink_.eraseScrollback) sink_.eraseScrollback();
    return;
  }
  if (plain && final == 'r') {
    // A scroll region keeps lines from the scrollback: no plain-line cuts.
    regionSet_ = !(params_.empty() || (params_.size() == 1 && (params_[0] == kMissing || params_[0] <= 1)));
  }
  if (plain && final == 'b') {
    // The library loops forever on a repeat with nothing before it, so the
    // repeat is spelled out here: the last character again, n times.
    uint32_t n = params_.empty() || params_[0] == kMissing || params_[0] == 0 ? 1 : params_[0];
    n = std::min(n, maxRepeat_);
    if (lastChar_.empty()) return;
    for (uint32_t i = 0; i < n; ++i) {
      for (char ch : lastChar_) passPlain(ch);
    }
    return;
  }
  std::vector<uint32_t> keep = params_;
  std::string keepSeps = seps_;
  if (leader_ == '?' && intermediates_.empty() && (final == 'h' || final == 'l')) {
    keep.clear();
    keepSeps.clear();
    for (uint32_t p : params_) {
      if (p == 1005 || p == 1006 || p == 1015 || p == 2004) {
        setMode(p, final == 'h');
      } else {
        if (!keep.empty()) keepSeps.push_back(';');
        keep.push_back(p);
      }
    }
    if (keep.empty() && !params_.empty()) return;
  }
  endRun();
  out_.push_back(kEsc);
  out_.push_back('[');
  if (leader_) out_.push_back(leader_);
  for (size_t i = 0; i < keep.size(); ++i) {
    if (i > 0) out_.push_back(keepSeps[i - 1]);
    if (keep[i] != kMissing) out_ += std::to_string(keep[i]);
  }
  out_ += intermediates_;
  out_.push_back(final);
}

void TerminalScanner::endOsc() {
  if (osc52_) {
    flush();
    if (sink_.osc52) sink_.osc52(oscOversized_ ? std::string_view() : std::string_view(osc_).substr(3), oscOversized_);
  } else if (!oscOversized_) {
    // The whole OSC in one piece, so the library never sees half of one.
    endRun();
    out_.push_back(kEsc);
    out_.push_back(']');
    out_ += osc_;
    out_.push_back(0x07);
  }
  osc_.clear();
  osc_.shrink_to_fit();
  osc52_ = oscOversized_ = false;
  dataStart_ = std::string::npos;
}

void TerminalScanner::feed(std::string_view bytes) {
  if (!held_.empty()) {
    // The held lead bytes were plain output; they go on first.
    out_ = std::move(held_);
    held_.clear();
  }
  for (size_t k = 0; k < bytes.size(); ++k) {
    const char c = bytes[k];
    const auto u = static_cast<unsigned char>(c);
    switch (state_) {
      case State::ground:
        if (c == kEsc) {
          state_ = State::esc;
        } else {
          passPlain(c);
        }
        break;
      case State::esc:
        if (c == '[') {
          resetCsi();
          state_ = State::csi;
        } else if (c == ']') {
          osc_.clear();
          osc52_ = oscOversized_ = false;
          dataStart_ = std::string::npos;
          state_ = State::osc;
        } else if (c == kEsc) {
          passByte(kEsc);
        } else {
          if (c == 'c') {  // full reset
            encoding_ = MouseEncoding::normal;
            bracketedPaste_ = false;
            regionSet_ = false;
            lastChar_.clear();
          }
          passByte(kEsc);
          passByte(c);
          state_ = State::ground;
        }
        break;
      case State::csi:
        if (u >= '0' && u <= '9') {
          if (!intermediates_.empty()) csiBad_ = true;
          if (params_.empty()) params_.push_back(kMissing);
          uint32_t& p = params_.back();
          if (p == kMissing) p = 0;
          p = p > kMaxCsiParam / 10 ? kMaxCsiParam : std::min<uint32_t>(kMaxCsiParam, p * 10 + (u - '0'));
        } else if (c == ';' || c == ':') {
          if (params_.empty()) params_.push_back(kMissing);
          if (params_.size() < kMaxCsiParams) {
            seps_.push_back(c);
            params_.push_back(kMissing);
          }
        } else if (u >= 0x3c && u <= 0x3f) {
          if (params_.empty() && leader_ == 0) {
            leader_ = c;
          } else {
            csiBad_ = true;
          }
        } else if (u >= 0x20 && u <= 0x2f) {
          if (intermediates_.size() < 4) intermediates_.push_back(c);
        } else if (u >= 0x40 && u <= 0x7e) {
          endCsi(c);
          state_ = State::ground;
        } else if (c == kEsc) {
          state_ = State::esc;
        } else if (u == 0x18 || u == 0x1a) {
          state_ = State::ground;  // CAN, SUB cancel
        } else if (u < 0x20) {
          passByte(c);  // controls act inside a CSI
        } else {
          state_ = State::ground;
        }
        break;
      case State::osc:
      case State::oscDrop:
        if (u == 0x07) {
          endOsc();
          state_ = State::ground;
        } else if (c == kEsc) {
          state_ = state_ == State::osc ? State::oscEsc : State::oscDropEsc;
        } else if (u == 0x18 || u == 0x1a) {
          osc_.clear();
          osc52_ = oscOversized_ = false;
          state_ = State::ground;
        } else if (state_ == State::osc) {
          osc_.push_back(c);
          if (osc_.size() == 3 && osc_ == "52;") osc52_ = true;
          if (osc52_ && c == ';' && dataStart_ == std::string::npos && osc_.size() > 3) dataStart_ = osc_.size();
          // The selection is a few letters; the data at most the base64 of 16 MiB.
          const bool over = !osc52_ ? osc_.size() > kMaxOtherOsc
                            : dataStart_ == std::string::npos ? osc_.size() > 64
                                                              : osc_.size() - dataStart_ > maxOsc52Payload_;
          if (over) {
            osc_.clear();
            osc_.shrink_to_fit();
            oscOversized_ = true;
            state_ = State::oscDrop;
          }
        }
        break;
      case State::oscEsc:
      case State::oscDropEsc:
        if (c == '\\') {
          endOsc();
          state_ = State::ground;
        } else {
          // An ESC that ends no OSC aborts it and starts a new sequence.
          osc_.clear();
          osc52_ = oscOversized_ = false;
          state_ = State::esc;
          --k;  // this byte again, after the ESC
          continue;
        }
        break;
    }
  }
}

void TerminalScanner::holdIncompleteTail() {
  // The library decodes each write alone: a character cut at the end of this
  // chunk waits for the rest of it in the next one.
  const size_t complete = kmr_common::utf8_complete_length(out_);
  if (complete == out_.size()) return;
  held_.assign(out_, complete, std::string::npos);
  out_.resize(complete);
}

}  // namespace veltrano::ui
