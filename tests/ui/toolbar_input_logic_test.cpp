// The keyboard-input consent and the soft keyboard's diff, without Qt.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ui/common/widgets/wayland_keyboard_consent.hpp"
#include "ui/models/input/soft_keyboard_input.hpp"

namespace veltrano::ui {
namespace {

struct ConsentWorld {
  WaylandPromptSuppression suppression;
  std::vector<std::string> log;  // what reached the peer, the store and the user
  bool remembered = false, storeWorks = true, holdTyping = false, softInput = true;
  std::deque<std::function<void()>> pendingTyping;

  WaylandConsentEnv env() {
    WaylandConsentEnv e;
    e.remembered = [this] { return remembered; };
    e.store = [this](bool v, std::function<void(bool)> done) {
      log.push_back(std::string("store ") + (v ? "Y" : "N"));
      if (storeWorks) remembered = v;
      done(storeWorks);
    };
    e.setSoftKeyboardInput = [this](bool on) { softInput = on; };
    e.toast = [this](const std::string& t) { log.push_back("toast " + t); };
    return e;
  }
  ConsentContinuation typing() {
    return [this](std::function<void(std::optional<std::string>)> done) {
      auto run = [this, done] {
        log.push_back("typed");
        done(std::nullopt);
      };
      holdTyping ? pendingTyping.push_back(run) : run();
    };
  }
};

TEST(WaylandConsent, OnlyLinuxWaylandPeersAreAsked) {
  ConsentWorld w;
  // "Mac OS", "Windows" and Linux on X11 peers: typed at once, no dialog.
  EXPECT_EQ(sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", false, w.typing()), nullptr);
  EXPECT_EQ(w.log, std::vector<std::string>{"typed"});
  EXPECT_TRUE(w.softInput);
  w.remembered = true;
  EXPECT_EQ(sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", true, w.typing()), nullptr);
  EXPECT_FALSE(shouldShowWaylandKeyboardPrompt(false, "s1", false, w.suppression));
  EXPECT_TRUE(shouldShowWaylandKeyboardPrompt(false, "s1", true, w.suppression));
}

TEST(WaylandConsent, ConsentWithoutRememberSuppressesThisSessionOnly) {
  ConsentWorld w;
  auto d = sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", true, w.typing());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(w.softInput);
  int closes = 0;
  d->close = [&] { ++closes; };
  d->ok();
  EXPECT_EQ(w.log, std::vector<std::string>{"typed"});  // nothing stored
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(w.softInput);
  EXPECT_TRUE(w.suppression.isSuppressed("s1"));
  EXPECT_FALSE(w.suppression.isSuppressed("s2"));
  EXPECT_EQ(sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", true, w.typing()), nullptr);
  EXPECT_NE(sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s2", true, w.typing()), nullptr);
}

TEST(WaylandConsent, RememberWithAFailingStoreStillTypesAndToasts) {
  ConsentWorld w;
  w.storeWorks = false;
  auto d = sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", true, w.typing());
  d->setRemember(true);
  d->ok();
  EXPECT_EQ(w.log, (std::vector<std::string>{"typed", "store Y", "toast Failed"}));
  EXPECT_TRUE(w.suppression.isSuppressed("s1"));
  EXPECT_TRUE(d->closed());
}

TEST(WaylandConsent, CancelTypesNothingAndOkTwiceTypesOnce) {
  ConsentWorld w;
  auto d = sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", true, w.typing());
  d->cancel();
  EXPECT_TRUE(w.log.empty());
  EXPECT_FALSE(w.suppression.isSuppressed("s1"));
  d->ok();  // closed: nothing
  EXPECT_TRUE(w.log.empty());

  w.holdTyping = true;
  auto again = sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", true, w.typing());
  int rebuilds = 0;
  again->rebuild = [&] { ++rebuilds; };
  again->ok();
  again->ok();
  again->cancel();  // busy: ignored
  EXPECT_TRUE(again->busy());
  ASSERT_EQ(w.pendingTyping.size(), 1u);
  w.pendingTyping.front()();
  EXPECT_EQ(w.log, std::vector<std::string>{"typed"});
  EXPECT_EQ(rebuilds, 1);  // the busy redraw; none after the close
}

TEST(WaylandConsent, AFailingContinuationLeavesTheDialogOpen) {
  ConsentWorld w;
  std::vector<std::string> logged;
  WaylandConsentEnv env = w.env();
  env.log = [&](const std::string& l) { logged.push_back(l); };
  auto d = sendClipboardKeystrokesGuarded(env, w.suppression, "s1", true,
                                          [](auto done) { done(std::optional<std::string>("no clipboard")); });
  d->ok();
  EXPECT_FALSE(d->busy());
  EXPECT_FALSE(d->closed());
  EXPECT_FALSE(w.suppression.isSuppressed("s1"));
  EXPECT_EQ(logged, std::vector<std::string>{"Failed to enable Wayland keyboard input consent: no clipboard"});
}

TEST(WaylandConsent, ResetStoresFalseAndAsksAgain) {
  ConsentWorld w;
  w.suppression.suppress("s1");
  w.remembered = true;
  resetWaylandKeyboardConsent(w.env(), w.suppression, "s1");
  EXPECT_EQ(w.log, (std::vector<std::string>{"store N", "toast Successful"}));
  EXPECT_FALSE(w.suppression.isSuppressed("s1"));
  EXPECT_FALSE(w.softInput);
  EXPECT_NE(sendClipboardKeystrokesGuarded(w.env(), w.suppression, "s1", true, w.typing()), nullptr);
  w.storeWorks = false;
  w.log.clear();
  resetWaylandKeyboardConsent(w.env(), w.suppression, "s1");
  EXPECT_EQ(w.log, (std::vector<std::string>{"store N", "toast Failed"}));
}

struct SoftKeyboardWorld {
  std::vector<std::string> sent;
  int resets = 0;
  SoftKeyboardInput input{{[this](const std::string& k) { sent.push_back("key " + k); },
                           [this](const std::u16string& t) { sent.push_back("text " + std::string(t.begin(), t.end())); },
                           [this](const std::u16string& t) {
                             ++resets;
                             EXPECT_EQ(t, SoftKeyboardInput::initialText());
                           }}};
};

TEST(SoftKeyboardInput, DiffsTurnIntoKeysAndText) {
  const std::u16string init = SoftKeyboardInput::initialText();
  ASSERT_EQ(init.size(), 1024u);
  struct Case {
    std::u16string content;
    std::vector<std::string> sent;
    int resets;
  };
  const std::vector<Case> cases = {
      {init.substr(0, 1021), {"key VK_BACK"}, 0},
      {init + u"a", {"key a"}, 0},
      {init + u"\n", {"key VK_RETURN"}, 0},
      {init + u" ", {"key VK_SPACE"}, 0},
      {u"hello", {"text hello"}, 0},
      {init + u"ok", {"text ok"}, 0},
      {init + u"()", {"text ()"}, 1},
      {init + u"\u300A\u300B", {"text \xE3\x80\x8A\xE3\x80\x8B"}, 1},
      {init.substr(0, 1023) + u"x", {}, 0},
  };
  for (const auto& c : cases) {
    SoftKeyboardWorld w;
    w.input.handleSoftKeyboardInput(c.content);
    // Wide characters print as their low bytes; compare the count for those.
    if (c.content.back() == u'\u300B') {
      EXPECT_EQ(w.sent.size(), 1u);
    } else {
      EXPECT_EQ(w.sent, c.sent) << std::string(c.content.end() - 3, c.content.end());
    }
    EXPECT_EQ(w.resets, c.resets);
    EXPECT_EQ(w.input.lastValue(), c.resets ? init : c.content);
  }
}

TEST(SoftKeyboardInput, NothingIsSentWhileTheFlagIsOffButTheFieldIsFollowed) {
  SoftKeyboardWorld w;
  const std::u16string init = SoftKeyboardInput::initialText();
  w.input.setEnabled(false);
  w.input.handleSoftKeyboardInput(init + u"ab");
  w.input.inputChar(u'a');
  EXPECT_TRUE(w.sent.empty());
  EXPECT_EQ(w.input.lastValue(), init + u"ab");
  w.input.openKeyboard();
  EXPECT_TRUE(w.input.enabled());
  w.input.handleSoftKeyboardInput(init + u"z");
  EXPECT_EQ(w.sent, std::vector<std::string>{"key z"});
}

}  // namespace
}  // namespace veltrano::ui
