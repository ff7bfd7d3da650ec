#include "ui/models/veltrano_terminal.hpp"

#include <vterm.h>

#include <QByteArray>
#include <QDebug>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <utility>

#include "ui/models/terminal_input.hpp"

namespace veltrano::ui {

struct VeltranoTerminalCallbacks {
  static VeltranoTerminal& t(void* user) { return *static_cast<VeltranoTerminal*>(user); }
  static int damage(VTermRect, void* user) { return changed(user); }
  static int moverect(VTermRect, VTermRect, void* user) { return changed(user); }
  static int movecursor(VTermPos, VTermPos, int, void* user) { return changed(user); }
  static int changed(void* user) {
    if (t(user).onChanged) t(user).onChanged();
    return 1;
  }
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto& term = t(user);
    if (prop == VTERM_PROP_ALTSCREEN) term.altScreen_ = val->boolean;
    if (prop == VTERM_PROP_MOUSE) {
      switch (val->number) {
        case VTERM_PROP_MOUSE_CLICK: term.mouseMode_ = TerminalMouseMode::upDownScroll; break;
        case VTERM_PROP_MOUSE_DRAG: term.mouseMode_ = TerminalMouseMode::upDownScrollDrag; break;
        case VTERM_PROP_MOUSE_MOVE: term.mouseMode_ = TerminalMouseMode::upDownScrollMove; break;
        default: term.mouseMode_ = TerminalMouseMode::none; break;
      }
    }
    return 1;
  }
  static int pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto& term = t(user);
    // The alternate screen keeps no history.
    if (term.altScreen_) return 1;
    std::vector<TerminalCell> line;
    line.reserve(static_cast<size_t>(std::max(cols, 0)));
    for (int i = 0; i < cols; ++i) line.push_back(term.convert(&cells[i]));
    while (!line.empty() && line.back().ch == 0 && line.back().defaultBg) line.pop_back();
    term.scrollback_.push_back(std::move(line));
    while (term.scrollback_.size() > VeltranoTerminal::kMaxScrollback) term.scrollback_.pop_front();
    return 1;
  }
  static int popline(int cols, VTermScreenCell* cells, void* user) {
    auto& term = t(user);
    if (term.scrollback_.empty()) return 0;
    const auto line = std::move(term.scrollback_.back());
    term.scrollback_.pop_back();
    for (int i = 0; i < cols; ++i) {
      VTermScreenCell& c = cells[i];
      c = VTermScreenCell{};
      c.width = 1;
      vterm_color_rgb(&c.fg, 0xCC, 0xCC, 0xCC);
      c.fg.type = static_cast<uint8_t>(c.fg.type | VTERM_COLOR_DEFAULT_FG);
      vterm_color_rgb(&c.bg, 0x1E, 0x1E, 0x1E);
      c.bg.type = static_cast<uint8_t>(c.bg.type | VTERM_COLOR_DEFAULT_BG);
      if (static_cast<size_t>(i) < line.size()) {
        const TerminalCell& s = line[static_cast<size_t>(i)];
        c.chars[0] = s.ch;
        c.width = static_cast<char>(s.width);
        c.attrs.bold = s.bold;
        c.attrs.italic = s.italic;
        c.attrs.underline = s.underline ? 1 : 0;
        vterm_color_rgb(&c.fg, (s.fg >> 16) & 0xFF, (s.fg >> 8) & 0xFF, s.fg & 0xFF);
        if (!s.defaultBg) vterm_color_rgb(&c.bg, (s.bg >> 16) & 0xFF, (s.bg >> 8) & 0xFF, s.bg & 0xFF);
      }
    }
    return 1;
  }
  static void output(const char* s, size_t len, void* user) {
    auto& term = t(user);
    if (term.onOutput) term.onOutput(QString::fromUtf8(s, static_cast<qsizetype>(len)));
  }
};

namespace {
const VTermScreenCallbacks kScreenCallbacks = {
    VeltranoTerminalCallbacks::damage,      VeltranoTerminalCallbacks::moverect, VeltranoTerminalCallbacks::movecursor,
    VeltranoTerminalCallbacks::settermprop, nullptr,                             nullptr,
    VeltranoTerminalCallbacks::pushline,    VeltranoTerminalCallbacks::popline};

const QRegularExpression& osc52Selection() {
  static const QRegularExpression re(QStringLiteral("^[cpqs0-7]*$"));
  return re;
}

VTermModifier mods(bool shift, bool alt, bool ctrl) {
  int m = VTERM_MOD_NONE;
  if (shift) m |= VTERM_MOD_SHIFT;
  if (alt) m |= VTERM_MOD_ALT;
  if (ctrl) m |= VTERM_MOD_CTRL;
  return static_cast<VTermModifier>(m);
}
}  // namespace

VeltranoTerminal::VeltranoTerminal(Permission permission, Writer writer, std::function<void(const QString&)> blocked,
                                   std::function<void(const QString&)> succeeded)
    : permission_(std::move(permission)),
      writer_(std::move(writer)),
      blocked_(std::move(blocked)),
      succeeded_(std::move(succeeded)),
      scanner_({.pass = [this](std::string_view b) { vterm_input_write(vt_, b.data(), b.size()); },
                .osc52 = [this](std::string_view f, bool oversized) { handleOsc52(f, oversized); },
                .eraseScrollback = [this] { eraseScrollbackOnly(); }}) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, VeltranoTerminalCallbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_screen_reset(screen_, 1);
  VTermState* state = vterm_obtain_state(vt_);
  VTermColor fg, bg;
  vterm_color_rgb(&fg, 0xCC, 0xCC, 0xCC);
  vterm_color_rgb(&bg, 0x1E, 0x1E, 0x1E);
  vterm_state_set_default_colors(state, &fg, &bg);
  vterm_screen_reset(screen_, 1);
  scanner_.setKeepLines(kMaxScrollback + static_cast<size_t>(rows_) + 1);
}

VeltranoTerminal::~VeltranoTerminal() { vterm_free(vt_); }

void VeltranoTerminal::write(std::string_view bytes) {
  scanner_.feed(bytes);
  if (!scheduleFlush) return flushOutput();
  if (!std::exchange(flushPending_, true)) scheduleFlush();
}

void VeltranoTerminal::flushOutput() {
  flushPending_ = false;
  scanner_.flush();
  vterm_screen_flush_damage(screen_);
  if (onChanged) onChanged();
}

void VeltranoTerminal::resize(int cols, int rows, int cellWidth, int cellHeight) {
  if (onResize) onResize(cols, rows, cellWidth, cellHeight);
  if (cols < 1 || rows < 1) return;
  flushOutput();
  scanner_.setKeepLines(kMaxScrollback + static_cast<size_t>(rows) + 1);
  scanner_.setMaxRepeat(static_cast<uint32_t>(rows) * static_cast<uint32_t>(cols));
  layoutCols_ = cols;
  layoutRows_ = rows;
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(vt_, rows, cols);
  vterm_screen_flush_damage(screen_);
  if (onChanged) onChanged();
}

TerminalCell VeltranoTerminal::convert(const void* p) const {
  const auto* c = static_cast<const VTermScreenCell*>(p);
  TerminalCell out;
  out.ch = c->chars[0];
  out.width = static_cast<uint8_t>(std::max<int>(c->width, 1));
  out.bold = c->attrs.bold;
  out.italic = c->attrs.italic;
  out.underline = c->attrs.underline != 0;
  VTermColor fg = c->fg, bg = c->bg;
  out.defaultBg = VTERM_COLOR_IS_DEFAULT_BG(&bg);
  vterm_screen_convert_color_to_rgb(screen_, &fg);
  vterm_screen_convert_color_to_rgb(screen_, &bg);
  out.fg = (uint32_t(fg.rgb.red) << 16) | (uint32_t(fg.rgb.green) << 8) | fg.rgb.blue;
  out.bg = (uint32_t(bg.rgb.red) << 16) | (uint32_t(bg.rgb.green) << 8) | bg.rgb.blue;
  if (c->attrs.reverse) {
    std::swap(out.fg, out.bg);
    out.defaultBg = false;
  }
  return out;
}

TerminalCell VeltranoTerminal::cellAt(int line, int col) const {
  if (line < 0 || col < 0 || col >= cols_) return {};
  const int sb = scrollbackLines();
  if (line < sb) {
    const auto& l = scrollback_[static_cast<size_t>(line)];
    return static_cast<size_t>(col) < l.size() ? l[static_cast<size_t>(col)] : TerminalCell{};
  }
  const int row = line - sb;
  if (row >= rows_) return {};
  VTermScreenCell c;
  if (!vterm_screen_get_cell(screen_, VTermPos{row, col}, &c)) return {};
  return convert(&c);
}

QString VeltranoTerminal::lineText(int line) const { return textBetween(line, 0, line, cols_ - 1); }

QString VeltranoTerminal::textBetween(int line, int col, int line2, int col2) const {
  QString out;
  for (int l = line; l <= line2; ++l) {
    QString row;
    const int from = l == line ? col : 0, to = l == line2 ? col2 : cols_ - 1;
    for (int c = std::max(from, 0); c <= std::min(to, cols_ - 1); ++c) {
      const TerminalCell cell = cellAt(l, c);
      if (cell.ch == 0) {
        row += QLatin1Char(' ');
      } else {
        row += QString::fromUcs4(&cell.ch, 1);
        c += cell.width - 1;
      }
    }
    while (row.endsWith(QLatin1Char(' '))) row.chop(1);
    if (l > line) out += QLatin1Char('\n');
    out += row;
  }
  return out;
}

int VeltranoTerminal::cursorRow() const {
  VTermPos p;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.row;
}

int VeltranoTerminal::cursorCol() const {
  VTermPos p;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.col;
}

void VeltranoTerminal::charInput(char32_t c, bool shift, bool alt, bool ctrl) {
  vterm_keyboard_unichar(vt_, c, mods(shift, alt, ctrl));
}

void VeltranoTerminal::keyInput(int vtermKey, bool shift, bool alt, bool ctrl) {
  vterm_keyboard_key(vt_, static_cast<VTermKey>(vtermKey), mods(shift, alt, ctrl));
}

void VeltranoTerminal::textInput(const QString& text) {
  if (onOutput && !text.isEmpty()) onOutput(text);
}

void VeltranoTerminal::paste(const QString& text) { textInput(terminalPastePayload(text, bracketedPaste())); }

void VeltranoTerminal::eraseScrollbackOnly() {
  scrollback_.clear();
  scrollback_.shrink_to_fit();
  if (onChanged) onChanged();
}

void VeltranoTerminal::handleOsc52(std::string_view fields, bool oversized) {
  if (oversized) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected oversized OSC 52 payload";
    return;
  }
  const auto semi = fields.find(';');
  if (semi == std::string_view::npos || fields.find(';', semi + 1) != std::string_view::npos) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected malformed OSC 52 command";
    return;
  }
  const QString selection = QString::fromUtf8(fields.data(), static_cast<qsizetype>(semi));
  const std::string_view data = fields.substr(semi + 1);
  if (!osc52Selection().match(selection).hasMatch()) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected malformed OSC 52 command";
    return;
  }
  if (data == "?") {
    qWarning().noquote() << "[VeltranoTerminal] Rejected OSC 52 clipboard query";
    return;
  }
  const auto permission = permission_ ? permission_() : TerminalClipboardWritePermission::denied;
  if (permission == TerminalClipboardWritePermission::denied) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected unauthorized OSC 52 write";
    return;
  }
  if (!selection.isEmpty() && !selection.contains(QLatin1Char('c'))) {
    qWarning().noquote() << "[VeltranoTerminal] Ignored unsupported OSC 52 selection";
    return;
  }
  if (!QString(selection).remove(QLatin1Char('c')).isEmpty())
    qInfo().noquote() << "[VeltranoTerminal] Ignored unsupported OSC 52 selections";
  const auto payload = decodeClipboardPayload(data);
  if (!payload) return;
  if (permission == TerminalClipboardWritePermission::unconfigured) {
    qInfo().noquote() << "[VeltranoTerminal] Blocked OSC 52 write pending consent";
    if (blocked_) blocked_(*payload);
    return;
  }
  if (writer_ && writer_(*payload)) {
    if (succeeded_) succeeded_(*payload);
    return;
  }
  qWarning().noquote() << "[VeltranoTerminal] OSC 52 clipboard write requires interaction";
  if (blocked_) blocked_(*payload);
}

std::optional<QString> VeltranoTerminal::decodeClipboardPayload(std::string_view data) const {
  if (data.size() > scanner_.maxOsc52Payload()) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected oversized OSC 52 payload";
    return std::nullopt;
  }
  const QByteArray in(data.data(), static_cast<qsizetype>(data.size()));
  const auto decoded =
      QByteArray::fromBase64Encoding(in, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected malformed OSC 52 payload";
    return std::nullopt;
  }
  if (decoded.decoded.size() > 16 * 1024 * 1024) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected oversized OSC 52 payload";
    return std::nullopt;
  }
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(decoded.decoded);
  if (utf8.hasError()) {
    qWarning().noquote() << "[VeltranoTerminal] Rejected malformed OSC 52 payload";
    return std::nullopt;
  }
  return text;
}

}  // namespace veltrano::ui
