// The fake rendezvous server's answers to a controlling session's companion
// requests, kept apart from its registration and brokering:
//   HealthCheck (main port)  -> the scripted answer, by default a
//                               RegisterPkResponse OK with keep_alive 30;
//   OnlineRequest (port P-1) -> the scripted answer, by default an
//                               OnlineResponse with every asked id offline.
// An OnlineRequest on the main port is not answered, as the real server's
// main port does not serve it.
//
// answer() runs on the fake's io thread, the script setters on any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/rendezvous.hpp"

namespace veltrano::fakes {

class SessionAnswers {
 public:
  // Nothing: silence.
  using Answer = std::optional<kmr::RendezvousMessage>;

  void script_health_check(std::vector<Answer> answers);
  void script_online(std::vector<Answer> answers);
  static Answer online_response(kmr_common::Bytes states);

  // Nothing when `m` is none of these requests.
  std::optional<Answer> answer(const kmr::RendezvousMessage& m, bool on_nat_port);

 private:
  std::mutex mu_;
  std::deque<Answer> health_, online_;
};

}  // namespace veltrano::fakes
