#include "client/loop_files.hpp"

#include "kmr_common/transport/stream.hpp"

namespace marivolte::client {
namespace {

template <class T, class V>
struct is_alternative;
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};

}  // namespace

std::optional<FileCommand> file_command(const SessionCommand& cmd) {
  return std::visit(
      [](const auto& c) -> std::optional<FileCommand> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (is_alternative<T, FileCommand>::value) {
          return FileCommand(std::in_place_type<T>, c);
        } else {
          return std::nullopt;
        }
      },
      cmd.value);
}

SessionCommand session_command(FileCommand cmd) {
  return std::visit([](auto&& c) -> SessionCommand { return std::move(c); }, std::move(cmd));
}

LoopFileJobs::LoopFileJobs(FileJobsUi& ui, FileJobsSession& session, FileJobs::Clock clock)
    : ui_(ui), session_(session), clock_(std::move(clock)) {}

FileJobs& LoopFileJobs::jobs(kmr_common::Stream& peer) {
  // A new connection attempt: the jobs of the last one stay saved, not running.
  if (!jobs_ || stream_ != &peer) {
    if (jobs_) (void)jobs_->sync_jobs_status_to_local();
    stream_ = &peer;
    jobs_ = clock_ ? std::make_unique<FileJobs>(peer, ui_, session_, clock_)
                   : std::make_unique<FileJobs>(peer, ui_, session_);
  }
  return *jobs_;
}

boost::asio::awaitable<void> LoopFileJobs::on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) {
  if (msg.has_file_response()) {
    co_await jobs(peer).handle_file_response(msg.file_response());
  } else if (msg.has_file_action()) {
    co_await jobs(peer).handle_file_action(msg.file_action());
  }
}

boost::asio::awaitable<void> LoopFileJobs::handle_command(SessionCommand cmd, kmr_common::Stream& peer) {
  auto c = file_command(cmd);
  if (!c) co_return;
  co_await jobs(peer).handle_command(std::move(*c));
}

bool LoopFileJobs::has_uploads() { return jobs_ && jobs_->uploading(); }

boost::asio::awaitable<kmr_common::Status> LoopFileJobs::upload_step(kmr_common::Stream& peer) {
  auto op = jobs(peer).upload_step();
  co_return co_await std::move(op);
}

void LoopFileJobs::update_jobs_status() {
  if (jobs_) jobs_->update_jobs_status();
}

bool LoopFileJobs::sync_jobs_status_to_local() { return jobs_ && jobs_->sync_jobs_status_to_local(); }

}  // namespace marivolte::client
