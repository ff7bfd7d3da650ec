// What the peer's privacy-mode answers leave behind, through the session's
// real io loop: the stored flag and the event that tells the UI to read it.
#include "kmr_common/config/peer_config.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"

namespace marivolte::ui_session_interface::testing {
namespace {

using BN = kmr::BackNotification;

kmr::Message privacy(BN::PrivacyModeState st, std::string key) {
  kmr::Message m;
  m.mut_misc().mut_back_notification().set_privacy_mode_state(st);
  m.mut_misc().mut_back_notification().impl_key = std::move(key);
  return m;
}

TEST_F(SessionTest, APrivacyModeAnswerIsStoredAndThenToldToTheUi) {
  auto s = make();
  connect(*s);
  struct Case {
    BN::PrivacyModeState state;
    bool on;
  };
  for (const Case& c : {Case{BN::PrivacyModeState::PrvOnSucceeded, true}, Case{BN::PrivacyModeState::PrvOffSucceeded, false},
                        Case{BN::PrivacyModeState::PrvOnSucceeded, true}, Case{BN::PrivacyModeState::PrvOffByPeer, false}}) {
    const size_t told = ui_->named("update_privacy_mode").size();
    peer_.send(privacy(c.state, "privacy_mode_impl_macos"));
    ASSERT_TRUE(peer_.run_until([&] { return ui_->named("update_privacy_mode").size() > told; }))
        << static_cast<int>(c.state);
    // When the UI reads the flag on that event, it is the new one.
    EXPECT_EQ(s->get_toggle_option("privacy-mode"), c.on);
    EXPECT_EQ(kmr_common::config::PeerConfig::load("123456789").privacy_mode, c.on);
  }
  EXPECT_EQ(s->peer_config().options.at("privacy-mode-impl-key"), "privacy_mode_impl_macos");
}

}  // namespace
}  // namespace marivolte::ui_session_interface::testing
