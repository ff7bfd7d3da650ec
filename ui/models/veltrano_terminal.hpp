// The terminal emulator of one remote terminal: libvterm for the screen, our
// own scrollback (at most kMaxScrollback lines, the peer keeps no more), and
// the scanner in front of it for what the library drops or hides (OSC 52,
// CSI 3 J, the mouse report encodings, bracketed paste). OSC 52 writes the
// local clipboard only under the clipboard-write permission.
// Lifecycle: one per TerminalModel. Threading: GUI thread only.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ui/models/terminal_clipboard.hpp"
#include "ui/models/terminal_scanner.hpp"

struct VTerm;
struct VTermScreen;

namespace veltrano::ui {

// The mouse tracking a remote program asked for.
enum class TerminalMouseMode { none, clickOnly, upDownScroll, upDownScrollDrag, upDownScrollMove };

struct TerminalCell {
  char32_t ch = 0;  // 0: empty
  uint32_t fg = 0xCCCCCC, bg = 0x1E1E1E;
  uint8_t width = 1;
  bool bold = false, underline = false, italic = false, defaultBg = true;
};

class VeltranoTerminal {
 public:
  static constexpr size_t kMaxScrollback = 10000;
  using Permission = std::function<TerminalClipboardWritePermission()>;
  using Writer = std::function<bool(const QString&)>;
  VeltranoTerminal(Permission permission, Writer writer, std::function<void(const QString&)> blocked,
                   std::function<void(const QString&)> succeeded);
  ~VeltranoTerminal();
  VeltranoTerminal(const VeltranoTerminal&) = delete;
  VeltranoTerminal& operator=(const VeltranoTerminal&) = delete;

  // Remote output, as bytes (a character split between two writes is kept).
  // With scheduleFlush set, the screen takes it at flushOutput, so output
  // that piled up while the UI was busy is drawn once.
  void write(std::string_view bytes);
  void flushOutput();
  std::function<void()> scheduleFlush;
  void writeText(const QString& text) {
    const QByteArray b = text.toUtf8();
    write(std::string_view(b.constData(), static_cast<size_t>(b.size())));
  }
  // The view's new size; the resize callback runs before the buffers change.
  void resize(int cols, int rows, int cellWidth, int cellHeight);
  int viewWidth() const { return layoutCols_; }
  int viewHeight() const { return layoutRows_; }

  // Lines: the scrollback first, then the screen.
  int lineCount() const { return static_cast<int>(scrollback_.size()) + rows_; }
  int scrollbackLines() const { return static_cast<int>(scrollback_.size()); }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  TerminalCell cellAt(int line, int col) const;
  QString lineText(int line) const;
  // The text from (line, col) to (line2, col2), both inclusive, lines joined by "\n".
  QString textBetween(int line, int col, int line2, int col2) const;
  int cursorRow() const;  // in screen rows
  int cursorCol() const;

  bool altScreen() const { return altScreen_; }
  bool bracketedPaste() const { return scanner_.bracketedPaste(); }
  TerminalMouseMode mouseMode() const { return mouseMode_; }
  MouseEncoding mouseEncoding() const { return scanner_.mouseEncoding(); }

  // Keyboard: a character with modifiers, or a named key (libvterm's VTermKey).
  void charInput(char32_t c, bool shift, bool alt, bool ctrl);
  void keyInput(int vtermKey, bool shift, bool alt, bool ctrl);
  // Text typed or sent (mouse reports): out through the output callback.
  void textInput(const QString& text);
  void paste(const QString& text);

  // CSI 3 J: only the visible screen remains.
  void eraseScrollbackOnly();

  // The OSC 52 payload cap of the scanner (tests prove the cap with a small one).
  void setMaxOsc52Payload(size_t base64Bytes) { scanner_.setMaxOsc52Payload(base64Bytes); }

  std::function<void(const QString&)> onOutput;
  std::function<void(int cols, int rows, int cellWidth, int cellHeight)> onResize;
  std::function<void()> onChanged;

 private:
  friend struct VeltranoTerminalCallbacks;
  void handleOsc52(std::string_view fields, bool oversized);
  std::optional<QString> decodeClipboardPayload(std::string_view data) const;
  TerminalCell convert(const void* vtermCell) const;

  Permission permission_;
  Writer writer_;
  std::function<void(const QString&)> blocked_, succeeded_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  TerminalScanner scanner_;
  std::deque<std::vector<TerminalCell>> scrollback_;
  int rows_ = 24, cols_ = 80;
  int layoutRows_ = 0, layoutCols_ = 0;
  bool altScreen_ = false;
  bool flushPending_ = false;
  TerminalMouseMode mouseMode_ = TerminalMouseMode::none;
};

}  // namespace veltrano::ui
