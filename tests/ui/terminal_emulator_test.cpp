// The terminal emulator and the scanner in front of it: output split across
// chunks, erase scrollback, the modes the library hides, OSC 52 under its
// permission, the mouse report encoder, and hostile output (floods, huge
// parameters, an endless OSC) staying bounded.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <string>
#include <vector>

#include "tests/ui/log_capture.hpp"
#include "ui/models/terminal_mouse.hpp"
#include "ui/models/veltrano_terminal.hpp"

namespace veltrano::ui::testing {
namespace {

using P = TerminalClipboardWritePermission;

struct Term {
  P permission = P::allowed;
  bool writerOk = true;
  QStringList written, blocked, succeeded, out;
  VeltranoTerminal t{[this] { return permission; },
                     [this](const QString& s) {
                       written << s;
                       return writerOk;
                     },
                     [this](const QString& s) { blocked << s; }, [this](const QString& s) { succeeded << s; }};
  explicit Term(int cols = 80, int rows = 24) {
    t.onOutput = [this](const QString& s) { out << s; };
    t.resize(cols, rows, 8, 17);
  }
  void write(const std::string& s) { t.write(s); }
};

std::string osc52(const std::string& sel, const QString& text, const char* end = "\a") {
  return "\x1b]52;" + sel + ";" + text.toUtf8().toBase64().toStdString() + end;
}

TEST(TerminalEmulator, OutputSplitAcrossChunksShowsOnce) {
  Term a;
  const std::string euro = "\xe2\x82\xac";  // one character, three bytes
  a.write("x" + euro.substr(0, 1));
  a.write(euro.substr(1) + "y");
  EXPECT_EQ(a.t.lineText(0), QString::fromUtf8("x\xe2\x82\xacy"));

  // A byte that starts no character waits for nothing.
  Term b;
  b.write("a\xff");
  EXPECT_EQ(b.t.lineText(0), QString::fromUtf8("a\xef\xbf\xbd"));

  // An OSC 52 over three chunks writes once; its bytes never show.
  const std::string o = osc52("c", "copied", "\x1b\\");
  a.write(o.substr(0, 3));
  a.write(o.substr(3, 5));
  a.write(o.substr(8) + "z");
  EXPECT_EQ(a.written, QStringList{"copied"});
  EXPECT_EQ(a.succeeded, QStringList{"copied"});
  EXPECT_EQ(a.t.lineText(0), QString::fromUtf8("x\xe2\x82\xacyz"));

  // A title OSC split in two never leaks its tail onto the screen.
  a.write("\r\n\x1b]0;ti");
  a.write("tle\a!");
  EXPECT_EQ(a.t.lineText(1), "!");
}

TEST(TerminalEmulator, EraseScrollbackLeavesTheScreen) {
  Term a(80, 40);
  for (int i = 0; i < 500; ++i) a.write("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(a.t.lineCount(), 500 + 1);
  a.write("\x1b[3J");
  EXPECT_EQ(a.t.lineCount(), 40);
  EXPECT_EQ(a.t.lineText(0), "line 461");
  a.write("\x1b[2J");  // the library's own erase keeps the lines count
  EXPECT_EQ(a.t.lineCount(), 40);
}

TEST(TerminalEmulator, HiddenModesAreTakenAndTheRestPassOn) {
  Term a;
  EXPECT_EQ(a.t.mouseEncoding(), MouseEncoding::normal);
  a.write("\x1b[?1002;1006h");
  EXPECT_EQ(a.t.mouseEncoding(), MouseEncoding::sgr);
  EXPECT_EQ(a.t.mouseMode(), TerminalMouseMode::upDownScrollDrag);
  a.write("\x1b[?1015h");
  EXPECT_EQ(a.t.mouseEncoding(), MouseEncoding::urxvt);
  a.write("\x1b[?1006l");  // not the current one: unchanged
  EXPECT_EQ(a.t.mouseEncoding(), MouseEncoding::urxvt);
  a.write("\x1b[?10");
  a.write("15l\x1b[?2004h");
  EXPECT_EQ(a.t.mouseEncoding(), MouseEncoding::normal);
  EXPECT_TRUE(a.t.bracketedPaste());
  a.t.paste("ls");
  EXPECT_EQ(a.out.back(), "\x1b[200~ls\x1b[201~");
  a.write("\x1b[?2004l\x1b[?1002l");
  EXPECT_FALSE(a.t.bracketedPaste());
  EXPECT_EQ(a.t.mouseMode(), TerminalMouseMode::none);
  a.write("\x1b[6n");  // a device-status query is answered by the library
  EXPECT_EQ(a.out.back(), "\x1b[1;1R");
}

TEST(TerminalEmulator, Osc52FollowsTheSelectionThePayloadAndThePermission) {
  struct Case {
    const char* name;
    P permission;
    bool writerOk;
    std::string bytes;
    QStringList written, blocked;
  };
  const std::string big(16 * 1024 * 1024 + 1, 'a');
  const std::vector<Case> cases = {
      {"primary only", P::allowed, true, osc52("p", "x"), {}, {}},
      {"clipboard and primary", P::allowed, true, osc52("cp", "x"), {"x"}, {}},
      {"empty selection is the clipboard", P::allowed, true, osc52("", "x"), {"x"}, {}},
      {"query", P::allowed, true, "\x1b]52;c;?\a", {}, {}},
      {"three fields", P::allowed, true, "\x1b]52;c;eA==;eA==\a", {}, {}},
      {"bad selection", P::allowed, true, "\x1b]52;z;eA==\a", {}, {}},
      {"not base64", P::allowed, true, "\x1b]52;c;@@@@\a", {}, {}},
      {"not UTF-8", P::allowed, true, "\x1b]52;c;/w==\a", {}, {}},
      {"16 MiB and one byte", P::allowed, true, osc52("c", QString::fromStdString(big)), {}, {}},
      {"denied", P::denied, true, osc52("c", "x"), {}, {}},
      {"undecided", P::unconfigured, true, osc52("c", "x"), {}, {"x"}},
      {"clipboard fails", P::allowed, false, osc52("c", "x"), {"x"}, {"x"}},
  };
  for (const auto& c : cases) {
    Term a;
    a.permission = c.permission;
    a.writerOk = c.writerOk;
    a.write(c.bytes + "ok");
    EXPECT_EQ(a.written, c.written) << c.name;
    EXPECT_EQ(a.blocked, c.blocked) << c.name;
    EXPECT_TRUE(a.out.isEmpty()) << c.name << ": the program got an answer";
    EXPECT_EQ(a.t.lineText(0), "ok") << c.name;
  }
}

TEST(TerminalEmulator, HostileOutputStaysBounded) {
  {  // one 2 MiB line (some 26000 rows of 80) wraps into the same bound
    Term a;
    const std::string chunk(64 * 1024, 'x');
    for (size_t total = 0; total < 2u * 1024 * 1024; total += chunk.size()) a.write(chunk);
    EXPECT_EQ(a.t.scrollbackLines(), static_cast<int>(VeltranoTerminal::kMaxScrollback));
    EXPECT_EQ(a.t.lineText(a.t.lineCount() - 1).left(3), "xxx");
  }
  {  // 20-digit parameters saturate; the cursor stays in the grid
    Term a;
    const std::string huge = "99999999999999999999";
    for (const char* f : {"H", "@", "b", "L", "S"}) {
      a.write("\x1b[" + huge + ";" + huge + f);
      EXPECT_LT(a.t.cursorRow(), a.t.rows()) << f;
      EXPECT_LT(a.t.cursorCol(), a.t.cols()) << f;
    }
    a.write("\x1b[?" + huge + "h\x1b[Hshown");
    EXPECT_EQ(a.t.lineText(a.t.scrollbackLines()), "shown");
  }
  {  // an endless OSC 52 is dropped once past the payload cap (in production
     // the base64 length of 16 MiB; a small one here)
    LogCapture log;
    Term a;
    a.t.setMaxOsc52Payload(64 * 1024);
    a.write("\x1b]52;c;");
    const std::string chunk(16 * 1024, 'A');
    for (size_t total = 0; total < 1024u * 1024; total += chunk.size()) a.write(chunk);
    a.write("\a" "after");
    EXPECT_TRUE(a.written.isEmpty());
    EXPECT_EQ(a.t.lineText(0), "after");
    EXPECT_EQ(log.count("Rejected oversized OSC 52 payload"), 1);
  }
}

TEST(TerminalMouse, ReportsInEachEncoding) {
  EXPECT_EQ(encodeTerminalMouseReport(MouseEncoding::sgr, 64, 9, 4), "\x1b[<64;10;5M");
  EXPECT_EQ(encodeTerminalMouseReport(MouseEncoding::sgr, 0, 9, 4, true), "\x1b[<0;10;5m");
  EXPECT_EQ(encodeTerminalMouseReport(MouseEncoding::urxvt, 0, 1, 2, true), "\x1b[35;2;3M");
  QString normal = encodeTerminalMouseReport(MouseEncoding::normal, 0, 299, 0);
  EXPECT_EQ(normal, QString("\x1b[M ") + QChar(0) + QChar('!'));
  EXPECT_EQ(encodeTerminalMouseReport(MouseEncoding::normal, 0, 299, 0, true).at(3), QChar('#'));
  EXPECT_EQ(encodeTerminalMouseReport(MouseEncoding::utf, 0, 299, 0).at(4), QChar(300 + 32));

  Term a;
  EXPECT_FALSE(terminalWheelReport(a.t, true, 9, 4));  // no tracking
  a.write("\x1b[?1000h\x1b[?1006h");
  EXPECT_EQ(terminalWheelReport(a.t, true, 9, 4), QString("\x1b[<64;10;5M"));
  EXPECT_EQ(terminalWheelReport(a.t, false, 9, 4), QString("\x1b[<65;10;5M"));

  // A drag: reported only in drag tracking.
  TerminalMouseDragReporter r;
  EXPECT_FALSE(r.handleDown(a.t, 1, 1, 0));
  a.write("\x1b[?1002h");
  a.out.clear();
  const int ctrl = terminalMouseModifierCode(false, false, true);
  EXPECT_TRUE(r.handleDown(a.t, 1, 1, ctrl));
  EXPECT_TRUE(r.handleMove(a.t, 2, 1, ctrl, true));
  EXPECT_TRUE(r.handleMove(a.t, 2, 1, ctrl, true));
  EXPECT_TRUE(r.handleEnd(a.t, 3, 1, ctrl));
  EXPECT_EQ(a.out, (QStringList{"\x1b[<16;2;2M", "\x1b[<48;3;2M", "\x1b[<48;3;2M", "\x1b[<16;4;2m"}));
  a.write("\x1b[?1006l");
  a.out.clear();
  r.handleDown(a.t, 299, 0, 0);
  r.handleEnd(a.t, 299, 0, 0);
  ASSERT_EQ(a.out.size(), 2);
  EXPECT_EQ(a.out[0].at(4), QChar(0));
  EXPECT_EQ(a.out[1].at(3), QChar('#'));
}

}  // namespace
}  // namespace veltrano::ui::testing
