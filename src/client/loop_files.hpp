// The session loop's file part over the session's file jobs: the loop's file
// commands and the peer's file messages go to one FileJobs per connection
// attempt (made on the attempt's first file event, over its stream).
//
// Runs on the loop's task like FileJobs itself.
#pragma once

#include <memory>
#include <optional>

#include "client/file_jobs.hpp"
#include "client/io_loop.hpp"

namespace marivolte::client {

// The file command of a session command; none for other commands.
std::optional<FileCommand> file_command(const SessionCommand& cmd);
// The session command that carries a file command (for the session's channel).
SessionCommand session_command(FileCommand cmd);

class LoopFileJobs : public LoopFiles {
 public:
  LoopFileJobs(FileJobsUi& ui, FileJobsSession& session, FileJobs::Clock clock = {});
  boost::asio::awaitable<void> on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) override;
  boost::asio::awaitable<void> handle_command(SessionCommand cmd, kmr_common::Stream& peer) override;
  bool has_uploads() override;
  boost::asio::awaitable<kmr_common::Status> upload_step(kmr_common::Stream& peer) override;
  void update_jobs_status() override;
  // After the attempt's loop ended: saves its unfinished jobs.
  bool sync_jobs_status_to_local();

 private:
  FileJobs& jobs(kmr_common::Stream& peer);
  FileJobsUi& ui_;
  FileJobsSession& session_;
  FileJobs::Clock clock_;
  kmr_common::Stream* stream_ = nullptr;
  std::unique_ptr<FileJobs> jobs_;
};

}  // namespace marivolte::client
