// Data: the one message type of every local IPC socket, and its JSON form.
//
// A Data value is a std::variant of 61 alternatives; the alternative's index is
// the variant number of the format, and each alternative knows its name and
// shape (see codec.hpp). serialize_ipc_data writes the compact tagged form
// ({"t":"Close"}, {"t":"Config","c":["id",null]}); deserialize_ipc_data reads
// it strictly, also accepting "c" before "t", unknown keys and the array form.
//
// SyncConfig, Socks and SocksWs carry the configuration store's own records.
//
// The nine records carried by the connection-manager link are here too; the
// bytes of a FileBlockFromCM travel in the frame after its JSON (connection.hpp).
// Values are plain; writing and reading are pure and run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/fs.hpp"
#include "ipc/payloads.hpp"
#include "ipc/sync_config.hpp"
#include "kmr_common/base/bytes.hpp"

namespace marivolte::ipc {

// ------------------------------------------------------------ nested types

// Privacy mode of a connection is off, and how.
using PrivacyModeState =
    std::variant<Unit<"OffSucceeded">, Unit<"OffByPeer">, Unit<"OffUnknown">>;

enum class SwitchSidesUuidOp : uint8_t { kCheck, kConsume };
extern const std::array<std::string_view, 2> kSwitchSidesUuidOpNames;

// 32 bytes naming one trusted device.
using TrustedDeviceId = std::array<uint8_t, 32>;
using TrustedDeviceManagementOp =
    std::variant<Unit<"List">, Unit<"Clear">, Newtype<"Remove", std::vector<TrustedDeviceId>>,
                 Newtype<"Renew", std::vector<TrustedDeviceId>>>;
using TrustedDeviceManagementOutcome = std::variant<Unit<"Done">, Newtype<"Devices", std::string>>;

// A success value or an error text: {"Ok":value} or {"Err":text}.
template <class T>
using IpcResult = std::variant<Newtype<"Ok", T>, Newtype<"Err", std::string>>;

// The whiteboard cursor. Written with a leading "t":"Cursor" member.
struct Cursor {
  FiniteFloat x;
  FiniteFloat y;
  uint32_t argb = 0;
  int32_t btns = 0;
  std::string text;
  friend bool operator==(const Cursor&, const Cursor&) = default;
  static constexpr auto fields() {
    return std::tuple{Field{"x", &Cursor::x}, Field{"y", &Cursor::y}, Field{"argb", &Cursor::argb},
                      Field{"btns", &Cursor::btns}, Field{"text", &Cursor::text}};
  }
};
using CustomEvent = std::variant<Newtype<"Cursor", Cursor>, Unit<"Clear">, Unit<"Exit">>;

// ------------------------------------------------------------------- records

namespace data {

struct Login {
  IPC_STRUCT_ALTERNATIVE(Login, "Login", kRecord);
  int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &Login::id},
                      Field{"is_file_transfer", &Login::is_file_transfer},
                      Field{"is_view_camera", &Login::is_view_camera},
                      Field{"is_terminal", &Login::is_terminal},
                      Field{"peer_id", &Login::peer_id},
                      Field{"name", &Login::name},
                      Field{"avatar", &Login::avatar},
                      Field{"authorized", &Login::authorized},
                      Field{"port_forward", &Login::port_forward},
                      Field{"keyboard", &Login::keyboard},
                      Field{"clipboard", &Login::clipboard},
                      Field{"audio", &Login::audio},
                      Field{"file", &Login::file},
                      Field{"file_transfer_enabled", &Login::file_transfer_enabled},
                      Field{"restart", &Login::restart},
                      Field{"recording", &Login::recording},
                      Field{"block_input", &Login::block_input},
                      Field{"privacy_mode", &Login::privacy_mode},
                      Field{"from_switch", &Login::from_switch}};
  }
};

struct ChatMessage {
  IPC_STRUCT_ALTERNATIVE(ChatMessage, "ChatMessage", kRecord);
  std::string text;
  static constexpr auto fields() { return std::tuple{Field{"text", &ChatMessage::text}}; }
};

struct SwitchPermission {
  IPC_STRUCT_ALTERNATIVE(SwitchPermission, "SwitchPermission", kRecord);
  std::string name;
  bool enabled = false;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &SwitchPermission::name}, Field{"enabled", &SwitchPermission::enabled}};
  }
};

struct ReadJobInitResult {
  IPC_STRUCT_ALTERNATIVE(ReadJobInitResult, "ReadJobInitResult", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  IpcResult<kmr_common::Bytes> result;  // Ok: an encoded FileDirectory
  static constexpr auto fields() {
    return std::tuple{Field{"id", &ReadJobInitResult::id}, Field{"file_num", &ReadJobInitResult::file_num},
                      Field{"include_hidden", &ReadJobInitResult::include_hidden},
                      Field{"conn_id", &ReadJobInitResult::conn_id}, Field{"result", &ReadJobInitResult::result}};
  }
};

struct FileBlockFromCM {
  IPC_STRUCT_ALTERNATIVE(FileBlockFromCM, "FileBlockFromCM", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  bool compressed = false;
  int32_t conn_id = 0;
  kmr_common::Bytes data;  // not in the JSON: carried by the frame that follows it
  static constexpr auto fields() {
    return std::tuple{Field{"id", &FileBlockFromCM::id}, Field{"file_num", &FileBlockFromCM::file_num},
                      Field{"compressed", &FileBlockFromCM::compressed},
                      Field{"conn_id", &FileBlockFromCM::conn_id}};
  }
};

struct FileReadDone {
  IPC_STRUCT_ALTERNATIVE(FileReadDone, "FileReadDone", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  int32_t conn_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &FileReadDone::id}, Field{"file_num", &FileReadDone::file_num},
                      Field{"conn_id", &FileReadDone::conn_id}};
  }
};

struct FileReadError {
  IPC_STRUCT_ALTERNATIVE(FileReadError, "FileReadError", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  int32_t conn_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &FileReadError::id}, Field{"file_num", &FileReadError::file_num},
                      Field{"err", &FileReadError::err}, Field{"conn_id", &FileReadError::conn_id}};
  }
};

struct FileDigestFromCM {
  IPC_STRUCT_ALTERNATIVE(FileDigestFromCM, "FileDigestFromCM", kRecord);
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t last_modified = 0;
  uint64_t file_size = 0;
  bool is_resume = false;
  int32_t conn_id = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"id", &FileDigestFromCM::id},
                      Field{"file_num", &FileDigestFromCM::file_num},
                      Field{"last_modified", &FileDigestFromCM::last_modified},
                      Field{"file_size", &FileDigestFromCM::file_size},
                      Field{"is_resume", &FileDigestFromCM::is_resume},
                      Field{"conn_id", &FileDigestFromCM::conn_id}};
  }
};

struct AllFilesResult {
  IPC_STRUCT_ALTERNATIVE(AllFilesResult, "AllFilesResult", kRecord);
  int32_t id = 0;
  int32_t conn_id = 0;
  std::string path;
  IpcResult<kmr_common::Bytes> result;  // Ok: an encoded FileDirectory
  static constexpr auto fields() {
    return std::tuple{Field{"id", &AllFilesResult::id}, Field{"conn_id", &AllFilesResult::conn_id},
                      Field{"path", &AllFilesResult::path}, Field{"result", &AllFilesResult::result}};
  }
};

// ------------------------------------------------------------ tuple variants

struct Config {
  IPC_STRUCT_ALTERNATIVE(Config, "Config", kTuple);
  std::string name;
  std::optional<std::string> value;  // null asks for the item
  static constexpr auto fields() { return std::tuple{Field{"name", &Config::name}, Field{"value", &Config::value}}; }
};

struct PrivacyModeState {
  IPC_STRUCT_ALTERNATIVE(PrivacyModeState, "PrivacyModeState", kTuple);
  int32_t conn_id = 0;
  ipc::PrivacyModeState state;
  std::string impl_key;
  static constexpr auto fields() {
    return std::tuple{Field{"conn_id", &PrivacyModeState::conn_id}, Field{"state", &PrivacyModeState::state},
                      Field{"impl_key", &PrivacyModeState::impl_key}};
  }
};

struct SwitchSidesUuid {
  IPC_STRUCT_ALTERNATIVE(SwitchSidesUuid, "SwitchSidesUuid", kTuple);
  std::string uuid;
  std::string text;
  SwitchSidesUuidOp op = SwitchSidesUuidOp::kCheck;
  std::optional<bool> valid;  // null in the request
  static constexpr auto fields() {
    return std::tuple{Field{"uuid", &SwitchSidesUuid::uuid}, Field{"text", &SwitchSidesUuid::text},
                      Field{"op", &SwitchSidesUuid::op}, Field{"valid", &SwitchSidesUuid::valid}};
  }
};

struct FileTransferLog {
  IPC_STRUCT_ALTERNATIVE(FileTransferLog, "FileTransferLog", kTuple);
  std::string kind;
  std::string json;
  static constexpr auto fields() {
    return std::tuple{Field{"kind", &FileTransferLog::kind}, Field{"json", &FileTransferLog::json}};
  }
};

// (local option key, command): the request's command is "get" or "clear", the
// answer carries the option's value.
struct WaylandScreencastRestoreToken {
  IPC_STRUCT_ALTERNATIVE(WaylandScreencastRestoreToken, "WaylandScreencastRestoreToken", kTuple);
  std::string key;
  std::string value;
  static constexpr auto fields() {
    return std::tuple{Field{"key", &WaylandScreencastRestoreToken::key},
                      Field{"value", &WaylandScreencastRestoreToken::value}};
  }
};

struct Whiteboard {
  IPC_STRUCT_ALTERNATIVE(Whiteboard, "Whiteboard", kTuple);
  std::string source;  // the key under which the whiteboard tracks the event's source
  CustomEvent event;
  static constexpr auto fields() {
    return std::tuple{Field{"source", &Whiteboard::source}, Field{"event", &Whiteboard::event}};
  }
};

// The payload of SocksWs: the proxy settings and the option "allow-websocket".
struct SocksWsPayload {
  IPC_STRUCT_ALTERNATIVE(SocksWsPayload, "SocksWs", kTuple);
  std::optional<Socks5Server> socks;
  std::string allow_websocket;
  static constexpr auto fields() {
    return std::tuple{Field{"socks", &SocksWsPayload::socks},
                      Field{"allow_websocket", &SocksWsPayload::allow_websocket}};
  }
};

// ---------------------------------------------------------------- the others

using SystemInfo = Newtype<"SystemInfo", std::optional<std::string>>;
using ClickTime = Newtype<"ClickTime", int64_t>;
using MouseMoveTime = Newtype<"MouseMoveTime", int64_t>;
using Authorize = Unit<"Authorize">;
using Close = Unit<"Close">;
using UserSid = Newtype<"UserSid", std::optional<uint32_t>>;
using OnlineStatus = Newtype<"OnlineStatus", std::optional<std::pair<int64_t, bool>>>;
using Options = Newtype<"Options", std::optional<std::map<std::string, std::string>>>;
using NatType = Newtype<"NatType", std::optional<int32_t>>;
using ConfirmedKey = Newtype<"ConfirmedKey", std::optional<std::pair<kmr_common::Bytes, kmr_common::Bytes>>>;
using RawMessage = Newtype<"RawMessage", kmr_common::Bytes>;
using Socks = Newtype<"Socks", std::optional<Socks5Server>>;
using FS = Newtype<"FS", ipc::FS>;
using Test = Unit<"Test">;
using SyncConfig = Newtype<"SyncConfig", std::optional<Box<SyncConfigPair>>>;
using ClipboardFileEnabled = Newtype<"ClipboardFileEnabled", bool>;
using TestRendezvousServer = Unit<"TestRendezvousServer">;
using Deployed = Unit<"Deployed">;
using Keyboard = Newtype<"Keyboard", DataKeyboard>;
using KeyboardResponse = Newtype<"KeyboardResponse", DataKeyboardResponse>;
using Mouse = Newtype<"Mouse", DataMouse>;
using Control = Newtype<"Control", DataControl>;
using Theme = Newtype<"Theme", std::string>;
using Language = Newtype<"Language", std::string>;
using Empty = Unit<"Empty">;
using Disconnected = Unit<"Disconnected">;
using DataPortableService = Newtype<"DataPortableService", ipc::DataPortableService>;
using SwitchSidesRequest = Newtype<"SwitchSidesRequest", std::string>;
using SwitchSidesBack = Unit<"SwitchSidesBack">;
using UrlLink = Newtype<"UrlLink", std::string>;
using VoiceCallIncoming = Unit<"VoiceCallIncoming">;
using StartVoiceCall = Unit<"StartVoiceCall">;
using VoiceCallResponse = Newtype<"VoiceCallResponse", bool>;
using CloseVoiceCall = Newtype<"CloseVoiceCall", std::string>;
using CmErr = Newtype<"CmErr", std::string>;
using CheckDadodur = Unit<"CheckDadodur">;
using VideoConnCount = Newtype<"VideoConnCount", std::optional<uint64_t>>;
using DaDodurConfig = Newtype<"DaDodurConfig", std::optional<std::string>>;
using TrustedDeviceManagement = Newtype<"TrustedDeviceManagement", TrustedDeviceManagementOp>;
using TrustedDeviceResponse = Newtype<"TrustedDeviceResponse", IpcResult<TrustedDeviceManagementOutcome>>;
using SecurityConfigError = Newtype<"SecurityConfigError", std::string>;
using InstallOption = Newtype<"InstallOption", std::optional<std::pair<std::string, std::string>>>;
using ControllingSessionCount = Newtype<"ControllingSessionCount", uint64_t>;
using SocksWs = Newtype<"SocksWs", std::optional<Box<SocksWsPayload>>>;
using HasNoActiveConns = Newtype<"HasNoActiveConns", std::optional<bool>>;
using ControlPermissionsRemoteModify = Newtype<"ControlPermissionsRemoteModify", std::optional<bool>>;

}  // namespace data

using Data = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime,
    data::MouseMoveTime, data::Authorize, data::Close, data::UserSid, data::OnlineStatus,
    data::Config, data::Options, data::NatType, data::ConfirmedKey, data::RawMessage,
    data::Socks, data::FS, data::Test, data::SyncConfig, data::ClipboardFileEnabled,
    data::PrivacyModeState, data::TestRendezvousServer, data::Deployed, data::Keyboard, data::KeyboardResponse,
    data::Mouse, data::Control, data::Theme, data::Language, data::Empty,
    data::Disconnected, data::DataPortableService, data::SwitchSidesRequest, data::SwitchSidesUuid,
    data::SwitchSidesBack, data::UrlLink, data::VoiceCallIncoming, data::StartVoiceCall, data::VoiceCallResponse,
    data::CloseVoiceCall, data::FileTransferLog, data::CmErr, data::ReadJobInitResult, data::FileBlockFromCM,
    data::FileReadDone, data::FileReadError, data::FileDigestFromCM, data::AllFilesResult, data::CheckDadodur,
    data::VideoConnCount, data::WaylandScreencastRestoreToken, data::DaDodurConfig, data::TrustedDeviceManagement,
    data::TrustedDeviceResponse, data::SecurityConfigError, data::InstallOption, data::ControllingSessionCount,
    data::SocksWs, data::HasNoActiveConns, data::Whiteboard, data::ControlPermissionsRemoteModify>;

static_assert(std::variant_size_v<Data> == 61);

// The name of the variant `d` holds (the names: VariantNames<Data>::kNames).
std::string_view data_variant_name(const Data& d);

// Writes one Data value as its compact JSON text. A payload that cannot be
// encoded (see sync_config.hpp) is written as null there; senders use
// try_serialize_ipc_data, which refuses it instead.
std::string serialize_ipc_data(const Data& d);
void serialize_ipc_data(const Data& d, std::string& out);
kmr_common::Result<std::string> try_serialize_ipc_data(const Data& d);
// The stored password, the secret key, the proxy password, or a password, PIN
// or temporary-password item travel in these; their written text is wiped
// once sent.
bool carries_secret(const Data& d);

// Reads the text of one frame as one Data value. The text must be valid UTF-8
// (refused with a syntax error otherwise) and hold nothing after the value.
Decoded<Data> deserialize_ipc_data(std::string_view text);

template <>
struct Codec<PrivacyModeState> {
  static void write(JsonWriter& w, const PrivacyModeState& v);
  static DecodeStatus read(ValueSource& s, PrivacyModeState& v);
};
template <>
struct Codec<SwitchSidesUuidOp> {
  static void write(JsonWriter& w, SwitchSidesUuidOp v);
  static DecodeStatus read(ValueSource& s, SwitchSidesUuidOp& v);
};
template <>
struct Codec<TrustedDeviceManagementOp> {
  static void write(JsonWriter& w, const TrustedDeviceManagementOp& v);
  static DecodeStatus read(ValueSource& s, TrustedDeviceManagementOp& v);
};
template <>
struct Codec<TrustedDeviceManagementOutcome> {
  static void write(JsonWriter& w, const TrustedDeviceManagementOutcome& v);
  static DecodeStatus read(ValueSource& s, TrustedDeviceManagementOutcome& v);
};
template <class T>
struct Codec<IpcResult<T>> {
  static void write(JsonWriter& w, const IpcResult<T>& v) { write_external(w, v); }
  static DecodeStatus read(ValueSource& s, IpcResult<T>& v) { return read_external(s, v, "Result"); }
};
template <>
struct Codec<Cursor> {
  static void write(JsonWriter& w, const Cursor& v);
  static DecodeStatus read(ValueSource& s, Cursor& v);
};
template <>
struct Codec<CustomEvent> {
  static void write(JsonWriter& w, const CustomEvent& v);
  static DecodeStatus read(ValueSource& s, CustomEvent& v);
};
template <>
struct Codec<Data> {
  static void write(JsonWriter& w, const Data& v);
  static DecodeStatus read(ValueSource& s, Data& v);
};

}  // namespace marivolte::ipc
