/*
 * Checks the rules of a session from login onwards: which kind a login request asks for, which
 * messages and options that kind lets through, and what both sides send, show or log in return.
 * Most tests build a protobuf-style message, pass it to one function and compare the result with a
 * table or an expected message. Where a rule keeps state, as in the scope guard, the switch-sides
 * tables, voice calls and the round-trip meter, the calls build on each other and their order is
 * part of the test. Times are passed in as arguments, so nothing waits on a real clock.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kmr_common/log/log.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "protocol/session_scope.hpp"

namespace marivolte::protocol {
namespace {

using B = kmr::OptionMessage::BoolOption;
using SK = SessionKind;

// Wraps a Misc in a Message. The Misc is attached even if fill sets nothing, which is how a
// present but empty Misc is made.
kmr::Message misc_msg(const std::function<void(kmr::Misc&)>& fill) {
  kmr::Misc m;
  fill(m);
  kmr::Message msg;
  msg.set_misc(std::move(m));
  return msg;
}
// Goes through mut_option, which selects the option member before fill runs, so an option with no
// field set still arrives as an option.
kmr::Message option_msg(const std::function<void(kmr::OptionMessage&)>& fill) {
  return misc_msg([&](kmr::Misc& m) { fill(m.mut_option()); });
}

TEST(SessionKinds, FromLoginRequest) {
  // One request is reused on purpose: setting a member replaces the previous one, so the kind
  // follows the latest call. With no member set it is a remote desktop.
  kmr::LoginRequest r;
  EXPECT_EQ(session_kind_of(r), SK::kRemoteDesktop);
  r.set_file_transfer({});
  EXPECT_EQ(session_kind_of(r), SK::kFileTransfer);
  r.set_view_camera({});
  EXPECT_EQ(session_kind_of(r), SK::kCameraView);
  r.set_terminal({});
  EXPECT_EQ(session_kind_of(r), SK::kTerminal);
  r.set_port_forward({});
  EXPECT_EQ(session_kind_of(r), SK::kPortForward);
}

TEST(SessionScope, TableOfMembersPerKind) {
  kmr::Message key, file, clip, term, pf, delay, cursor_data, none;
  key.set_key_event({});
  file.set_file_action({});
  clip.set_clipboard({});
  term.set_terminal_action({});
  pf.set_port_forward_channel({});
  delay.set_test_delay({});
  cursor_data.set_cursor_data({});
  const kmr::Message close = misc_msg([](kmr::Misc& m) { m.set_close_reason(""); });
  const kmr::Message chat = misc_msg([](kmr::Misc& m) { m.set_chat_message({}); });
  const kmr::Message refresh = misc_msg([](kmr::Misc& m) { m.set_refresh_video_display(0); });
  const kmr::Message restart = misc_msg([](kmr::Misc& m) { m.set_restart_remote_device(true); });
  const kmr::Message privacy = misc_msg([](kmr::Misc& m) { m.mut_toggle_privacy_mode(); });
  // Calling mut() is enough to make the decoding report present; no ability has to be set.
  const kmr::Message decoding_only = option_msg([](kmr::OptionMessage& o) { o.supported_decoding.mut(); });
  const kmr::Message quality = option_msg([](kmr::OptionMessage& o) {
    o.image_quality = kmr::ImageQuality::Low;
    o.custom_fps = 30;
  });
  // Adds one field that a camera view does not take to two that it does, to show that a single
  // foreign field puts the whole option out of scope.
  const kmr::Message quality_and_lock = option_msg([](kmr::OptionMessage& o) {
    o.image_quality = kmr::ImageQuality::Low;
    o.lock_after_session_end = B::Yes;
  });
  // Only a decoding report is neutral: an option with nothing set is not.
  const kmr::Message empty_option = option_msg([](kmr::OptionMessage&) {});
  const kmr::Message persistent = option_msg([](kmr::OptionMessage& o) { o.terminal_persistent = B::Yes; });

  struct Case {
    const char* name;
    // Holds a reference, so the messages above have to outlive the table.
    const kmr::Message& msg;
    // remote desktop, file transfer, camera, terminal, port forward, unrecorded
    std::array<bool, 6> in;
  };
  // Remote desktop accepts every row. Without a recorded kind, only test_delay and close_reason
  // pass here. An empty option is refused for file transfer and port forwarding, while a bare
  // decoding report passes there.
  const Case cases[] = {
      {"none", none, {true, false, false, false, false, false}},
      {"key_event", key, {true, false, true, false, false, false}},
      {"file_action", file, {true, true, false, false, false, false}},
      {"clipboard", clip, {true, true, true, true, false, false}},
      {"terminal_action", term, {true, false, false, true, false, false}},
      {"port_forward_channel", pf, {true, false, false, false, true, false}},
      {"test_delay", delay, {true, true, true, true, true, true}},
      {"cursor_data", cursor_data, {true, false, false, false, false, false}},
      {"close_reason", close, {true, true, true, true, true, true}},
      {"chat", chat, {true, false, true, true, false, false}},
      {"refresh_video_display", refresh, {true, true, true, true, true, false}},
      {"restart", restart, {true, false, false, false, false, false}},
      {"toggle_privacy_mode", privacy, {true, false, true, false, false, false}},
      {"option decoding only", decoding_only, {true, true, true, true, true, false}},
      {"option quality", quality, {true, false, true, false, false, false}},
      {"option quality+lock", quality_and_lock, {true, false, false, false, false, false}},
      {"option persistent", persistent, {true, false, false, true, false, false}},
      {"option empty", empty_option, {true, false, true, true, false, false}},
  };
  // Must stay in the column order of Case::in, with the unrecorded session last, because the loop
  // pairs the two by index.
  const std::optional<SK> kinds[] = {SK::kRemoteDesktop, SK::kFileTransfer, SK::kCameraView,
                                     SK::kTerminal,      SK::kPortForward,  std::nullopt};
  for (const Case& c : cases) {
    for (size_t k = 0; k < 6; ++k) {
      // The function returns a name only for a refused message, hence the negation: true in the
      // table means accepted.
      EXPECT_EQ(!out_of_scope_message_name(kinds[k], c.msg).has_value(), c.in[k]) << c.name << " in kind #" << k;
    }
  }
}

TEST(SessionScope, OutOfScopeNames) {
  kmr::Message key, mouse, none, login, cursor, clip;
  key.set_key_event({});
  mouse.set_mouse_event({});
  login.set_login_request({});
  cursor.set_cursor_data({});
  clip.set_clipboard({});
  const kmr::Message follow = misc_msg([](kmr::Misc& m) { m.set_follow_current_display(1); });
  const kmr::Message cursor_req = misc_msg([](kmr::Misc& m) { m.set_request_cursor_data(1); });
  const kmr::Message empty_misc = misc_msg([](kmr::Misc&) {});
  const kmr::Message chat = misc_msg([](kmr::Misc& m) { m.set_chat_message({}); });
  const kmr::Message close = misc_msg([](kmr::Misc& m) { m.set_close_reason("x"); });
  const kmr::Message refresh = misc_msg([](kmr::Misc& m) { m.set_refresh_video(true); });
  const kmr::Message decoding_only = option_msg([](kmr::OptionMessage& o) { o.supported_decoding.mut(); });
  const kmr::Message persistent = option_msg([](kmr::OptionMessage& o) { o.terminal_persistent = B::Yes; });
  const kmr::Message persistent_clip = option_msg([](kmr::OptionMessage& o) {
    o.terminal_persistent = B::Yes;
    o.disable_clipboard = B::Yes;
  });
  struct Case {
    std::optional<SK> kind;
    const kmr::Message& msg;
    const char* name;  // nullptr: within scope
  };
  // Some members are reported under their own name and others under a shared one such as
  // misc.other or message.other. Without a recorded kind, the refusal names session.auth_type
  // whatever the message was, and a login request still passes, since it is what sets the kind.
  const Case cases[] = {
      {SK::kFileTransfer, mouse, "mouse_event"},
      {SK::kFileTransfer, none, "empty"},
      {SK::kRemoteDesktop, none, nullptr},
      {SK::kCameraView, key, nullptr},
      {SK::kCameraView, chat, nullptr},
      {SK::kCameraView, follow, "misc.follow_current_display"},
      {SK::kCameraView, cursor_req, "misc.other"},
      {SK::kCameraView, empty_misc, "misc.empty"},
      {SK::kCameraView, cursor, "message.other"},
      {SK::kTerminal, persistent, nullptr},
      {SK::kTerminal, persistent_clip, "misc.option"},
      {SK::kPortForward, refresh, nullptr},
      {SK::kPortForward, decoding_only, nullptr},
      {SK::kPortForward, clip, "clipboard"},
      {std::nullopt, key, "session.auth_type"},
      {std::nullopt, none, "session.auth_type"},
      {std::nullopt, login, nullptr},
      {std::nullopt, close, nullptr},
      {SK::kTerminal, login, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = out_of_scope_message_name(c.kind, c.msg);
    // The placeholder keeps a wrongly accepted message readable in the failure output instead of
    // dereferencing an empty optional.
    if (c.name) {
      EXPECT_EQ(got.value_or("<in scope>"), c.name) << scope_kind_word(c.kind);
    } else {
      // The streamed part is evaluated only when the expectation fails, and got holds a name
      // exactly then.
      EXPECT_FALSE(got) << scope_kind_word(c.kind) << " " << *got;
    }
  }
}

TEST(SessionScope, GuardWarnsOncePerNameThenDebugAndClosesOnOption) {
  kmr::Message key, mouse;
  key.set_key_event({});
  mouse.set_mouse_event({});
  // Repeats are logged at debug, so the level is lowered before the guard runs and put back to
  // info once the checks are done.
  kmr_common::log::set_level(kmr_common::log::Level::debug);
  kmr_common::log::ScopedCapture logs;
  ScopeGuard guard(SK::kFileTransfer);
  // The second flag decides about closing: false here leaves the session open, and true in the
  // next call closes it.
  ScopeVerdict v = guard.check(key, {true, false});
  EXPECT_FALSE(v.handle);
  EXPECT_TRUE(v.raise_alarm);
  EXPECT_FALSE(v.close);
  EXPECT_EQ(v.name, "key_event");
  v = guard.check(key, {true, true});
  EXPECT_FALSE(v.raise_alarm);  // the alarm is for the first time of a name only
  // Closing does not depend on a first occurrence: a repeat closes as well, although it raises no
  // alarm.
  EXPECT_TRUE(v.close);
  v = guard.check(mouse, {true, false});
  EXPECT_TRUE(v.raise_alarm);  // another name is reported again
  kmr_common::log::set_level(kmr_common::log::Level::info);
  // Collects the level of every captured line with exactly this text. Comparing against a
  // one-element vector thus checks both the level and that the line was written once.
  auto level_of = [&](std::string_view text) {
    std::vector<kmr_common::log::Level> out;
    for (const auto& l : logs.lines()) {
      if (l.message == text) out.push_back(l.level);
    }
    return out;
  };
  using L = kmr_common::log::Level;
  EXPECT_EQ(level_of("Received out-of-scope message in file_transfer session: key_event"), std::vector<L>{L::warn});
  EXPECT_EQ(level_of("Received repeated out-of-scope message in file_transfer session: key_event"),
            std::vector<L>{L::debug});
  EXPECT_EQ(level_of("Received out-of-scope message in file_transfer session: mouse_event"), std::vector<L>{L::warn});
  kmr::Message file;
  file.set_file_action({});
  // The close option applies to violations alone; a message that is in scope is handled as usual.
  EXPECT_TRUE(guard.check(file, {true, true}).handle);
  EXPECT_EQ(kScopeViolationReason, "Session scope violation");
  EXPECT_EQ(kConnectionNotAllowed, "Connection not allowed");
}

TEST(SessionScope, LoginOptionsFilteredByKind) {
  using IQ = kmr::ImageQuality;
  // Takes a generic lambda so that each option below can be built in one expression and stay
  // const.
  auto opt = [](auto set) {
    kmr::OptionMessage o;
    set(o);
    return o;
  };
  const auto none = opt([](auto&) {});
  const auto mixed = opt([](auto& o) {
    o.image_quality = IQ::Best;
    o.custom_fps = 60;
    o.lock_after_session_end = B::Yes;
    o.terminal_persistent = B::Yes;
    o.supported_decoding.mut().ability_vp9 = 1;
  });
  // What a camera view should keep of mixed: the lock and terminal persistence are gone, the other
  // three fields stay.
  const auto cam_kept = opt([](auto& o) {
    o.image_quality = IQ::Best;
    o.custom_fps = 60;
    o.supported_decoding.mut().ability_vp9 = 1;
  });
  const auto fps = opt([](auto& o) { o.custom_fps = 30; });
  // Every field is one that a camera view may set, but with a value out of range. Such values
  // vanish without being reported, unlike a foreign field.
  const auto bad_cam = opt([](auto& o) {
    o.image_quality = static_cast<IQ>(1);
    o.custom_image_quality = -5;
    o.custom_fps = -1;
    o.disable_audio = static_cast<B>(3);
  });
  const auto persist = opt([](auto& o) { o.terminal_persistent = B::Yes; });
  // Contrast with the camera case: for a terminal, a bad persistence value does count as dropped.
  const auto persist_bad = opt([](auto& o) { o.terminal_persistent = static_cast<B>(3); });
  const auto persist_clip = opt([](auto& o) {
    o.terminal_persistent = B::Yes;
    o.disable_clipboard = B::Yes;
  });
  // Within scope as a message during a terminal session, yet at login the same report is dropped
  // and reported.
  const auto decoding = opt([](auto& o) { o.supported_decoding.mut().ability_vp9 = 1; });
  struct Case {
    const char* what;
    SK kind;
    kmr::OptionMessage in;
    // Empty means that no option is left to apply, which is different from an option with no field
    // set.
    std::optional<kmr::OptionMessage> out;
    bool dropped;
  } cases[] = {
      {"remote keeps all", SK::kRemoteDesktop, mixed, mixed, false},
      {"camera keeps its fields", SK::kCameraView, mixed, cam_kept, true},
      {"camera: out-of-range values left out, unreported", SK::kCameraView, bad_cam, std::nullopt, false},
      {"terminal keeps persistence", SK::kTerminal, persist, persist, false},
      {"terminal: persistence above 2", SK::kTerminal, persist_bad, std::nullopt, true},
      {"terminal: another field", SK::kTerminal, persist_clip, persist, true},
      {"terminal: decodings are another field", SK::kTerminal, decoding, std::nullopt, true},
      {"file transfer, nothing set", SK::kFileTransfer, none, std::nullopt, false},
      {"file transfer, a rate set", SK::kFileTransfer, fps, std::nullopt, true},
      {"port forward, decodings", SK::kPortForward, decoding, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const FilteredOption f = filter_login_option(c.kind, c.in);
    EXPECT_EQ(f.option, c.out) << c.what;
    // The flag in the table stands for the reported name: login.option when something was dropped,
    // otherwise no name at all.
    EXPECT_EQ(f.dropped, c.dropped ? std::optional<std::string_view>("login.option") : std::nullopt) << c.what;
  }
  // During a session only camera views and terminals filter; the rest apply nothing.
  EXPECT_EQ(filter_option_for_scope(SK::kCameraView, bad_cam)->option, std::nullopt);
  // Two optionals are nested here. The outer one says whether this kind filters at all, the inner
  // one whether anything is left afterwards.
  EXPECT_EQ(filter_option_for_scope(SK::kTerminal, persist)->option, persist);
  EXPECT_FALSE(filter_option_for_scope(SK::kFileTransfer, fps));
  // Differs from login, where the remote desktop filter hands back the whole option instead of an
  // empty result.
  EXPECT_FALSE(filter_option_for_scope(SK::kRemoteDesktop, fps));
}

TEST(Acceptance, PhasesAndSides) {
  kmr::Message key, cursor, hash, signed_id, pf;
  key.set_key_event({});
  cursor.set_cursor_data({});
  hash.set_hash({});
  signed_id.set_signed_id({});
  pf.set_port_forward_channel({});
  kmr_common::log::ScopedCapture logs;
  // The peer's own text goes to the log, while the caller gets the fixed text Peer close.
  EXPECT_EQ(on_close_reason_received("bye"), "Peer close");
  EXPECT_TRUE(logs.contains("receive close reason: bye"));

  EXPECT_TRUE(controlling_accepts(cursor, ControllingLoop::kSession));
  EXPECT_TRUE(controlling_accepts(hash, ControllingLoop::kSession));
  EXPECT_FALSE(controlling_accepts(key, ControllingLoop::kSession));
  // The same message can be right in one loop and wrong in another: signed_id belongs to the key
  // exchange, and a port forward channel to its own loop.
  EXPECT_FALSE(controlling_accepts(signed_id, ControllingLoop::kSession));
  EXPECT_TRUE(controlling_accepts(signed_id, ControllingLoop::kKeyExchange));
  EXPECT_TRUE(controlling_accepts(pf, ControllingLoop::kPortForward));
  EXPECT_FALSE(controlling_accepts(pf, ControllingLoop::kSession));
}

TEST(PeerDescription, FileClipboardGateAndAdditions) {
  struct Case {
    const char* version;
    const char* platform;
    bool want;
  };
  // The limit depends on the platform: Windows qualifies from 1.3.8, Mac OS from 1.3.9. The
  // version alone is not enough.
  const Case cases[] = {{"1.3.8", "Mac OS", false}, {"1.3.9", "Mac OS", true}, {"1.3.8", "Windows", true},
                        {"1.3.7", "Windows", false}, {"1.3.7", "Mac OS", false}};
  for (const Case& c : cases) EXPECT_EQ(has_file_clipboard(c.version, c.platform), c.want) << c.version << c.platform;

  // Parsed before comparing, so that neither key order nor spacing in the text matters.
  const auto j = nlohmann::json::parse(platform_additions_json(true, false));
  EXPECT_EQ(j["supported_privacy_mode_impl"],
            nlohmann::json::parse(R"([["privacy_mode_impl_macos","privacy_mode_impl_macos_tip"]])"));
  EXPECT_EQ(j["has_file_clipboard"], true);
  // An unsupported camera view is left out altogether, not written as false.
  EXPECT_FALSE(j.contains("support_view_camera"));
  EXPECT_EQ(nlohmann::json::parse(platform_additions_json(false, true))["support_view_camera"], true);

  const nlohmann::json both = nlohmann::json::parse(platform_additions_json(true, true));
  EXPECT_EQ(both["has_file_clipboard"], true);
  EXPECT_EQ(both["support_view_camera"], true);
  ASSERT_TRUE(both["supported_privacy_mode_impl"].is_array());
  EXPECT_EQ(both["supported_privacy_mode_impl"].size(), 1u);
}

TEST(PeerDescription, FeaturesAndCodecs) {
  EXPECT_TRUE(features_for(SK::kRemoteDesktop, true).terminal);
  EXPECT_TRUE(features_for(SK::kRemoteDesktop, true).privacy_mode);
  EXPECT_FALSE(features_for(SK::kFileTransfer, true).privacy_mode);
  EXPECT_FALSE(features_for(SK::kPortForward, true).terminal);
  EXPECT_TRUE(features_for(SK::kPortForward, true).port_forward_mux);
  EXPECT_FALSE(features_for(SK::kTerminal, true).port_forward_mux);

  using Prefer = kmr::SupportedDecoding::PreferCodec;
  DecodingSettings s;
  // Setting values are matched exactly: H264 in capitals falls back to Auto, and a lower-case y
  // leaves the chroma at I420.
  s.codec_preference = "H264";
  s.i444 = "y";
  EXPECT_EQ(supported_decoding(s).prefer, Prefer::Auto);
  EXPECT_EQ(supported_decoding(s).prefer_chroma, kmr::Chroma::I420);
  s.codec_preference = "h264";
  s.i444 = "Y";
  s.hw_h265_decoder = true;
  s.excluded = {CodecName::kAv1};
  const kmr::SupportedDecoding d = supported_decoding(s);
  EXPECT_EQ(d.prefer, Prefer::H264);
  EXPECT_EQ(d.prefer_chroma, kmr::Chroma::I444);
  EXPECT_EQ(d.ability_vp9, 1);
  // The preference is passed on even though the H264 ability is 0; preference and ability are
  // worked out separately.
  EXPECT_EQ(d.ability_h264, 0);
  EXPECT_EQ(d.ability_h265, 1);
  // Excluding a codec clears its ability.
  EXPECT_EQ(d.ability_av1, 0);
}

TEST(LoginOptions, BuiltFromSettings) {
  LoginOptionSettings s;
  s.image_quality = "custom";
  auto o = login_options(SK::kRemoteDesktop, s);
  ASSERT_TRUE(o);
  // No custom quality was given, so 50 is used. The value sits above the low eight bits: 50 * 256
  // = 12800.
  EXPECT_EQ(o->custom_image_quality, 12800);
  EXPECT_EQ(o->custom_fps, 0);
  EXPECT_TRUE(o->supported_decoding.has());
  s.custom_quality = 150;
  // Text that is not a number gives 30, whereas a rate that was never set stays 0 above.
  s.custom_fps = "abc";
  s.rendezvous_or_direct = false;
  o = login_options(SK::kCameraView, s);
  EXPECT_EQ(o->custom_image_quality, 50 * 256);  // capped without a server of our own
  EXPECT_EQ(o->custom_fps, 30);
  s.custom_fps = "60";
  s.rendezvous_or_direct = true;
  o = login_options(SK::kRemoteDesktop, s);
  // With rendezvous_or_direct set the cap of 50 is lifted, so 150 goes through as 38400.
  EXPECT_EQ(o->custom_image_quality, 150 * 256);
  EXPECT_EQ(o->custom_fps, 60);

  LoginOptionSettings v;
  v.image_quality = "balanced";
  v.view_only = true;
  v.lock_after_session_end = true;
  o = login_options(SK::kRemoteDesktop, v);
  // Balanced is sent as NotSet, not as a value of its own.
  EXPECT_EQ(o->image_quality, kmr::ImageQuality::NotSet);
  EXPECT_EQ(o->disable_keyboard, B::Yes);
  EXPECT_EQ(o->show_remote_cursor, B::Yes);
  // View only wins over the setting: the lock was asked for but is not sent, the keyboard is
  // disabled and the remote cursor is shown.
  EXPECT_EQ(o->lock_after_session_end, B::NotSet);
  v.image_quality = "best";
  EXPECT_EQ(login_options(SK::kRemoteDesktop, v)->image_quality, kmr::ImageQuality::Best);

  // s still holds a custom quality and rate from above, yet these kinds get no option, because
  // those settings mean nothing to them.
  EXPECT_FALSE(login_options(SK::kFileTransfer, s));
  EXPECT_FALSE(login_options(SK::kPortForward, s));
  EXPECT_FALSE(login_options(SK::kTerminal, s));
  s.terminal_persistent = true;
  kmr::OptionMessage only;
  only.terminal_persistent = B::Yes;
  // Compares the whole message, so a quality or rate leaking into a terminal login would fail
  // here.
  EXPECT_EQ(login_options(SK::kTerminal, s), only);
}

TEST(LoginOptions, ControlledSideReading) {
  // The accepted range ends at 120, and 0 counts as no rate given. Callers have to tell an empty
  // result from a number.
  EXPECT_EQ(accepted_fps(0), std::nullopt);
  EXPECT_EQ(accepted_fps(121), std::nullopt);
  EXPECT_EQ(accepted_fps(120), 120);
  // An unknown enum value is empty, not false, so it cannot be taken for an explicit No.
  EXPECT_EQ(bool_option(static_cast<B>(3)), std::nullopt);
  EXPECT_EQ(bool_option(B::No), false);
  EXPECT_EQ(login_error::too_many_for_ipv6_prefix(64), "Too many wrong attempts for IPv6 prefix /64");
  // The wording differs by kind, and an empty result means that the session is permitted.
  EXPECT_EQ(session_permission_error(SK::kTerminal, false), "No permission of terminal");
  EXPECT_EQ(session_permission_error(SK::kCameraView, false), "No permission of viewing camera");
  EXPECT_EQ(session_permission_error(SK::kCameraView, true), std::nullopt);
}

TEST(Misc, CloseReasonsPermissionsAndBoxes) {
  EXPECT_EQ(close_reason_message("").write_to_bytes().value(), kmr_common::Bytes::from_hex("9a 01 02 4a 00"));
  // An empty reason is replaced by a default text; any other is shown as it came.
  EXPECT_EQ(controlled_close_reason(""), "Closed manually by the peer");
  EXPECT_EQ(controlled_close_reason("Connection failed due to inactivity"), "Connection failed due to inactivity");
  EXPECT_EQ(permission_ui_name(kmr::PermissionInfo::Permission::BlockInput), "block_input");
  // A number without a known permission gives no name, so the caller has to handle an empty
  // result.
  EXPECT_EQ(permission_ui_name(static_cast<kmr::PermissionInfo::Permission>(1)), std::nullopt);

  kmr_common::log::ScopedCapture logs;
  // The key becomes the address the box's link button can open.
  EXPECT_EQ(message_box_link("veltrano docs home"), "https://veltrano.com/docs/en/");
  // Different keys may lead to the same address.
  EXPECT_EQ(message_box_link("veltrano docs x11-required"), "https://veltrano.com/docs/en/");
  // Links are looked up by key, so an address sent by the peer is refused and logged even when it
  // is well formed.
  EXPECT_EQ(message_box_link("https://evil.example"), std::nullopt);
  EXPECT_TRUE(logs.contains("Message box ignore link https://evil.example for security"));

  const auto m = privacy_notice_message(kmr::BackNotification::PrivacyModeState::PrvOffByPeer, "impl");
  ASSERT_TRUE(m.has_misc() && m.misc().has_back_notification());
  const auto& bn = m.misc().back_notification();
  EXPECT_EQ(bn.privacy_mode_state(), kmr::BackNotification::PrivacyModeState::PrvOffByPeer);
  EXPECT_EQ(bn.impl_key, "impl");
  EXPECT_TRUE(bn.details.empty());
}

TEST(Misc, BackNotifications) {
  using P = kmr::BackNotification::PrivacyModeState;
  using BI = kmr::BackNotification::BlockInputState;
  kmr::BackNotification n;
  n.set_privacy_mode_state(P::PrvOnSucceeded);
  auto v = read_back_notification(n);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->box, (MessageBoxView{"custom-nocancel", "Privacy mode", "Enter privacy mode"}));
  EXPECT_EQ(v->privacy_mode_on, true);
  // The notification named no implementation, so this default key is filled in.
  EXPECT_EQ(v->privacy_impl_key, "privacy_mode_impl_mag");
  n.set_privacy_mode_state(P::PrvOnByOther);
  v = read_back_notification(n);
  // Another user taking privacy mode ends the session, besides showing the box.
  EXPECT_TRUE(v->end_session);
  EXPECT_EQ(v->box->text, "Someone turns on privacy mode, exit");
  n.set_privacy_mode_state(P::PrvOffFailed);
  EXPECT_EQ(read_back_notification(n)->box->text, "Failed to turn off");
  // A failed switch leaves the mode as it was, so neither on nor off is reported.
  EXPECT_EQ(read_back_notification(n)->privacy_mode_on, std::nullopt);
  n.set_privacy_mode_state(P::PrvStateUnknown);
  // Unknown states, whether the named one or a number such as 42, give no view at all.
  // Dereferencing without a check would be wrong here.
  EXPECT_FALSE(read_back_notification(n));
  n.set_privacy_mode_state(static_cast<P>(42));
  EXPECT_FALSE(read_back_notification(n));

  kmr::BackNotification b;
  b.set_block_input_state(BI::BlkOnFailed);
  b.details = "No permission";
  EXPECT_EQ(b.write_to_bytes().value(), kmr_common::Bytes::from_hex("1a 0d 4e 6f 20 70 65 72 6d 69 73 73 69 6f 6e 10 03"));
  // The details sent by the peer become the text of the box.
  EXPECT_EQ(*read_back_notification(b)->box, (MessageBoxView{"custom-error", "Block user input", "No permission"}));
  b.set_block_input_state(BI::BlkOffSucceeded);
  EXPECT_EQ(read_back_notification(b)->block_input_state, "off");
}

TEST(Misc, VersionGatedRequests) {
  // Below 1.2.4 the request cannot name a display, so the 2 is lost and the peer is asked for a
  // general refresh. From 1.2.4 the index is carried.
  EXPECT_TRUE(refresh_video_request("1.2.3", 2).has_refresh_video());
  EXPECT_EQ(refresh_video_request("1.2.4", 2).refresh_video_display(), 2);
  EXPECT_TRUE(resolution_change_request("1.2.3", 1, 800, 600).has_change_resolution());
  const kmr::Misc m = resolution_change_request("1.2.4", 1, 800, 600);
  ASSERT_TRUE(m.has_change_display_resolution());
  EXPECT_EQ(m.change_display_resolution().display, 1);
  EXPECT_EQ(m.change_display_resolution().resolution.get().width, 800);
}

TEST(Misc, SwitchSidesUuidServesOnce) {
  // A fixed instant: the table never reads the clock itself, so ages can be chosen exactly.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::array<uint8_t, 16> u{};
  u[0] = 9;
  SwitchSidesTable t;
  t.remember("A", u, t0);
  const kmr_common::Bytes good(u.data(), u.size());
  EXPECT_FALSE(valid_switch_uuid(kmr_common::Bytes(u.data(), 15)));
  EXPECT_TRUE(valid_switch_uuid(good));
  // A request from another peer fails but leaves A's entry in place, as the next line shows.
  EXPECT_FALSE(t.accept("B", good, t0));
  EXPECT_TRUE(t.accept("A", good, t0));
  EXPECT_FALSE(t.accept("A", good, t0));  // taken out on first use
  // The entry was used up by the successful accept, so it has to be stored again before the wrong
  // try.
  t.remember("A", u, t0);
  std::array<uint8_t, 16> other = u;
  other[15] = 1;
  EXPECT_FALSE(t.accept("A", kmr_common::Bytes(other.data(), 16), t0));
  EXPECT_FALSE(t.accept("A", good, t0));  // a wrong try uses it up too
}

TEST(Misc, SwitchSidesEntriesGoStaleAtTenSeconds) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  SwitchUuid u{};
  u[3] = 7;
  const kmr_common::Bytes ub(u.data(), u.size());
  SwitchSidesTable out;
  out.remember("A", u, t0);
  EXPECT_TRUE(out.accept("A", ub, t0 + 9999ms));
  // Accepting removes the entry, so each age needs a fresh one stored at t0.
  out.remember("A", u, t0);
  EXPECT_FALSE(out.accept("A", ub, t0 + 11s));
  out.remember("A", u, t0);
  EXPECT_FALSE(out.accept("A", ub, t0 + 12s));

  IncomingSwitchSides in;
  EXPECT_TRUE(in.record("A", u, t0));
  EXPECT_FALSE(in.record("A", u, t0 + 5s));  // a repeat starts nothing
  SwitchUuid v = u;
  v[0] = 1;
  EXPECT_TRUE(in.record("B", u, t0));  // peers apart
  // check only looks, consume also removes. That is why the first two calls succeed and the same
  // two fail afterwards.
  EXPECT_TRUE(in.check("A", ub, t0 + 5s));
  EXPECT_TRUE(in.consume("A", ub, t0 + 5s));
  EXPECT_FALSE(in.consume("A", ub, t0 + 5s));
  EXPECT_FALSE(in.check("A", ub, t0 + 5s));
  // B's entry was stored at t0 and checking never renews it: nine seconds is in time, eleven is
  // too late.
  EXPECT_TRUE(in.check("B", ub, t0 + 9s));
  EXPECT_FALSE(in.check("B", ub, t0 + 11s));
  EXPECT_TRUE(in.record("A", v, t0 + 20s));  // a new uuid restarts the ten seconds
  // Counted from the new entry at 20 s, 29 s is an age of nine seconds.
  EXPECT_TRUE(in.consume("A", kmr_common::Bytes(v.data(), v.size()), t0 + 29s));
}

TEST(Misc, VoiceCall) {
  VoiceCallCaller caller;
  VoiceCallCallee callee;
  const kmr::Message req = caller.request(1000);
  // The callee's own time, 5000, is not used here because the request carries one. The answer
  // returns the caller's 1000, which lets the caller match it to its pending request.
  callee.on_request(req.voice_call_request(), 5000);
  auto resp = callee.answer(true, 6000);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->voice_call_response().req_timestamp, 1000);
  EXPECT_EQ(resp->voice_call_response().ack_timestamp, 6000);
  EXPECT_EQ(caller.on_response(resp->voice_call_response()), VoiceCallCaller::Outcome::kStarted);
  EXPECT_EQ(caller.on_response(resp->voice_call_response()), VoiceCallCaller::Outcome::kIgnored);  // second: no pending
  EXPECT_FALSE(callee.answer(false, 7000));  // nothing pending any more

  kmr::VoiceCallRequest zero;
  zero.is_connect = true;
  callee.on_request(zero, 4242);
  // A request with no timestamp is answered with the time it arrived, 4242. Declining still
  // produces a response.
  EXPECT_EQ(callee.answer(false, 1)->voice_call_response().req_timestamp, 4242);

  caller.request(1);
  kmr::VoiceCallResponse other;
  other.req_timestamp = 2;
  other.accepted = true;
  // The timestamps differ, 2 against 1, so the answer is ignored even though it says accepted.
  EXPECT_EQ(caller.on_response(other), VoiceCallCaller::Outcome::kIgnored);
  caller.request(3);
  other.req_timestamp = 3;
  other.accepted = false;
  EXPECT_EQ(caller.on_response(other), VoiceCallCaller::Outcome::kRejected);
}

TEST(RoundTrip, MeasuresEchoesAndWaits) {
  RoundTripMeter meter;
  auto first = meter.tick(1000, 2500);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->test_delay().last_delay, 0u);
  EXPECT_EQ(first->test_delay().target_bitrate, 2500u);
  // No second probe goes out while one is unanswered, as a reply could not be told apart from the
  // earlier one.
  EXPECT_FALSE(meter.tick(2000, 2500));  // one outstanding
  auto r = meter.on_test_delay(first->test_delay(), 1042);
  // The time of the reply minus the time of the probe: 1042 - 1000 = 42. The next probe then
  // reports it as last_delay.
  EXPECT_EQ(r.measured_ms, 42u);
  EXPECT_FALSE(r.echo);
  EXPECT_EQ(meter.tick(3000, 1)->test_delay().last_delay, 42u);
  kmr::TestDelay from_client;
  from_client.from_client = true;
  from_client.time = 7;
  r = meter.on_test_delay(from_client, 3100);
  ASSERT_TRUE(r.echo);
  // A probe started by the client is returned unchanged and not measured, even with one of our own
  // from 3000 still outstanding.
  EXPECT_EQ(r.echo->test_delay(), from_client);
  EXPECT_FALSE(r.measured_ms);
  RoundTripMeter idle;
  EXPECT_FALSE(idle.on_test_delay(kmr::TestDelay(), 5).measured_ms);  // none outstanding: nothing
}

TEST(Displays, SwitchMessagesAndIndexCheck) {
  auto msgs = switch_display_messages(1, 1920, 1080, false);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].misc().switch_display().display, 1);
  EXPECT_EQ(msgs[0].misc().switch_display().width, 1920);
  // The order counts: first the switch with its size, then the capture set reduced to that one
  // display.
  EXPECT_EQ(msgs[1].misc().capture_displays().set, std::vector<int32_t>{1});
  // With the last flag set, the capture message is left out.
  EXPECT_EQ(switch_display_messages(0, 0, 0, true).size(), 1u);
  kmr_common::log::ScopedCapture logs;
  EXPECT_TRUE(valid_display_switch(1, 2, false));
  // Indexes start at 0, so with two displays 2 is already past the end. The last flag picks the
  // word in the log, monitor or camera.
  EXPECT_FALSE(valid_display_switch(2, 2, false));
  EXPECT_FALSE(valid_display_switch(-1, 1, true));
  EXPECT_TRUE(logs.contains("Ignore switch to invalid monitor"));
  EXPECT_TRUE(logs.contains("Ignore switch to invalid camera"));
}

TEST(Misc, DispatchListsAndElevation) {
  using MC = kmr::Misc::UnionCase;
  EXPECT_TRUE(controlling_dispatches(MC::kFollowCurrentDisplay));
  EXPECT_FALSE(controlling_dispatches(MC::kOption));
  EXPECT_FALSE(controlling_dispatches(MC::kNone));

  // An empty response means no error, so the user is told to wait.
  EXPECT_EQ(on_elevation_response("").show->type, "wait-uac");
  const ElevationBoxes err = on_elevation_response("denied");
  EXPECT_EQ(*err.show, (MessageBoxView{"elevation-error", "Elevation Error", "denied"}));
  // The waiting box has to go when the error is shown, or both would stay open.
  EXPECT_EQ(err.close, std::vector<std::string>{"wait-uac"});
  EXPECT_EQ(on_uac(true, true).show->text, "Please wait for confirmation of UAC...");
  EXPECT_FALSE(on_uac(true, false).show);
  // The end of the prompt shows nothing new but closes three boxes by name.
  EXPECT_EQ(on_uac(false, true).close.size(), 3u);
  EXPECT_EQ(on_foreground_elevated(true, true).show->text, "elevated_foreground_window_tip");
}

TEST(Displays, ScaleOnlyWhileOneIsStreamed) {
  DisplayGeometry g;
  g.width_pt = 1440;
  g.height_pt = 900;
  g.backing_scale = 2.0;
  g.name = "1";
  const kmr::DisplayInfo alone = display_info(g, 1);
  EXPECT_EQ(alone.scale, 2.0);
  // Streamed alone, the size is in pixels: 1440 * 2.0 = 2880 and 900 * 2.0 = 1800. The original
  // resolution stays in points.
  EXPECT_EQ(alone.width, 2880);
  EXPECT_EQ(alone.height, 1800);
  EXPECT_EQ(alone.original_resolution.get().width, 1440);
  EXPECT_EQ(alone.original_resolution.get().height, 900);
  const kmr::DisplayInfo two = display_info(g, 2);
  // With two displays streamed the scale falls back to 1.0, and the size must then be in points to
  // match it.
  EXPECT_EQ(two.scale, 1.0);
  EXPECT_EQ(two.width, 1440);
  EXPECT_EQ(two.height, 900);
  g.before_session = kmr::Resolution();
  g.before_session->width = 1920;
  g.before_session->height = 1200;
  // Once a resolution from before the session is known, it takes the place of the current one as
  // the original.
  EXPECT_EQ(display_info(g, 1).original_resolution.get().width, 1920);
  EXPECT_FALSE(display_info(g, 1).cursor_embedded);
}

}  // namespace
}  // namespace marivolte::protocol
