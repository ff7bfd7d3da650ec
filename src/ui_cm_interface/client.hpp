// The connection manager's view of one controlled-side connection (`Client`),
// its compact JSON form for the UI, and the table of all of them
// (`ConnectionManagerState`).
//
// Threading: the table is locked (read lock for look-ups, snapshots and
// sends, write lock for changes); bridge threads and the IPC thread use it
// concurrently. No lock is held across a wait. A client's `tx` is the
// multi-producer queue of its connection's task: queuing never blocks.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ipc/data.hpp"

namespace marivolte::ui_cm_interface {

// Everything bound for one connection's IPC stream. Unbounded: producers
// (bridge actions, file answers) never wait; the connection's task drains it.
using DataQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ipc::Data)>;
using DataSender = std::shared_ptr<DataQueue>;
DataSender make_data_queue(const boost::asio::any_io_executor& ex);
// False when the queue is closed (its task has ended).
bool queue_data(DataQueue& q, ipc::Data d);

struct Client {
  int32_t id = 0;
  bool authorized = false;
  bool disconnected = false;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string port_forward;
  std::string name;
  std::string avatar;
  std::string peer_id;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool in_voice_call = false;
  bool incoming_voice_call = false;
  DataSender tx;  // shared with the connection's task; never serialized
};

// The 21 members in their fixed order, no white space; `tx` is left out.
// Texts that are not UTF-8 are written in their lossy form.
std::string client_json(const Client& c);
// A JSON array of client_json objects; "[]" for none.
std::string clients_json(const std::vector<Client>& clients);

class ConnectionManagerState {
 public:
  using Map = std::map<int32_t, Client>;
  // f(const Map&) under the read lock / f(Map&) under the write lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const Map&>(clients_));
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mu_);
    return f(clients_);
  }

 private:
  mutable std::shared_mutex mu_;
  Map clients_;
};

}  // namespace marivolte::ui_cm_interface
