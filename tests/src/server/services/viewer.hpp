// A subscribed connection as the services see it: a ConnInner over real
// queues, and what arrived on them.
#pragma once

#include <boost/asio/io_context.hpp>

#include <vector>

#include "server/connection/conn_inner.hpp"

namespace marivolte::server::services::testing {

struct Viewer {
  Viewer(boost::asio::io_context& io, int32_t id,
         const kmr_common::config::Clock& clock = kmr_common::config::process_clock(),
         int64_t max_queued_bytes = connection::kMaxQueuedBytes)
      : main(connection::make_message_channel(io.get_executor())),
        video(connection::make_message_channel(io.get_executor())),
        conn(id, main, video, clock, max_queued_bytes) {}

  static std::vector<connection::QueuedMessage> drain(connection::MessageChannel& ch) {
    std::vector<connection::QueuedMessage> out;
    while (ch.ready()) {
      ch.try_receive([&](boost::system::error_code, connection::QueuedMessage q) { out.push_back(std::move(q)); });
    }
    return out;
  }
  std::vector<connection::QueuedMessage> main_msgs() { return drain(*main); }
  std::vector<connection::QueuedMessage> video_msgs() { return drain(*video); }

  std::shared_ptr<connection::MessageChannel> main;
  std::shared_ptr<connection::MessageChannel> video;
  connection::ConnInner conn;
};

inline kmr::Message text_message(std::string text) {
  kmr::Misc m;
  kmr::ChatMessage chat;
  chat.text = std::move(text);
  m.set_chat_message(std::move(chat));
  kmr::Message msg;
  msg.set_misc(std::move(m));
  return msg;
}

inline std::vector<std::string> texts(const std::vector<connection::QueuedMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& [t, m] : msgs) out.push_back(m->has_misc() && m->misc().has_chat_message() ? m->misc().chat_message().text : "?");
  return out;
}

}  // namespace marivolte::server::services::testing
