// The byte scanner in front of the emulator library: it keeps its state
// across output chunks and takes what the library loses or hides, namely OSC
// sequences split over two writes (each OSC goes on whole), OSC 52 (the
// clipboard), CSI 3 J (erase scrollback), the mouse report encodings
// 1005/1006/1015 and bracketed paste 2004. Every CSI is passed on with its
// numbers saturated, so huge parameters never overflow the library's parser.
// Pure state machine; no Qt, no library calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::ui {

enum class MouseEncoding { normal, utf, sgr, urxvt };

class TerminalScanner {
 public:
  // The base64 length of 16 MiB: a longer OSC 52 payload is never kept.
  static constexpr size_t kMaxOsc52Payload = 22369624;
  // Any other OSC longer than this is dropped (titles and the like).
  static constexpr size_t kMaxOtherOsc = 4096;
  static constexpr uint32_t kMaxCsiParam = 65535;
  static constexpr size_t kMaxCsiParams = 32;

  struct Sink {
    std::function<void(std::string_view bytes)> pass;  // to the library
    // An OSC 52's text after "52;" (its ";"-separated fields); `oversized`
    // (and an empty text) when it ran past the limit and was dropped.
    std::function<void(std::string_view fields, bool oversized)> osc52;
    std::function<void()> eraseScrollback;
  };
  explicit TerminalScanner(Sink sink) : sink_(std::move(sink)) {}

  void feed(std::string_view bytes);
  // Passes what was scanned on to the library (an OSC 52 or an erase passes
  // what came before it at once).
  void flush();
  // Plain lines that a longer run of plain lines would push past the
  // scrollback and the screen are dropped before they reach the library
  // (the library scrolls line by line, so a flood would hold the UI for
  // minutes). 0: keep everything.
  void setKeepLines(size_t n) { keepLines_ = n; }
  // A repeat (CSI b) never needs more than one screen of characters.
  void setMaxRepeat(uint32_t n) { maxRepeat_ = n; }
  // The OSC 52 payload cap (kMaxOsc52Payload unless set; tests set a small one).
  void setMaxOsc52Payload(size_t n) { maxOsc52Payload_ = n; }
  size_t maxOsc52Payload() const { return maxOsc52Payload_; }

  MouseEncoding mouseEncoding() const { return encoding_; }
  bool bracketedPaste() const { return bracketedPaste_; }

 private:
  enum class State { ground, esc, csi, osc, oscEsc, oscDrop, oscDropEsc };
  void passByte(char c) {
    endRun();
    out_.push_back(c);
  }
  void passPlain(char c);
  void endRun();
  void compact();
  void endCsi(char final);
  void endOsc();
  void setMode(uint32_t mode, bool on);
  void resetCsi();
  void holdIncompleteTail();

  Sink sink_;
  State state_ = State::ground;
  std::string out_;
  std::string held_;
  // The run of plain output bytes at the end of out_, and where its CR LF
  // line ends are.
  bool inRun_ = false;
  size_t runStart_ = 0, cutTo_ = 0, keepLines_ = 0;
  std::deque<size_t> lineEnds_;
  bool regionSet_ = false;
  uint32_t maxRepeat_ = kMaxCsiParam;
  size_t maxOsc52Payload_ = kMaxOsc52Payload;
  std::string lastChar_;  // the last character printed, for a repeat  // an incomplete UTF-8 character at the end of the last chunk
  // CSI being read.
  char leader_ = 0;
  std::vector<uint32_t> params_;  // kMissing when empty
  std::string seps_;              // separator before each parameter after the first
  std::string intermediates_;
  bool csiBad_ = false;
  // OSC being read.
  std::string osc_;
  bool osc52_ = false;
  bool oscOversized_ = false;
  size_t dataStart_ = std::string::npos;  // OSC 52: where the data field begins
  MouseEncoding encoding_ = MouseEncoding::normal;
  bool bracketedPaste_ = false;
};

}  // namespace veltrano::ui
