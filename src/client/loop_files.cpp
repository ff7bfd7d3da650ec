#include "client/loop_files.hpp"

#include "kmr_common/transport/stream.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#endif

namespace marivolte::client {
namespace {

using S = SessionCommand;

template <class To, class From>
To transfer_of(const From& c) {
  To t;
  t.id = c.id;
  t.file_type = c.file_type == 1 ? FileType::Printer : FileType::Generic;
  t.path = c.path;
  t.to = c.to;
  t.file_num = c.file_num;
  t.include_hidden = c.include_hidden;
  t.is_remote = c.is_remote;
  return t;
}

}  // namespace

std::optional<FileCommand> file_command(const SessionCommand& cmd) {
  const auto& v = cmd.value;
  if (auto* c = std::get_if<S::SendFiles>(&v)) return FileCommand(transfer_of<SendFiles>(*c));
  if (auto* c = std::get_if<S::AddJob>(&v)) return FileCommand(transfer_of<AddJob>(*c));
  if (auto* c = std::get_if<S::ResumeJob>(&v)) return FileCommand(ResumeJob{c->id, c->is_remote});
  if (auto* c = std::get_if<S::SetConfirmOverrideFile>(&v)) {
    return FileCommand(SetConfirmOverrideFile{c->id, c->file_num, c->need_override, c->remember, c->is_upload});
  }
  if (auto* c = std::get_if<S::CancelJob>(&v)) return FileCommand(CancelJob{c->id});
  if (auto* c = std::get_if<S::RemoveDirAll>(&v)) {
    return FileCommand(RemoveDirAll{c->id, c->path, c->is_remote, c->include_hidden});
  }
  if (auto* c = std::get_if<S::SetNoConfirm>(&v)) return FileCommand(SetNoConfirm{c->id});
  if (auto* c = std::get_if<S::ConfirmDeleteFiles>(&v)) return FileCommand(ConfirmDeleteFiles{c->id, c->file_num});
  if (auto* c = std::get_if<S::RemoveDir>(&v)) return FileCommand(RemoveDir{c->id, c->path});
  if (auto* c = std::get_if<S::RemoveFile>(&v)) return FileCommand(RemoveFile{c->path, c->id, c->file_num, c->is_remote});
  if (auto* c = std::get_if<S::CreateDir>(&v)) return FileCommand(CreateDir{c->path, c->id, c->is_remote});
  if (auto* c = std::get_if<S::RenameFile>(&v)) return FileCommand(RenameFile{c->id, c->path, c->new_name, c->is_remote});
  return std::nullopt;
}

SessionCommand session_command(FileCommand cmd) {
  return std::visit(
      [](auto&& c) -> SessionCommand {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, SendFiles> || std::is_same_v<T, AddJob>) {
          using Out = std::conditional_t<std::is_same_v<T, SendFiles>, S::SendFiles, S::AddJob>;
          Out o;
          o.id = c.id;
          o.file_type = c.file_type == FileType::Printer ? 1 : 0;
          o.path = c.path;
          o.to = c.to;
          o.file_num = c.file_num;
          o.include_hidden = c.include_hidden;
          o.is_remote = c.is_remote;
          return o;
        } else if constexpr (std::is_same_v<T, ResumeJob>) {
          return S::ResumeJob{c.id, c.is_remote};
        } else if constexpr (std::is_same_v<T, SetConfirmOverrideFile>) {
          return S::SetConfirmOverrideFile{c.id, c.file_num, c.need_override, c.remember, c.is_upload};
        } else if constexpr (std::is_same_v<T, CancelJob>) {
          return S::CancelJob{c.id};
        } else if constexpr (std::is_same_v<T, RemoveDirAll>) {
          return S::RemoveDirAll{c.id, c.path, c.is_remote, c.include_hidden};
        } else if constexpr (std::is_same_v<T, SetNoConfirm>) {
          return S::SetNoConfirm{c.id};
        } else if constexpr (std::is_same_v<T, ConfirmDeleteFiles>) {
          return S::ConfirmDeleteFiles{c.id, c.file_num};
        } else if constexpr (std::is_same_v<T, RemoveDir>) {
          return S::RemoveDir{c.id, c.path};
        } else if constexpr (std::is_same_v<T, RemoveFile>) {
          return S::RemoveFile{c.path, c.id, c.file_num, c.is_remote};
        } else if constexpr (std::is_same_v<T, CreateDir>) {
          return S::CreateDir{c.path, c.id, c.is_remote};
        } else {
          return S::RenameFile{c.id, c.path, c.new_name, c.is_remote};
        }
      },
      std::move(cmd));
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
