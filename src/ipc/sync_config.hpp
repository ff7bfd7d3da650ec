// The settings records that the configuration sync (SyncConfig) and the proxy
// messages (Socks, SocksWs) carry: the configuration store's own Config,
// Config2 and Socks5Server, written and read in the store's JSON form.
//
// The IPC reader takes the value from the frame within its nesting budget and
// hands it to the store's reader; the store's refusals come back as decode
// errors of the matching kind. A trusted-device value that the receiver could
// not read (a float that is not finite, nesting past kMaxTomlValueDepth) makes
// the message unsendable: try_serialize_ipc_data reports it.
#pragma once

#include "ipc/codec.hpp"
#include "kmr_common/config/sync_json.hpp"

namespace marivolte::ipc {

using Socks5Server = kmr_common::config::Socks5Server;
// (main record, second record)
using SyncConfigPair = kmr_common::config::SyncPair;

// Nesting levels a `trusted_devices_v2` value may use: with the message object,
// the pair array and the Config2 object around it, the deepest still fits the
// reader's budget.
inline constexpr int kMaxTomlValueDepth = kMaxNesting - 1 - 3;

template <>
struct Codec<Socks5Server> {
  static void write(JsonWriter& w, const Socks5Server& v);
  static DecodeStatus read(ValueSource& s, Socks5Server& v);
};
template <>
struct Codec<SyncConfigPair> {
  static void write(JsonWriter& w, const SyncConfigPair& v);
  static DecodeStatus read(ValueSource& s, SyncConfigPair& v);
};

}  // namespace marivolte::ipc
