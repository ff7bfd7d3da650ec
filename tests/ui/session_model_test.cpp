// The session models over a recording core: the event dispatcher, peer info
// and permissions, displays, message boxes with their reconnect timers, the
// screenshot dialog and the per-peer states. Real widgets offscreen, a
// manual clock.
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include "tests/ui/log_capture.hpp"
#include "tests/ui/ui_fixture.hpp"
#include "ui/common/audit_dialogs.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/platform_ffi.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "veltrano_session_events.hpp"

namespace veltrano::ui::testing {
namespace {

// The two constants are one id, as a QUuid for the FFI and as the brace-less text that begins the
// dialog tags. Tests spell out tags such as "<kSid>-relay-hint" by hand, so changing one constant
// without the other makes those lookups miss.
const QUuid kUuid("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
const QString kSid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

// QJsonDocument holds either an array or an object, so the kind is chosen here. A value that is
// neither goes through toObject() and comes out as "{}".
QString json(const QJsonValue& v) {
  return QString::fromUtf8(v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

// The numbers are JSON integers and y stays 0, so displays given a growing x stand side by side:
// displayObj(1920, 1080, 1280) begins where a 1280 wide first display ends.
QJsonObject displayObj(int w, int h, int x = 0) { return {{"x", x}, {"y", 0}, {"width", w}, {"height", h}}; }

// The display list travels as JSON text inside the event, not as a nested array, and current is a
// text too. Tests that change the list must therefore pass it through json() first.
QJsonObject peerInfo(QJsonArray displays, const QString& version = "1.5.5", const QString& current = "0") {
  return {{"name", "peer_info"},          {"version", version},   {"username", "u"},
          {"hostname", "h"},              {"platform", "Mac OS"}, {"sas_enabled", "false"},
          {"displays", json(displays)},   {"current_display", current},
          {"features", "{}"},             {"resolutions", "[]"},  {"platform_additions", ""}};
}

// Every test gets one started session for the peer "p1" with its shared states in place. Events
// enter through dispatch(), which skips the stream and calls the dispatcher directly. Results are
// read from the model, the per-peer states, the open dialogs and the calls the core recorded,
// while timers move only when a test advances the clock.
class SessionModelTest : public UiFixture {
 protected:
  // The default member initialisers have already built ffi and model when this body runs, so it
  // can start the session at once. The states must exist before the first event, because handlers
  // look them up by peer id: an event for a peer without states just ends, as the last test shows.
  SessionModelTest() {
    becomeSessionWindow(1, WindowType::RemoteDesktop, DesktopType::remote);
    ffi.start("p1", {});
    initSharedStates(engine, "p1");
    ConnectionTypeState::init(engine, "p1");
    // The comparisons of peer versions lean on this table: 1001090 for 1.1.9 lies below 1002000
    // for 1.2.0, which is what parts the old peer from the new one in PermissionsAndViewOnly.
    core.versionNumbers = {{"1.1.9", 1001090}, {"1.2.0", 1002000}, {"1.5.5", 1005045}};
  }
  void dispatch(const QJsonObject& e) { dispatchSessionEvent(model, "p1", e); }
  // The retry flag is a text, empty unless a test passes one. Reconnects seen after a box sent
  // without it come from the box's type or text, not from the flag.
  void msgbox(const QString& type, const QString& title, const QString& text, const QString& retry = "") {
    dispatch({{"name", "msgbox"}, {"type", type}, {"title", title}, {"text", text}, {"link", ""}, {"hasRetry", retry}});
  }
  // Counts the calls recorded since core.calls was last cleared, so a test that loops over cases
  // clears the list first or its counts add up across rounds.
  int count(const QString& name) const { return static_cast<int>(core.argsOf(name).size()); }
  // Argument 0 is the session id and is left out. Each entry reads "display,width,height", for
  // example "0,1280,800".
  QStringList sizes() const {
    QStringList out;
    for (const auto& a : core.argsOf("session_set_size"))
      out << QString("%1,%2,%3").arg(a[1].toInt()).arg(a[2].toInt()).arg(a[3].toInt());
    return out;
  }
  // Found by object name at each call, so null means that no toast is up now. A pointer kept
  // across a clock advance could outlive its widget.
  QLabel* toast() { return window->findChild<QLabel*>("toast"); }

  // The model holds on to ffi, so ffi must stay declared first: members are built in this order
  // and destroyed in the reverse one.
  FFI ffi{engine.platformFFI(), kUuid};
  FfiModel model{engine, ffi, *dialogs};
};

// What the core's sources under `root`/src say against the shared list of
// session event names: an emit call that names an event by a literal (the
// connection-manager window's own handlers, "theme" and "language", take
// names outside the list), and a name of the list no source emits.
QStringList coreAgainstSharedNames(const QString& root) {
  // Built from the header both sides share, and kept in its order, which is also the order of the
  // "never emits" findings at the end.
  const QStringList shared = [] {
    QStringList l;
    for (std::string_view n : marivolte::session_events::kAll) l << QString::fromLatin1(n.data(), qsizetype(n.size()));
    return l;
  }();
  // Group 1 is the function's name, group 2 the event's. One argument may stand before the literal
  // if it has no space, quote or comma in it, so push_cm_event(front_end(), "theme", {}) is
  // matched with "theme" as group 2.
  static const QRegularExpression emitCall(
      R"re(\b(push_(?:session_|cm_)?event(?:_json)?)\((?:[\w.>()\[\]*-]*,\s*)?"([a-z_0-9]+)")re");
  // Catches events built as JSON by hand, either by assigning to ["name"] or by opening an
  // initialiser with {"name", "..."}.
  static const QRegularExpression byName(R"re((?:\["name"\]\s*=|\{"name",)\s*"([a-z_0-9]+)")re");
  // A mention of the constant anywhere in a source counts as an emit. The captured identifier is
  // later compared with the event's text, so a constant must be spelled exactly like the name it
  // stands for.
  static const QRegularExpression constant(R"re(session_events::(\w+))re");
  QStringList found, emitted;
  QDirIterator it(root + "/src", {"*.cpp", "*.hpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
  QStringList files;
  while (it.hasNext()) files << it.next();
  // QDirIterator promises no order. Sorting keeps the findings in the same order on every machine,
  // which the exact list comparison in the test needs.
  files.sort();
  for (const QString& path : files) {
    // Nothing in this header counts, neither as a literal nor as an emit. Were it scanned, a
    // mention of a constant there could hide that no other source uses it.
    if (path.endsWith("/common/session_events.hpp")) continue;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      // An unreadable source is a finding of its own. Skipping it silently would let the check
      // pass without having looked at it.
      found << path + ": unreadable";
      continue;
    }
    const QString text = QString::fromUtf8(f.readAll());
    const QString rel = QDir(root).relativeFilePath(path);
    for (auto m = emitCall.globalMatch(text); m.hasNext();) {
      const auto hit = m.next();
      // Only the connection manager's call may carry a name outside the list. The same call with a
      // listed name as a literal is still reported, and so is an unlisted name in one of the other
      // push calls.
      if (hit.captured(1) == "push_cm_event" && !shared.contains(hit.captured(2))) continue;
      found << rel + ": emits \"" + hit.captured(2) + "\" by a literal";
    }
    for (auto m = byName.globalMatch(text); m.hasNext();) {
      const QString n = m.next().captured(1);
      // The key "name" also occurs in JSON that is no session event, so here only names of the
      // shared list are reported.
      if (shared.contains(n)) found << rel + ": emits \"" + n + "\" by a literal";
    }
    for (auto m = constant.globalMatch(text); m.hasNext();) emitted << m.next().captured(1);
  }
  // This can be judged only after all files are read. A root without a src directory yields no
  // files, so every shared name is reported and a wrong path cannot pass for a good result.
  for (const QString& n : shared)
    if (!emitted.contains(n)) found << "the core never emits \"" + n + "\"";
  return found;
}

// The lists are compared with their order, so a row added, dropped or moved on one side alone
// fails here.
TEST(SessionEventNames, TheUiTableDecodesTheSharedNamesInTheirOrder) {
  QStringList rows, shared;
  for (const char* r : sessionEventRows()) rows << r;
  for (std::string_view n : marivolte::session_events::kAll) shared << QString::fromLatin1(n.data(), qsizetype(n.size()));
  EXPECT_EQ(rows, shared);
}

// The first check runs over the real sources and expects no finding. The second runs over a
// made-up tree with known faults, to show that an empty result means the sources conform and not
// that the patterns have stopped matching.
TEST(SessionEventNames, TheCoreEmitsEverySharedNameByItsConstantAndNoOtherByALiteral) {
  EXPECT_EQ(coreAgainstSharedNames(VELTRANO_SOURCE_DIR), QStringList{});
  // A small tree: a literal of the list, a new session event, a name no file emits.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir(dir.path()).mkpath("src/a"));
  // Uses each constant but "toast", so that name is the only one left for the "never emits"
  // finding.
  QString uses;
  for (std::string_view n : marivolte::session_events::kAll)
    if (n != "toast") uses += "x(session_events::" + QString::fromLatin1(n.data(), qsizetype(n.size())) + ");\n";
  QFile f(dir.path() + "/src/a/emit.cpp");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write((uses + "ui_->push_event(\"peer_info\", {});\n"
                  "s_.ui().push_event_json(\"brand_new\", {});\n"
                  "push_cm_event(front_end(), \"theme\", {});\n")
              .toUtf8());
  // Closing flushes the text to disk. The scan opens the file anew and could otherwise read it
  // short or empty.
  f.close();
  // The order follows the scan: literals of a file in text order, then the missing names. The
  // "theme" line leaves no finding, being a connection manager call with an unlisted name.
  EXPECT_EQ(coreAgainstSharedNames(dir.path()),
            (QStringList{"src/a/emit.cpp: emits \"peer_info\" by a literal",
                         "src/a/emit.cpp: emits \"brand_new\" by a literal", "the core never emits \"toast\""}));
}

TEST_F(SessionModelTest, LaterModelsGetTheirRowsOnlyWhenTheirSlotIsSet) {
  for (const char* n : {"file_dir", "cursor_position", "add_connection", "shortcut_triggered", "job_done"})
    dispatch({{"name", n}, {"action", "x"}});  // empty slots: nothing happens
  QStringList seen;
  // Each hook notes its own prefix, so the list at the end shows both which slot a row was handed
  // to and that the number sent as an action never reached one.
  model.hooks.file = [&](const QString& n, const QJsonObject&) { seen << "file:" + n; };
  model.hooks.shortcuts = [&](const QString& n, const QJsonObject&) { seen << "shortcut:" + n; };
  dispatch({{"name", "job_done"}});
  dispatch({{"name", "shortcut_triggered"}, {"action", 3}});  // not a text: dropped
  dispatch({{"name", "shortcut_triggered"}, {"action", "lock"}});
  EXPECT_EQ(seen, (QStringList{"file:job_done", "shortcut:shortcut_triggered"}));
}

TEST_F(SessionModelTest, DispatchRowsOfTheSessionItself) {
  {
    LogCapture log;
    dispatch({{"name", "no_such_event"}});
    EXPECT_TRUE(log.has("Event is not handled in the fixed branch: no_such_event"));
  }
  // A toast without duration lasts 2 s; its text is plain.
  dispatch({{"name", "toast"}, {"text", "<b>x</b><img src=\"http://127.0.0.1:9/\">"}});
  ASSERT_NE(toast(), nullptr);
  EXPECT_EQ(toast()->textFormat(), Qt::PlainText);
  EXPECT_EQ(toast()->text(), "<b>x</b><img src=\"http://127.0.0.1:9/\">");
  // The toast is still up 1 ms before its 2000 ms are over and gone exactly when they are, which
  // pins the duration from both sides.
  clock.advance(1999);
  EXPECT_NE(toast(), nullptr);
  clock.advance(1);
  EXPECT_EQ(toast(), nullptr);
  // cancel_msgbox closes only "<session id>-<tag>".
  for (const QString& tag : {kSid + "-a", QString("a"), kSid + "-b"})
    ASSERT_TRUE(dialogs->show([](Dialog&) { return new QLabel("d"); }, withTag(tag)).ok());
  // The event names only "a", and the session id is put in front before the lookup. The dialog
  // tagged with the bare "a" therefore stays, as does this session's "-b".
  dispatch({{"name", "cancel_msgbox"}, {"tag", "a"}});
  EXPECT_EQ(dialogs->tags(), (QStringList{"a", kSid + "-b"}));
  // Privacy mode off clears the stored key.
  PrivacyModeState::find(engine, "p1").value()->set("privacy_mode_impl_mag");
  dispatch({{"name", "update_privacy_mode"}});
  EXPECT_EQ(PrivacyModeState::find(engine, "p1").value()->value(), "");
  // The block-input state, the fingerprint and the connection type.
  dispatch({{"name", "update_block_input_state"}, {"input_state", "on"}});
  EXPECT_TRUE(BlockInputState::find(engine, "p1").value()->value());
  dispatch({{"name", "fingerprint"}, {"fingerprint", "ab"}});
  EXPECT_EQ(FingerprintState::find(engine, "p1").value()->value(), "ab");
  // Flags arrive as the texts "true" and "false". All three parts are sent because the type
  // becomes valid only once secure, direct and the stream type are set.
  dispatch({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "false"}, {"stream_type", "vp9"}});
  EXPECT_TRUE(ConnectionTypeState::find(engine, "p1")->isValid());
  EXPECT_EQ(ConnectionTypeState::find(engine, "p1")->direct.value(), "_relay");
}

TEST_F(SessionModelTest, UrlSchemeCloseClosesEveryWindow) {
  LogCapture log;
  QStringList links;
  model.hooks.handleUriLink = [&](const QString& url) {
    links << url;
    return true;
  };
  core.answers["main_uri_prefix_sync"] = "veltrano://";
  // The blanks around the link are there to be trimmed: the hook must receive it without them. The
  // word "close" below is trimmed likewise, and its log line is what tells it from a link.
  dispatch({{"name", "on_url_scheme_received"}, {"url", " veltrano://connection/new/p2 "}});
  EXPECT_EQ(links, QStringList{"veltrano://connection/new/p2"});
  EXPECT_FALSE(log.has("closing all instances"));
  dispatch({{"name", "on_url_scheme_received"}, {"url", " close "}});
  EXPECT_TRUE(log.has("closing all instances"));
}

TEST_F(SessionModelTest, PermissionsAndViewOnly) {
  bool relative = true;
  int left = 0;
  // The hooks stand in for the mouse mode. Leaving is only counted and relative stays true, so the
  // count of 1 means that one permission event asks to leave once.
  model.hooks.inRelativeMouseMode = [&] { return relative; };
  model.hooks.leaveRelativeMouseMode = [&] { ++left; };
  dispatch({{"name", "permission"}, {"keyboard", "false"}});
  EXPECT_FALSE(model.keyboard());
  // The event's own "name" key must not end up among the permissions, though it sits in the same
  // object as they do.
  EXPECT_FALSE(model.permissions().contains("name"));
  EXPECT_FALSE(KeyboardEnabledState::find(engine, "p1").value()->value());
  EXPECT_EQ(left, 1);
  ASSERT_NE(toast(), nullptr);
  EXPECT_EQ(toast()->text(), "rel-mouse-permission-lost-tip");
  // An old peer keeps its view-only flag.
  dispatch(peerInfo({displayObj(1280, 800)}, "1.1.9"));
  dispatch({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", true}});
  EXPECT_FALSE(model.viewOnly);
  EXPECT_FALSE(ShowRemoteCursorState::find(engine, "p1").value()->value());
  // The same model takes a second peer info, so only the version differs between the two halves:
  // the same sync_peer_option is ignored for 1.1.9 and obeyed for 1.2.0.
  dispatch(peerInfo({displayObj(1280, 800)}, "1.2.0"));
  dispatch({{"name", "sync_peer_option"}, {"k", "view-only"}, {"v", true}});
  EXPECT_TRUE(model.viewOnly);
  EXPECT_TRUE(ShowRemoteCursorState::find(engine, "p1").value()->value());
}

TEST_F(SessionModelTest, PeerInfoAndSessionsOfOnePeer) {
  dispatch(peerInfo({displayObj(1280, 800), displayObj(1920, 1080, 1280)}, "1.5.5", "0"));
  EXPECT_EQ(model.pi.version, "1.5.5");
  EXPECT_EQ(model.pi.platform, "Mac OS");
  EXPECT_TRUE(model.pi.isSet);
  // Only the current display's size goes to the core. The second display, 1920x1080, is in the
  // list but is not announced.
  EXPECT_EQ(sizes(), (QStringList{"0,1280,800"}));
  // With two sessions on the peer, the display named by a new peer info is not taken over: the
  // event says 1 and the model stays on 0.
  core.answers["peer_get_sessions_count"] = 2;
  dispatch(peerInfo({displayObj(1280, 800), displayObj(1920, 1080, 1280)}, "1.5.5", "1"));
  EXPECT_EQ(model.pi.currentDisplay, 0);
  // The cached data: its text form round-trips (a peer dialled by address
  // stays one in the window a tab moves to), a text without "streamType"
  // gives none.
  model.setConnectionType("p1", true, true, "h264", true);
  dispatch({{"name", "fingerprint"}, {"fingerprint", "ab cd"}});
  const auto back = CachedPeerData::fromString(model.cachedPeerData.toString());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->streamType, "h264");
  EXPECT_TRUE(back->byAddress);
  EXPECT_EQ(back->fingerprint, "ab cd");  // the moved tab's padlock shows the same key
  EXPECT_FALSE(back->peerInfo.contains("resolutions"));
  // Starts from a text just shown to parse and removes a single key, so the refusal can only come
  // from the missing "streamType".
  QJsonObject o = QJsonDocument::fromJson(model.cachedPeerData.toString().toUtf8()).object();
  o.remove("streamType");
  LogCapture log;
  EXPECT_FALSE(CachedPeerData::fromString(json(o)));
  EXPECT_TRUE(log.has("Failed to parse CachedPeerData: "));
}

// A 200 with an empty or null body means the id is not there yet and is asked for again, up to six
// requests. Another status ends the query at once, as the 500 does after one.
TEST_F(SessionModelTest, AuditGuidQueryStopsAtTheFirstNon200OrTheGuid) {
  struct Case {
    QStringList answers;  // per request: status and body
    int requests;
    bool guidSet;
  } cases[] = {{{"500:oops"}, 1, false}, {{"200:\"\"", "200:\"g1\""}, 2, true}, {{"200:null"}, 6, false}};
  for (const auto& c : cases) {
    int request = 0;
    core.calls.clear();
    core.localOptions["allow-ask-for-note"] = "Y";
    // Plays the audit server through the core's HTTP calls. The request counter moves on
    // main_http_request and the status call answers for the latest request.
    core.answer = [&](const QString& name, const QVariantList&) -> QVariant {
      if (name == "session_get_audit_server_sync") return "http://audit.test/api/audit/conn/active";
      if (name == "session_get_conn_session_id") return "77";
      if (name == "main_get_proxy_status") return true;  // the core route
      if (name == "main_http_request") ++request;
      if (name == "main_get_http_status") {
        // Past the end of the list the last answer repeats: with one answer and the third request,
        // min(3, 1) - 1 gives index 0. That is how "200:null" serves all six requests.
        const QString a = c.answers.value(std::min<int>(request, static_cast<int>(c.answers.size())) - 1);
        return QString::fromUtf8(QJsonDocument(QJsonObject{{"status_code", a.section(':', 0, 0).toInt()},
                                                           {"headers", QJsonObject()},
                                                           {"body", a.section(':', 1)}})
                                     .toJson(QJsonDocument::Compact));
      }
      return {};
    };
    model.queryAuditGuid("p1");
    // 200 turns of 100 ms make 20 s of manual time. Queued answers are delivered before each step,
    // so that a retry timer set by an answer is running when the clock moves.
    for (int i = 0; i < 200; ++i) {
      QCoreApplication::processEvents();
      clock.advance(100);
    }
    EXPECT_EQ(request, c.requests) << c.answers.join(",").toStdString();
    EXPECT_EQ(count("session_set_audit_guid"), c.guidSet ? 1 : 0);
    ASSERT_FALSE(core.argsOf("main_http_request").empty());
    EXPECT_EQ(core.argsOf("main_http_request")[0].value(0).toString(),
              "http://audit.test/api/audit/conn/active?id=p1&session_id=77&conn_type=0");
  }
  // The function captured request and c of the loop by reference, and both are gone now. It is
  // emptied so that no later core call runs it.
  core.answer = {};
}

// A relay hint of a connected session with a note to ask: the note dialog's
// Retry reconnects the same session directly.
TEST_F(SessionModelTest, RelayHintNoteDialogRetryReconnects) {
  core.localOptions["allow-ask-for-note"] = "Y";
  core.answers["session_get_audit_server_sync"] = "conn-server";
  core.answers["session_get_audit_guid"] = "G-1";
  // Marks the session as connected, without which this would not be the case of a session with a
  // note to ask.
  model.pi.isSet = true;
  msgbox("relay-hint2", "Connection Error", "Timeout");
  settle();
  ASSERT_EQ(dialogs->tags().size(), 1);
  QWidget* v = dialogs->view(dialogs->tags().back());
  ASSERT_NE(v->findChild<NoteEdit*>("note"), nullptr);
  auto* retry = v->findChild<QPushButton*>("Retry");
  ASSERT_NE(retry, nullptr);
  QTest::mouseClick(retry, Qt::LeftButton);
  settle();
  ASSERT_EQ(count("session_reconnect"), 1);
  EXPECT_EQ(core.argsOf("session_reconnect")[0].value(1), false);
}

TEST(DisplayParsing, ScaleResolutionsAndCaps) {
  // The scale is width over scaled width and never below 1: 3840 / 1920 gives 2, while 1920 / 3840
  // would give 0.5 and is raised to 1. A scaled width of 0 gives 1 instead of a division by zero,
  // and the text "960" is read as a number.
  struct Case {
    QJsonObject o;
    double scale;
  } cases[] = {{{{"width", 3840}, {"scaled_width", 1920}}, 2},
               {{{"width", 3840}, {"scaled_width", 0}}, 1},
               {{{"width", 1920}, {"scaled_width", 3840}}, 1},
               {{{"width", 1920}, {"scaled_width", "960"}}, 2}};
  for (const auto& c : cases) EXPECT_EQ(evtToDisplay(c.o).scale, c.scale);

  // The entry of width 0 is dropped and the rest sorted from large to small, by width first and
  // then height, so 1920x1200 comes before 1920x1080. A bare array is accepted here, an object
  // with a "resolutions" key below.
  const auto r = parseResolutions(R"([{"width":1280,"height":720},{"width":1920,"height":1080},)"
                                  R"({"width":1920,"height":1200},{"width":0,"height":600}])");
  ASSERT_TRUE(r);
  QStringList texts;
  for (const auto& x : *r) texts << x.toString();
  EXPECT_EQ(texts, (QStringList{"Resolution(1920,1200)", "Resolution(1920,1080)", "Resolution(1280,720)"}));
  QJsonArray many;
  // The entries rise from 1 to 1000, which shows where the cut falls: had the sort come before it,
  // the first width would be 1000 and not 256.
  for (int i = 1; i <= 1000; ++i) many.append(QJsonObject{{"width", i}, {"height", i}});
  const auto capped = parseResolutions(json(QJsonObject{{"resolutions", many}}));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), kMaxResolutions);
  EXPECT_EQ(capped->first().width, 256);  // the first 256 valid entries, sorted
  EXPECT_FALSE(parseResolutions("{\"resolutions\": 5}"));

  // However long the peer's list is, at most 16 displays are kept. A list whose entries are not
  // objects gives no result at all, not an empty list.
  QJsonArray huge;
  for (int i = 0; i < 10000; ++i) huge.append(displayObj(100, 100));
  ASSERT_TRUE(parseDisplays(json(huge)));
  EXPECT_EQ(parseDisplays(json(huge))->size(), 16);
  EXPECT_FALSE(parseDisplays("[1, 2]"));
}

TEST_F(SessionModelTest, DisplaySizesOutsideTheRangeAreNeverSent) {
  // One value below the range at zero, one above it and one negative. The height stays a valid
  // 800, so a single bad side is enough to hold the size back.
  for (int side : {0, 16385, -5}) {
    LogCapture log;
    core.calls.clear();
    // Drops the rectangle of the round before, so that each round starts without one.
    model.rect.reset();
    dispatch(peerInfo({displayObj(side, 800)}));
    EXPECT_EQ(count("session_set_size"), 0) << side;
    EXPECT_TRUE(log.has("invalid display size (")) << side;
  }
  // The display update passes through the same limit as the login's list: 10000 entries leave 16.
  QJsonArray huge;
  for (int i = 0; i < 10000; ++i) huge.append(displayObj(100, 100, i * 100));
  dispatch({{"name", "sync_peer_info"}, {"displays", json(huge)}});
  EXPECT_EQ(model.pi.displaysCount(), 16);
}

TEST_F(SessionModelTest, UnpluggedDisplayFallsBackToThePrimaryOrZero) {
  // The peer info names display 1, which becomes the fallback. Viewing 2 when only two displays
  // are left goes to 1. Viewing 3 when one is left cannot go to 1 either and ends on 0.
  dispatch(peerInfo({displayObj(1280, 800), displayObj(1280, 800, 1280), displayObj(1280, 800, 2560)}, "1.5.5", "1"));
  model.pi.currentDisplay = 2;
  dispatch({{"name", "sync_peer_info"}, {"displays", json(QJsonArray{displayObj(1280, 800), displayObj(1280, 800)})}});
  EXPECT_EQ(core.argsOf("session_switch_display").back().value(2).toList(), QVariantList{1});
  EXPECT_TRUE(dialogs->tags().join("|").contains("display_is_plugged_out_msg"));
  model.pi.currentDisplay = 3;
  dispatch({{"name", "sync_peer_info"}, {"displays", json(QJsonArray{displayObj(1280, 800)})}});
  EXPECT_EQ(core.argsOf("session_switch_display").back().value(2).toList(), QVariantList{0});
  // A switch to a display outside the list is dropped with one line.
  LogCapture log;
  // Display 7 does not exist in a list of one. The event must not lengthen the list, and it leaves
  // exactly one line in the log.
  dispatch({{"name", "switch_display"}, {"display", "7"}, {"x", "0"}, {"y", "0"}, {"width", "10"}, {"height", "10"},
            {"cursor_embedded", "0"}});
  EXPECT_EQ(model.pi.displaysCount(), 1);
  EXPECT_EQ(log.count("switch_display to display 7"), 1);
}

// With "use all my displays" on, a peer's displays spread over the local
// screens: display 0 here, the others each opened by the main window on its
// own screen; one local screen or one peer display leaves the view alone.
TEST_F(SessionModelTest, AllMyDisplaysSpreadThePeersDisplaysOverTheLocalScreens) {
  core.answers["session_get_use_all_my_displays_for_the_remote_session"] = "Y";
  core.answers["is_support_multi_ui_session"] = true;
  // x 2000 lies on the second screen, which spans 1920 to 3199. The window therefore has to move
  // for the last check to find it on the first screen.
  window->setGeometry(2000, 100, 300, 200);
  const ScreenInfo a{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), 1.0};
  const ScreenInfo b{QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 1024), 1.0};
  const QJsonArray three{displayObj(1280, 800), displayObj(1920, 1080, 1280), displayObj(800, 600, 3200)};
  struct Case {
    QList<ScreenInfo> screens;
    QJsonArray displays;
    int opened;  // windows asked of the main window
  } cases[] = {{{a}, three, 0}, {{a, b}, QJsonArray{displayObj(1280, 800)}, 0}, {{a, b}, three, 1}};
  // Two screens and three displays give two views, as many as there are screens. This window takes
  // display 0, so one window is asked for and the third display is not opened.
  for (const auto& c : cases) {
    hostWindow.screenList = c.screens;
    hostWindow.calls.clear();
    hostWindow.invokedArgs.clear();
    core.calls.clear();
    model.clear();
    dispatch(peerInfo(c.displays, "1.5.5", "2"));
    settle();
    const int spread = c.opened > 0 ? 1 : 0;
    EXPECT_EQ(count("session_switch_display"), spread) << c.screens.size() << " " << c.displays.size();
    const QStringList asked = hostWindow.calls.filter("open_monitor_session");
    ASSERT_EQ(asked.size(), c.opened);
    // Without a spread nothing was recorded, and the [0] and back() lookups below would read from
    // empty lists.
    if (c.opened == 0) continue;
    EXPECT_EQ(core.argsOf("session_switch_display")[0].value(2).toList(), QVariantList{0});
    EXPECT_EQ(model.pi.currentDisplay, 0);
    const QJsonObject o =
        QJsonDocument::fromJson(hostWindow.invokedArgs.back().toString().toUtf8()).object();
    EXPECT_EQ(o.value("display").toInt(), 1);
    EXPECT_EQ(o.value("display_count").toInt(), 3);
    // 1920 is the left edge of the second screen, so display 1 is sent there and not onto the
    // screen this window takes.
    EXPECT_EQ(o.value("screen_rect").toObject().value("l").toDouble(), 1920);
    EXPECT_EQ(window->geometry(), fullscreenTargetFrame(QRectF(a.frame)).toRect());  // this window on the first screen
  }
}

TEST_F(SessionModelTest, MonitorRestoreAfterReconnect) {
  const QJsonArray two{displayObj(1280, 800), displayObj(1920, 1080, 1280)};
  struct Case {
    const char* allMine;
    bool firstFrame;
    bool restored;
  } cases[] = {{"N", false, true}, {"N", true, true}, {"Y", false, false}};
  // The user had picked display 1 and the peer comes back on 0. The pick is restored by the first
  // frame or, failing that, after 1500 ms. With the displays spread over all screens it is not
  // restored at all.
  for (const auto& c : cases) {
    core.answers["session_get_use_all_my_displays_for_the_remote_session"] = c.allMine;
    model.clear();
    model.userSelectedDisplay = 1;
    model.pi.currentDisplay = 1;
    core.calls.clear();
    dispatch(peerInfo(two, "1.5.5", "0"));
    if (c.firstFrame) {
      model.onFirstFrame();
    } else {
      clock.advance(1499);
      EXPECT_EQ(count("session_switch_display"), 0);
      clock.advance(1);
    }
    EXPECT_EQ(count("session_switch_display"), c.restored ? 1 : 0) << c.allMine << c.firstFrame;
    EXPECT_EQ(model.pi.currentDisplay, c.restored ? 1 : 0);
    // When the first frame has already restored the display, the 1500 ms timer must not send a
    // second switch. The long wait would show one.
    clock.advance(5000);
    EXPECT_EQ(count("session_switch_display"), c.restored ? 1 : 0);  // once
  }
}

TEST_F(SessionModelTest, OfflineRetriesGrowThenStopAfterThirtySeconds) {
  // 1, 2, 4, 8 s pauses; the box 30 s or more into the streak has no retry.
  model.pi.isSet = true;
  QList<int> pauses;
  for (int i = 0; i < 4; ++i) {
    core.calls.clear();
    msgbox("error", "Connection Error", "Remote desktop is offline");
    int waited = 0;
    // Steps of one second measure the pause in whole seconds. The limit of 100 ends the loop when
    // no reconnect comes, so a failure shows as a wrong pause and not as a hang.
    while (count("session_reconnect") == 0 && waited < 100) {
      clock.advance(1000);
      ++waited;
    }
    pauses << waited;
  }
  EXPECT_EQ(pauses, (QList<int>{1, 2, 4, 8}));
  // The four pauses add up to 1 + 2 + 4 + 8 = 15 s, and 15 more reach the 30 s at which the streak
  // is given up. The minute that follows is far longer than the next doubled pause of 16 s would
  // be.
  clock.advance(15000);  // 30 s after the first
  core.calls.clear();
  msgbox("error", "Connection Error", "Remote desktop is offline");
  clock.advance(60000);
  EXPECT_EQ(count("session_reconnect"), 0);
  EXPECT_EQ(model.reconnects, 1);
}

TEST_F(SessionModelTest, RestartingWaitsFiveSecondsThenReconnectsWithConnecting) {
  // The first box reconnects at once and starts the wait. The second, 2 s later, neither
  // reconnects nor starts the wait anew: 3 s more complete the five counted from the first.
  msgbox("restarting", "Restarting", "restarting remote device");
  EXPECT_EQ(count("session_reconnect"), 1);
  clock.advance(2000);
  msgbox("restarting", "Restarting", "restarting remote device");
  EXPECT_EQ(count("session_reconnect"), 1);
  clock.advance(3000);
  EXPECT_EQ(count("session_reconnect"), 2);
  EXPECT_EQ(dialogs->tags().size(), 1);  // the loading dialog
  EXPECT_TRUE(core.log.contains("translate Connecting...") || core.argsOf("translate").size() > 0);
  // connection_ready stops the timer.
  msgbox("restarting", "Restarting", "restarting remote device");
  dispatch({{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}});
  clock.advance(10000);
  EXPECT_EQ(count("session_reconnect"), 3);
}

TEST_F(SessionModelTest, LoginTypesOpenTheirDialogsNotThePlainBox) {
  for (const char* type : {"re-input-password", "input-2fa", "input-password", "terminal-admin-login",
                           "terminal-admin-login-password", "wait-remote-accept-nook", "on-uac", "wait-uac",
                           "elevation-error"}) {
    dialogs->dismissAll();
    msgbox(type, "Title", "Text");
    settle();
    EXPECT_EQ(dialogs->tags().size(), 1) << type;
    // One open dialog would not prove enough, since the plain box would also count as one. Its tag
    // must be absent as well.
    EXPECT_FALSE(dialogs->existing(msgBoxTag(kSid, type, "Title", "Text", ""))) << type;
  }
}

TEST_F(SessionModelTest, RelayHintAndWaitingForImage) {
  struct Case {
    const char* text;
    bool tip;
  } cases[] = {{"Failed: os error 10054", false}, {"reset 104", false}, {"Timeout", true}};
  // The tip about the relay is left out when the text carries 10054 or 104 and shown for
  // "Timeout". The buttons are the same in all three cases.
  for (const auto& c : cases) {
    dialogs->dismissAll();
    msgbox("relay-hint", "Connection Error", c.text);
    settle();
    QWidget* v = dialogs->view(kSid + "-relay-hint");
    ASSERT_NE(v, nullptr);
    bool tip = false;
    for (auto* l : v->findChildren<QLabel*>()) tip |= l->text().contains("relay_hint_tip");
    EXPECT_EQ(tip, c.tip) << c.text;
    EXPECT_EQ(buttonNames(kSid + "-relay-hint"), (QStringList{"close", "relay", "retry"}));
  }
  dialogs->dismissAll();
  msgbox("success", "Successful", "Connected, waiting for image...");
  EXPECT_TRUE(dialogs->existing(kSid + "-waiting-for-image"));
  EXPECT_EQ(count("session_on_waiting_for_image_dialog_show"), 1);
  clock.advance(1500);
  ASSERT_EQ(count("session_input_os_password"), 1);
  EXPECT_EQ(core.argsOf("session_input_os_password")[0].value(1).toString(), "");
  // The first frame closes the dialog and is remembered, so a later box with the same text does
  // not bring it back.
  model.onFirstFrame();
  EXPECT_FALSE(dialogs->existing(kSid + "-waiting-for-image"));
  msgbox("success", "Successful", "Connected, waiting for image...");
  EXPECT_FALSE(dialogs->existing(kSid + "-waiting-for-image"));  // a frame already came
  // A change of the renderer opens the dialog again although a frame had come. The password input
  // is not repeated with it: the count stays 1 after another 5 s.
  dispatch({{"name", "use_texture_render"}, {"v", "Y"}});
  EXPECT_TRUE(dialogs->existing(kSid + "-waiting-for-image"));
  clock.advance(5000);
  EXPECT_EQ(count("session_input_os_password"), 1);
}

// What a label shows: its text, or the text of its markup when rich.
QString shown(const QLabel* l) {
  // Reading a rich label through QTextDocument gives what a person sees. Comparing the raw text
  // would pass even if the label swallowed a tag as markup.
  if (l->textFormat() == Qt::PlainText) return l->text();
  QTextDocument d;
  d.setHtml(l->text());
  return d.toPlainText();
}

TEST_F(SessionModelTest, PeerTextsOfMessageBoxesShowAsWritten) {
  const QString title = "<b>t</b>", text = "<img src=\"http://127.0.0.1:9/\">";
  msgbox("info", title, text);
  settle();
  QStringList seen;
  // Goes through every label of the window, so the test does not depend on how the box lays out
  // its title and text.
  for (auto* l : window->findChildren<QLabel*>()) seen << shown(l);
  EXPECT_TRUE(seen.contains(title)) << seen.join("|").toStdString();
  EXPECT_TRUE(seen.contains(text)) << seen.join("|").toStdString();
}

TEST_F(SessionModelTest, ScreenshotActions) {
  const QString tag = "custom-nook-nocancel-hasclose-Take screenshot-Take screenshot";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString chosen = dir.filePath("s.png");
  enum class Panel { none, choose, close };
  struct Case {
    const char* button;
    Panel panel;
    // The action's text is "0:" and the path for a save, "1" for a copy and "2" for dropping the
    // shot. Closing the save panel without a choice counts as dropping it, the same as Cancel.
    QString action;
  } cases[] = {{"save", Panel::choose, "0:" + chosen}, {"save", Panel::close, "2"}, {"copy", Panel::none, "1"},
               {"cancel", Panel::none, "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    core.calls.clear();
    dispatch({{"name", "screenshot"}, {"msg", ""}});
    settle();
    ASSERT_NE(button(tag, c.button), nullptr);
    QTest::mouseClick(button(tag, c.button), Qt::LeftButton);
    settle();
    auto* panel = window->findChild<QFileDialog*>("screenshotSavePanel");
    if (c.panel == Panel::none) {
      EXPECT_EQ(panel, nullptr);
    } else {
      // The panel is open and the event loop runs on: nothing is sent yet.
      ASSERT_NE(panel, nullptr);
      EXPECT_TRUE(panel->isVisible());
      EXPECT_EQ(count("session_handle_screenshot"), 0);
      EXPECT_EQ(panel->windowTitle(), "Save as...");
      const QStringList proposed = panel->selectedFiles();
      ASSERT_EQ(proposed.size(), 1);
      // The proposed name carries the manual clock's time in whole seconds, so it can be foretold
      // exactly.
      EXPECT_EQ(QFileInfo(proposed[0]).fileName(), QString("screenshot_%1.png").arg(clock.nowMs() / 1000));
      if (c.panel == Panel::choose) {
        // The directory is set before the name is typed, since "s.png" is resolved against it.
        // Together they must give the path in chosen.
        panel->setDirectory(dir.path());
        auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->clear();
        QTest::keyClicks(name, "s.png");
        // QFileDialog declares accept() protected while QDialog has it public. The call through
        // the base is virtual and still runs the file dialog's own version.
        static_cast<QDialog*>(panel)->accept();  // the panel's own Save
      } else {
        panel->reject();
      }
      settle();
    }
    // Each way out sends exactly one action and leaves neither dialog nor panel behind. A panel
    // left over would be found by the next round's findChild.
    ASSERT_EQ(count("session_handle_screenshot"), 1);
    EXPECT_EQ(core.argsOf("session_handle_screenshot")[0].value(1).toString(), c.action);
    EXPECT_FALSE(dialogs->existing(tag));
    EXPECT_EQ(window->findChild<QFileDialog*>("screenshotSavePanel"), nullptr);
  }
  // An error from the peer is a box, with no action sent.
  core.calls.clear();
  dispatch({{"name", "screenshot"}, {"msg", "no permission"}});
  EXPECT_EQ(count("session_handle_screenshot"), 0);
  EXPECT_FALSE(dialogs->existing(tag));
}

TEST_F(SessionModelTest, SharedStatesResetOnReopenButKeepThePrivacyText) {
  KeyboardEnabledState::find(engine, "p1").value()->set(false);
  CurrentDisplayState::find(engine, "p1").value()->set(2);
  PrivacyModeState::find(engine, "p1").value()->set("impl");
  // Setting up the states again for a peer that already has them puts keyboard and current display
  // back to their defaults, true and 0.
  initSharedStates(engine, "p1");
  EXPECT_TRUE(KeyboardEnabledState::find(engine, "p1").value()->value());
  EXPECT_EQ(CurrentDisplayState::find(engine, "p1").value()->value(), 0);
  EXPECT_EQ(PrivacyModeState::find(engine, "p1").value()->value(), "impl");
  removeSharedStates(engine, "p1");
  // Removing the states of a peer that never had any must do no harm.
  removeSharedStates(engine, "never");
  EXPECT_FALSE(FingerprintState::find(engine, "p1").ok());
  // A fingerprint for a peer without states ends that event.
  dispatch({{"name", "fingerprint"}, {"fingerprint", "x"}});
  // Secure and direct alone do not make a connection type valid. It takes the stream type being
  // set as well.
  ConnectionType t;
  t.setSecure(true);
  t.setDirect(true);
  EXPECT_FALSE(t.isValid());
  t.setStreamType("");
  EXPECT_TRUE(t.isValid());
}

}  // namespace
}  // namespace veltrano::ui::testing
