#include "samples.hpp"

#include <cassert>

namespace marivolte::ipc::testing {

namespace {

using kmr_common::Bytes;

Bytes bytes(std::initializer_list<uint8_t> b) { return Bytes(std::vector<uint8_t>(b)); }

FiniteFloat ff(float v) { return FiniteFloat::make(v).value(); }

std::string default_pair_text() {
  return "[{\"enc_id\":\"\",\"password\":\"\",\"salt\":\"\",\"key_pair\":[[],[]],\"key_confirmed\":false,"
         "\"keys_confirmed\":{}},{\"rendezvous_server\":\"\",\"nat_type\":0,\"serial\":0,\"unlock_pin\":\"\","
         "\"socks\":null,\"options\":{}}]";
}

// Filled in place: GCC 12 warns falsely about moving a nested variant into an aggregate.
template <class Alt, class P>
Data wrap(P payload) {
  Data d{std::in_place_type<Alt>};
  std::get<Alt>(d).value = std::move(payload);
  return d;
}
Data fs(ipc::FS f) { return wrap<data::FS>(std::move(f)); }
Data kb(DataKeyboard k) { return wrap<data::Keyboard>(std::move(k)); }
Data ms(DataMouse m) { return wrap<data::Mouse>(std::move(m)); }
Data ps(ipc::DataPortableService p) { return wrap<data::DataPortableService>(std::move(p)); }

std::vector<Sample> build() {
  std::vector<Sample> s;
  auto add = [&](Data d, std::string text) { s.push_back({std::move(d), std::move(text)}); };

  add(data::Login{.id = 1, .is_file_transfer = false, .is_view_camera = false, .is_terminal = true,
                  .peer_id = "123", .name = "n", .avatar = "", .authorized = true, .port_forward = "",
                  .keyboard = true, .clipboard = false, .audio = true, .file = true,
                  .file_transfer_enabled = false, .restart = false, .recording = false, .block_input = false,
                  .privacy_mode = true, .from_switch = false},
      R"({"t":"Login","c":{"id":1,"is_file_transfer":false,"is_view_camera":false,"is_terminal":true,)"
      R"("peer_id":"123","name":"n","avatar":"","authorized":true,"port_forward":"","keyboard":true,)"
      R"("clipboard":false,"audio":true,"file":true,"file_transfer_enabled":false,"restart":false,)"
      R"("recording":false,"block_input":false,"privacy_mode":true,"from_switch":false}})");
  add(data::ChatMessage{"say \"hi\"\\\n\x1f/\x7f\xc3\xa9"},
      "{\"t\":\"ChatMessage\",\"c\":{\"text\":\"say \\\"hi\\\"\\\\\\n\\u001f/\x7f\xc3\xa9\"}}");
  add(data::SwitchPermission{"keyboard", false}, R"({"t":"SwitchPermission","c":{"name":"keyboard","enabled":false}})");
  add(data::SystemInfo{}, R"({"t":"SystemInfo","c":null})");
  add(data::SystemInfo{"log_path: /l"}, R"({"t":"SystemInfo","c":"log_path: /l"})");
  add(data::ClickTime{-5}, R"({"t":"ClickTime","c":-5})");
  add(data::MouseMoveTime{INT64_MAX}, R"({"t":"MouseMoveTime","c":9223372036854775807})");
  add(data::Authorize{}, R"({"t":"Authorize"})");
  add(data::Close{}, R"({"t":"Close"})");
  add(data::UserSid{7u}, R"({"t":"UserSid","c":7})");
  add(data::OnlineStatus{std::pair<int64_t, bool>{30, true}}, R"({"t":"OnlineStatus","c":[30,true]})");
  add(data::Config{"id", std::nullopt}, R"({"t":"Config","c":["id",null]})");
  add(data::Config{"id", "123"}, R"({"t":"Config","c":["id","123"]})");
  add(data::Options{std::map<std::string, std::string>{}}, R"({"t":"Options","c":{}})");
  add(data::Options{}, R"({"t":"Options","c":null})");
  add(data::Options{std::map<std::string, std::string>{{"a", "b"}, {"c", ""}}},
      R"({"t":"Options","c":{"a":"b","c":""}})");
  add(data::NatType{2}, R"({"t":"NatType","c":2})");
  add(data::ConfirmedKey{std::pair{bytes({1, 2}), bytes({255})}}, R"({"t":"ConfirmedKey","c":[[1,2],[255]]})");
  add(data::RawMessage{}, R"({"t":"RawMessage","c":[]})");
  add(data::RawMessage{bytes({0, 10, 255})}, R"({"t":"RawMessage","c":[0,10,255]})");
  add(data::Socks{Socks5Server{"p:1", "u", "w"}}, R"({"t":"Socks","c":{"proxy":"p:1","username":"u","password":"w"}})");
  add(fs(fs::ReadDir{"/tmp", false}), R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/tmp","include_hidden":false}}})");
  add(data::Test{}, R"({"t":"Test"})");
  add(data::SyncConfig{Box<SyncConfigPair>{}}, "{\"t\":\"SyncConfig\",\"c\":" + default_pair_text() + "}");
  add(data::SyncConfig{}, R"({"t":"SyncConfig","c":null})");
  add(data::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})");
  add(data::PrivacyModeState{7, Unit<"OffByPeer">{}, "key"},
      R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"key"]})");
  add(data::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})");
  add(data::Deployed{}, R"({"t":"Deployed"})");
  add(kb(keyboard::KeyDown{InputKey::named(NamedKey::kAlt)}), R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Alt"}})");
  add(data::KeyboardResponse{keyboard_response::GetKeyState{true}},
      R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})");
  add(ms(mouse::MoveTo{100, 200}), R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,200]}})");
  add(data::Control{control::Resolution{1, 2, 3, 4}},
      R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})");
  add(data::Theme{"dark"}, R"({"t":"Theme","c":"dark"})");
  add(data::Language{"fr"}, R"({"t":"Language","c":"fr"})");
  add(data::Empty{}, R"({"t":"Empty"})");
  add(data::Disconnected{}, R"({"t":"Disconnected"})");
  add(ps(portable::CmShowElevation{false}), R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":false}})");
  add(data::SwitchSidesRequest{"peer"}, R"({"t":"SwitchSidesRequest","c":"peer"})");
  add(data::SwitchSidesUuid{"u", "x", SwitchSidesUuidOp::kCheck, std::nullopt},
      R"({"t":"SwitchSidesUuid","c":["u","x","Check",null]})");
  add(data::SwitchSidesUuid{"u", "x", SwitchSidesUuidOp::kConsume, true},
      R"({"t":"SwitchSidesUuid","c":["u","x","Consume",true]})");
  add(data::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})");
  add(data::UrlLink{"veltrano://connect/1"}, R"({"t":"UrlLink","c":"veltrano://connect/1"})");
  add(data::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})");
  add(data::StartVoiceCall{}, R"({"t":"StartVoiceCall"})");
  add(data::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})");
  add(data::CloseVoiceCall{"bye"}, R"({"t":"CloseVoiceCall","c":"bye"})");
  add(data::FileTransferLog{"remove", R"({"a":1})"}, R"({"t":"FileTransferLog","c":["remove","{\"a\":1}"]})");
  add(data::CmErr{"e"}, R"({"t":"CmErr","c":"e"})");
  add(data::ReadJobInitResult{1, 2, true, 3, Newtype<"Ok", Bytes>{bytes({1, 2, 3})}},
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,"result":{"Ok":[1,2,3]}}})");
  add(data::ReadJobInitResult{1, 2, false, 3, Newtype<"Ok", Bytes>{}},
      R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,"result":{"Ok":[]}}})");
  add(data::FileBlockFromCM{.id = 1, .file_num = 2, .compressed = true, .conn_id = 3, .data = {}},
      R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})");
  add(data::FileReadDone{7, 2, 3}, R"({"t":"FileReadDone","c":{"id":7,"file_num":2,"conn_id":3}})");
  add(data::FileReadError{1, -1, "x", 3}, R"({"t":"FileReadError","c":{"id":1,"file_num":-1,"err":"x","conn_id":3}})");
  add(data::FileDigestFromCM{1, 2, 3, UINT64_MAX, false, 4},
      R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":18446744073709551615,"is_resume":false,"conn_id":4}})");
  add(data::AllFilesResult{7, 3, "/p", Newtype<"Err", std::string>{"no"}},
      R"({"t":"AllFilesResult","c":{"id":7,"conn_id":3,"path":"/p","result":{"Err":"no"}}})");
  add(data::CheckDadodur{}, R"({"t":"CheckDadodur"})");
  add(data::VideoConnCount{3u}, R"({"t":"VideoConnCount","c":3})");
  add(data::WaylandScreencastRestoreToken{"get", ""}, R"({"t":"WaylandScreencastRestoreToken","c":["get",""]})");
  add(data::DaDodurConfig{}, R"({"t":"DaDodurConfig","c":null})");
  add(data::TrustedDeviceManagement{Unit<"List">{}}, R"({"t":"TrustedDeviceManagement","c":"List"})");
  add(data::TrustedDeviceManagement{Unit<"Clear">{}}, R"({"t":"TrustedDeviceManagement","c":"Clear"})");
  add(data::TrustedDeviceManagement{Newtype<"Remove", std::vector<TrustedDeviceId>>{}},
      R"({"t":"TrustedDeviceManagement","c":{"Remove":[]}})");
  {
    TrustedDeviceId id{};
    id[0] = 9;
    id[31] = 255;
    add(data::TrustedDeviceManagement{Newtype<"Renew", std::vector<TrustedDeviceId>>{{id}}},
        R"({"t":"TrustedDeviceManagement","c":{"Renew":[[9,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]]}})");
  }
  add(data::TrustedDeviceResponse{Newtype<"Ok", TrustedDeviceManagementOutcome>{Unit<"Done">{}}},
      R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done"}})");
  add(data::TrustedDeviceResponse{
          Newtype<"Ok", TrustedDeviceManagementOutcome>{Newtype<"Devices", std::string>{"d1"}}},
      R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Devices":"d1"}}})");
  add(data::TrustedDeviceResponse{Newtype<"Err", std::string>{"denied"}},
      R"({"t":"TrustedDeviceResponse","c":{"Err":"denied"}})");
  add(data::SecurityConfigError{"r"}, R"({"t":"SecurityConfigError","c":"r"})");
  add(data::InstallOption{std::pair<std::string, std::string>{"a", "b"}}, R"({"t":"InstallOption","c":["a","b"]})");
  add(data::InstallOption{}, R"({"t":"InstallOption","c":null})");
  add(data::ControllingSessionCount{2}, R"({"t":"ControllingSessionCount","c":2})");
  add(data::SocksWs{Box<data::SocksWsPayload>{data::SocksWsPayload{std::nullopt, "Y"}}},
      R"({"t":"SocksWs","c":[null,"Y"]})");
  add(data::SocksWs{Box<data::SocksWsPayload>{data::SocksWsPayload{Socks5Server{"p", "", ""}, ""}}},
      R"({"t":"SocksWs","c":[{"proxy":"p","username":"","password":""},""]})");
  add(data::SocksWs{}, R"({"t":"SocksWs","c":null})");
  add(data::HasNoActiveConns{true}, R"({"t":"HasNoActiveConns","c":true})");
  add(data::HasNoActiveConns{}, R"({"t":"HasNoActiveConns","c":null})");
  add(data::Whiteboard{"k", Unit<"Clear">{}}, R"({"t":"Whiteboard","c":["k",{"t":"Clear"}]})");
  add(data::Whiteboard{"k", Unit<"Exit">{}}, R"({"t":"Whiteboard","c":["k",{"t":"Exit"}]})");
  add(data::Whiteboard{"k", Newtype<"Cursor", Cursor>{Cursor{ff(1.5f), ff(-2.0f), 0xFF000000u, 1, "t"}}},
      R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":-2.0,"argb":4278190080,"btns":1,"text":"t"}}]})");
  add(data::ControlPermissionsRemoteModify{}, R"({"t":"ControlPermissionsRemoteModify","c":null})");
  add(data::ControlPermissionsRemoteModify{false}, R"({"t":"ControlPermissionsRemoteModify","c":false})");

  // Every FS request.
  const std::string f = R"({"t":"FS","c":)";
  add(fs(fs::ReadEmptyDirs{"/d", true}), f + R"({"t":"ReadEmptyDirs","c":{"dir":"/d","include_hidden":true}}})");
  add(fs(fs::RemoveDir{"/d", 4, true}), f + R"({"t":"RemoveDir","c":{"path":"/d","id":4,"recursive":true}}})");
  add(fs(fs::RemoveFile{"/f", 4, 2}), f + R"({"t":"RemoveFile","c":{"path":"/f","id":4,"file_num":2}}})");
  add(fs(fs::CreateDir{"/n", 4}), f + R"({"t":"CreateDir","c":{"path":"/n","id":4}}})");
  add(fs(fs::NewWrite{"/p", 12, 0, {{"a", 5}, {"b", 70000}}, true, 70005, 3}),
      f + R"({"t":"NewWrite","c":{"path":"/p","id":12,"file_num":0,"files":[["a",5],["b",70000]],"overwrite_detection":true,"total_size":70005,"conn_id":3}}})");
  add(fs(fs::NewWrite{"/p", 12, 0, {}, false, 0, 3}),
      f + R"({"t":"NewWrite","c":{"path":"/p","id":12,"file_num":0,"files":[],"overwrite_detection":false,"total_size":0,"conn_id":3}}})");
  add(fs(fs::CancelWrite{5}), f + R"({"t":"CancelWrite","c":{"id":5}}})");
  add(fs(fs::WriteBlock{12, 0, {}, true}),
      f + R"({"t":"WriteBlock","c":{"id":12,"file_num":0,"data":[],"compressed":true}}})");
  add(fs(fs::WriteBlock{12, 0, bytes({1, 2}), false}),
      f + R"({"t":"WriteBlock","c":{"id":12,"file_num":0,"data":[1,2],"compressed":false}}})");
  add(fs(fs::WriteDone{1, 2}), f + R"({"t":"WriteDone","c":{"id":1,"file_num":2}}})");
  add(fs(fs::WriteError{1, 2, "disk"}), f + R"({"t":"WriteError","c":{"id":1,"file_num":2,"err":"disk"}}})");
  add(fs(fs::WriteOffset{1, 2, UINT32_MAX}), f + R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}}})");
  add(fs(fs::CheckDigest{1, 2, 3, 4, true, false}),
      f + R"({"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":3,"last_modified":4,"is_upload":true,"is_resume":false}}})");
  add(fs(fs::SendConfirm{}), f + R"({"t":"SendConfirm","c":[]}})");
  add(fs(fs::SendConfirm{bytes({8, 1})}), f + R"({"t":"SendConfirm","c":[8,1]}})");
  add(fs(fs::Rename{1, "/a", "b"}), f + R"({"t":"Rename","c":{"id":1,"path":"/a","new_name":"b"}}})");
  add(fs(fs::ReadFile{"/r", 1, 2, true, 3, false}),
      f + R"({"t":"ReadFile","c":{"path":"/r","id":1,"file_num":2,"include_hidden":true,"conn_id":3,"overwrite_detection":false}}})");
  add(fs(fs::CancelRead{12, 3}), f + R"({"t":"CancelRead","c":{"id":12,"conn_id":3}}})");
  add(fs(fs::SendConfirmForRead{1, 2, true, 0, 3}),
      f + R"({"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,"offset_blk":0,"conn_id":3}}})");
  add(fs(fs::ReadAllFiles{"/all", 1, false, 3}),
      f + R"({"t":"ReadAllFiles","c":{"path":"/all","id":1,"include_hidden":false,"conn_id":3}}})");

  // Keyboard, mouse and portable-service payloads.
  const std::string k = R"({"t":"Keyboard","c":)";
  add(kb(keyboard::Sequence{"ab"}), k + R"({"t":"Sequence","c":"ab"}})");
  add(kb(keyboard::KeyClick{InputKey::layout(U'a').value()}), k + R"({"t":"KeyClick","c":{"Layout":"a"}}})");
  add(kb(keyboard::KeyUp{InputKey::raw(36)}), k + R"({"t":"KeyUp","c":{"Raw":36}}})");
  add(kb(keyboard::GetKeyState{InputKey::named(NamedKey::kRightAlt)}), k + R"({"t":"GetKeyState","c":"RightAlt"}})");
  add(kb(keyboard::KeyDown{InputKey::layout(U'\u00e9').value()}), k + "{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xc3\xa9\"}}}");
  const std::string m = R"({"t":"Mouse","c":)";
  add(ms(mouse::MoveRelative{-1, 2}), m + R"({"t":"MoveRelative","c":[-1,2]}})");
  add(ms(mouse::Down{InputMouseButton::kLeft}), m + R"({"t":"Down","c":"Left"}})");
  add(ms(mouse::Up{InputMouseButton::kScrollRight}), m + R"({"t":"Up","c":"ScrollRight"}})");
  add(ms(mouse::Click{InputMouseButton::kBack}), m + R"({"t":"Click","c":"Back"}})");
  add(ms(mouse::ScrollX{-3}), m + R"({"t":"ScrollX","c":-3}})");
  add(ms(mouse::ScrollY{3}), m + R"({"t":"ScrollY","c":3}})");
  add(ms(mouse::Refresh{}), m + R"({"t":"Refresh"}})");
  const std::string p = R"({"t":"DataPortableService","c":)";
  add(ps(portable::Ping{}), p + R"({"t":"Ping"}})");
  add(ps(portable::Pong{}), p + R"({"t":"Pong"}})");
  add(ps(portable::AuthToken{"tok"}), p + R"({"t":"AuthToken","c":"tok"}})");
  add(ps(portable::AuthResult{true}), p + R"({"t":"AuthResult","c":true}})");
  add(ps(portable::ConnCount{5u}), p + R"({"t":"ConnCount","c":5}})");
  add(ps(portable::ConnCount{}), p + R"({"t":"ConnCount","c":null}})");
  add(ps(portable::Mouse{bytes({1}), -2, "t", 4, true, false}), p + R"({"t":"Mouse","c":[[1],-2,"t",4,true,false]}})");
  add(ps(portable::Pointer{{}, 9}), p + R"({"t":"Pointer","c":[[],9]}})");
  add(ps(portable::Key{bytes({7})}), p + R"({"t":"Key","c":[7]}})");
  add(ps(portable::RequestStart{}), p + R"({"t":"RequestStart"}})");
  add(ps(portable::WillClose{}), p + R"({"t":"WillClose"}})");
  return s;
}

}  // namespace

const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = build();
  return s;
}

std::string content_first(const std::string& t) {
  // {"t":"NAME","c":PAYLOAD}  ->  {"c":PAYLOAD,"t":"NAME"}
  size_t name_end = t.find('"', 6);
  std::string tag = t.substr(1, name_end + 1 - 1);  // "t":"NAME"
  if (t.compare(name_end + 1, 5, ",\"c\":") != 0) return t;  // unit variant: no content
  std::string payload = t.substr(name_end + 6, t.size() - name_end - 7);
  return "{\"c\":" + payload + "," + tag + "}";
}

std::string array_form(const std::string& t) {
  size_t name_end = t.find('"', 6);
  std::string name = t.substr(5, name_end + 1 - 5);  // "NAME"
  if (t.compare(name_end + 1, 5, ",\"c\":") != 0) return "[" + name + ",null]";
  std::string payload = t.substr(name_end + 6, t.size() - name_end - 7);
  return "[" + name + "," + payload + "]";
}

}  // namespace marivolte::ipc::testing
