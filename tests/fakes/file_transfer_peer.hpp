// The controlled side of file transfer, for the session's file-job tests and
// benches: a peer on its own end of a keyed loopback stream that serves
// listings, downloads and removals and receives uploads through the real
// file layer (TransferJob, listings, the writer's digest answer).
//
// Everything runs on the test's io_context. Inbox reads frames on its own
// coroutine so that an actor never stops reading while it writes; only the
// actor writes to its stream.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/listing.hpp"
#include "base/fs/rules.hpp"
#include "base/fs/transfer_job.hpp"
#include "client/file_jobs.hpp"  // its local operations
#include "kmr_common/transport/stream.hpp"
#include "protocol/file_transfer_rules.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace bfs = ::base::fs;

// Frames of one stream, parsed, waiting for their actor.
class Inbox {
 public:
  explicit Inbox(asio::any_io_executor ex) : wake_(ex) {}
  asio::awaitable<void> pump(kmr_common::Stream& s) {
    for (;;) {
      auto op = s.next();
      auto frame = co_await std::move(op);
      if (!frame.ok() || !*frame) break;
      auto m = kmr::Message::parse_from_bytes(**frame);
      if (m.ok()) queue_.push_back(std::move(m).value());
      wake_.cancel();
    }
    ended_ = true;
    wake_.cancel();
  }
  std::optional<kmr::Message> try_next() {
    if (queue_.empty()) return std::nullopt;
    kmr::Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  bool ended() const { return ended_ && queue_.empty(); }
  asio::awaitable<void> wait() {
    if (!queue_.empty() || ended_) co_return;
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  asio::steady_timer wake_;
  std::deque<kmr::Message> queue_;
  bool ended_ = false;
};

// Lets the other coroutines of the context run (steps that do not wait on I/O).
inline asio::awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

class FilePeer {
 public:
  FilePeer(kmr_common::Stream& s, Inbox& in) : s_(s), in_(in) {}

  // Changes a listing before it goes out (the attacker's hook).
  std::function<void(kmr::FileDirectory&)> tamper_listing;
  std::vector<kmr::FileTransferSendConfirmRequest> confirms;  // received from the session
  std::vector<kmr::FileAction> actions;                        // every action received
  bool failed_send = false;

  asio::awaitable<void> run() {
    for (;;) {
      if (auto m = in_.try_next()) {
        if (m->has_file_action()) co_await on_action(m->file_action());
        if (m->has_file_response()) co_await on_response(m->file_response());
        continue;
      }
      if (!reads_.empty()) {
        auto op = bfs::advance_read_jobs(reads_, s_, pool_);
        if (!(co_await std::move(op)).ok()) co_return;  // the session went away
        co_await yield();
        continue;
      }
      if (in_.ended()) co_return;
      co_await in_.wait();
    }
  }

 private:
  asio::awaitable<void> send(kmr::Message m) {
    auto op = s_.send(m);
    if (!(co_await std::move(op)).ok()) failed_send = true;
  }
  asio::awaitable<void> reply(kmr::FileResponse r) {
    kmr::Message m;
    m.set_file_response(std::move(r));
    co_await send(std::move(m));
  }
  // No ?: inside co_await: GCC 12 destroys such temporaries twice.
  asio::awaitable<void> done_or_error(int32_t id, int32_t n, kmr_common::Status s) {
    kmr::Message m;
    if (s.ok()) {
      m = bfs::new_done_message(id, n);
    } else {
      m.set_file_response(marivolte::protocol::file_error(id, s.error(), n));
    }
    co_await send(std::move(m));
  }
  asio::awaitable<void> listing(int32_t id, std::string path, std::vector<kmr::FileEntry> entries) {
    kmr::FileResponse r;
    auto& d = r.mut_dir();
    d.id = id;
    d.path = std::move(path);
    d.entries = std::move(entries);
    if (tamper_listing) tamper_listing(d);
    co_await reply(std::move(r));
  }

  asio::awaitable<void> on_action(const kmr::FileAction& a) {
    actions.push_back(a);
    using AC = kmr::FileAction::UnionCase;
    switch (a.union_case()) {
      case AC::kSend: {
        const auto& s = a.send();
        auto job = bfs::TransferJob::new_read(s.id, bfs::FileType::Generic, "", bfs::FilePath{s.path}, s.file_num,
                                              s.include_hidden, false, true);
        if (!job.ok()) {
          co_await send(bfs::new_error_message(s.id, job.error(), 0));
          break;
        }
        job->is_remote = true;
        co_await listing(s.id, s.path, job->files);
        reads_.push_back(std::move(job).value());
        break;
      }
      case AC::kReceive: {
        const auto& r = a.receive();
        bfs::TransferJob w = bfs::TransferJob::new_write(r.id, bfs::FileType::Generic, "", bfs::FilePath{r.path},
                                                         r.file_num, false, false, true);
        w.files = r.files;
        writes_.push_back(std::move(w));
        break;
      }
      case AC::kSendConfirm: {
        const auto& c = a.send_confirm();
        confirms.push_back(c);
        for (auto* list : {&reads_, &writes_}) {
          for (auto& j : *list) {
            if (j.id != c.id) continue;
            auto op = j.apply_confirmation(pool_, c);
            (void)co_await std::move(op);
          }
        }
        break;
      }
      case AC::kAllFiles: {
        auto files = bfs::get_recursive_files(a.all_files().path, a.all_files().include_hidden);
        if (files.ok()) {
          co_await listing(a.all_files().id, a.all_files().path, std::move(files).value());
        } else {
          co_await reply(marivolte::protocol::listing_error(a.all_files().id, files.error()));
        }
        break;
      }
      case AC::kRemoveFile: {
        kmr_common::Status s = marivolte::client::fs::remove_file(a.remove_file().path);
        co_await done_or_error(a.remove_file().id, a.remove_file().file_num, std::move(s));
        break;
      }
      case AC::kCreate: {
        kmr_common::Status s = marivolte::client::fs::create_dir(a.create().path);
        co_await done_or_error(a.create().id, 0, std::move(s));
        break;
      }
      case AC::kRename: {
        kmr_common::Status s = marivolte::client::fs::rename_file(a.rename().path, a.rename().new_name);
        co_await done_or_error(a.rename().id, 0, std::move(s));
        break;
      }
      case AC::kRemoveDir: {
        kmr_common::Status s = marivolte::protocol::remove_dir_recursive(a.remove_dir().path);
        co_await done_or_error(a.remove_dir().id, 0, std::move(s));
        break;
      }
      case AC::kCancel:
        (void)bfs::remove_job(a.cancel().id, reads_);
        (void)bfs::remove_job(a.cancel().id, writes_);
        break;
      default:
        break;
    }
  }

  asio::awaitable<void> on_response(const kmr::FileResponse& r) {
    if (r.has_digest()) {
      // The session announces a file it uploads: the writer's answer.
      const auto& d = r.digest();
      bfs::TransferJob* w = find(d.id);
      if (w == nullptr || d.file_num < 0 || static_cast<size_t>(d.file_num) >= w->files.size()) co_return;
      w->remote_digest = bfs::FileDigest{d.file_size, d.last_modified};
      auto target = bfs::safe_join(w->data_source.file_path()->path, w->files[static_cast<size_t>(d.file_num)].name);
      // As a writer answers: go on from the start when nothing is there,
      // else its own digest so that the reading side decides.
      kmr::Message answer;
      struct stat st {};
      if (target.ok() && ::stat(target->c_str(), &st) == 0) {
        kmr::FileResponse fr;
        kmr::FileTransferDigest& mine = fr.mut_digest();
        mine.id = d.id;
        mine.file_num = d.file_num;
        mine.last_modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
        mine.file_size = static_cast<uint64_t>(st.st_size);
        mine.is_upload = true;
        mine.is_identical = mine.file_size == d.file_size && mine.last_modified == d.last_modified;
        answer.set_file_response(std::move(fr));
      } else {
        kmr::FileAction a;
        kmr::FileTransferSendConfirmRequest& c = a.mut_send_confirm();
        c.id = d.id;
        c.file_num = d.file_num;
        c.set_offset_blk(0);
        answer.set_file_action(std::move(a));
      }
      co_await send(std::move(answer));
    } else if (r.has_block()) {
      bfs::TransferJob* w = find(r.block().id);
      if (w == nullptr) co_return;
      auto op = w->write_block(pool_, r.block());
      if (!(co_await std::move(op)).ok()) co_await send(bfs::new_error_message(w->id, "write failed", w->file_num));
    } else if (r.has_done()) {
      auto w = bfs::remove_job(r.done().id, writes_);
      if (!w) co_return;
      w->finish_download();
      w->data_stream.reset();
      co_await send(bfs::new_done_message(r.done().id, r.done().file_num));
    } else if (r.has_error()) {
      (void)bfs::remove_job(r.error().id, writes_);
    }
  }

  bfs::TransferJob* find(int32_t id) {
    for (auto& j : writes_) {
      if (j.id == id) return &j;
    }
    return nullptr;
  }

  kmr_common::Stream& s_;
  Inbox& in_;
  bfs::BlockingPool pool_{2};
  std::vector<bfs::TransferJob> reads_;
  std::vector<bfs::TransferJob> writes_;
};

}  // namespace fakes
