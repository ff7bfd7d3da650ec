/*
 * Picks the answer to a HealthCheck or OnlineRequest from a scripted queue, or a default once that
 * queue is empty. The setters replace what is left of a script, and one mutex guards both queues.
 */
#include "tests/fakes/rendezvous_server/session_answers.hpp"

namespace veltrano::fakes {

void SessionAnswers::script_health_check(std::vector<Answer> answers) {
  std::lock_guard g(mu_);
  health_.assign(answers.begin(), answers.end());
}

void SessionAnswers::script_online(std::vector<Answer> answers) {
  std::lock_guard g(mu_);
  online_.assign(answers.begin(), answers.end());
}

SessionAnswers::Answer SessionAnswers::online_response(kmr_common::Bytes states) {
  kmr::RendezvousMessage m;
  m.mut_online_response().states = std::move(states);
  return m;
}

std::optional<SessionAnswers::Answer> SessionAnswers::answer(const kmr::RendezvousMessage& m, bool on_nat_port) {
  std::deque<Answer>* queue = nullptr;
  Answer fallback;
  if (m.has_hc() && !on_nat_port) {
    queue = &health_;
    kmr::RendezvousMessage r;
    r.mut_register_pk_response().keep_alive = 30;
    fallback = r;
  } else if (m.has_online_request() && on_nat_port) {
    queue = &online_;
    const size_t n = m.online_request().peers.size();
    // One bit per asked peer, rounded up to whole bytes: 9 peers give (9 + 7) / 8 = 2 bytes.
    fallback = online_response(kmr_common::Bytes(std::vector<uint8_t>((n + 7) / 8, 0)));
  } else {
    // The outer optional is empty for a request not handled here; a scripted silence is a present
    // outer value holding an empty Answer.
    return std::nullopt;
  }
  std::lock_guard g(mu_);
  if (queue->empty()) return fallback;
  Answer a = std::move(queue->front());
  queue->pop_front();
  return a;
}

}  // namespace veltrano::fakes
