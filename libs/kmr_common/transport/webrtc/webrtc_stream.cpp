#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/webrtc/async_state.hpp"
#include "kmr_common/transport/webrtc/fragments.hpp"
#include "kmr_common/transport/webrtc/gst_peer.hpp"
#include "kmr_common/transport/webrtc/runtime.hpp"
#include "kmr_common/transport/webrtc/signalling.hpp"
#include "kmr_common/transport/webrtc/webrtc_session.hpp"

namespace kmr_common::webrtc {

namespace asio = boost::asio;

namespace {

const log::Logger logger{"kmr_common::webrtc"};

// Messages wait here between webrtcbin and next(). webrtcbin cannot be pushed
// back on, so a peer that outruns the reader by this much is cut off: 1024
// full fragments (60 MiB) is more than any single frame after login needs.
constexpr size_t kIncomingQueueBytes = size_t{64} << 20;
constexpr size_t kEndpointUdpBudget = 1024;
// How long a close waits for the channel reset to reach the peer.
constexpr uint64_t kCloseGraceMs = 1000;

}  // namespace

asio::awaitable<std::optional<std::string>> CandidateReceiver::next() {
  auto r = co_await s_->q.wait([](auto& v) { return !v.first.empty() || v.second; },
                               [](auto& v) -> std::optional<std::string> {
                                 if (v.first.empty()) return std::nullopt;
                                 auto t = std::move(v.first.front());
                                 v.first.pop_front();
                                 return t;
                               });
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

namespace {

using Session = WebRtcStream::Session;

std::mutex& cache_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::shared_ptr<Session>>& peer_cache() {
  static auto* m = new std::map<std::string, std::shared_ptr<Session>>();  // lives until exit
  return *m;
}

bool is_reusable(Session& s, bool relay_only) {
  if (s.relay_only != relay_only || s.use_record.closing.load() || s.disconnected.load()) return false;
  return s.ready.read([](const WebRtcReadyState& r) { return r.kind != WebRtcReadyState::Kind::Closed; });
}

void remove_cached_sessions(const Session* s) {
  std::lock_guard lk(cache_mu());
  auto& m = peer_cache();
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.get() == s) {
      KMR_LOG_DEBUG(logger, "WebRTC session removed key: {}", it->first);
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

void end_incoming(Session& s) {
  s.incoming.update([](Incoming& in) { in.ended = true; });
}

// Messages of the carrying channel go to next(); its close ends the stream.
void attach_channel(const std::shared_ptr<Session>& s, const std::shared_ptr<DataChannel>& ch, bool local) {
  std::weak_ptr<Session> w = s;
  ch->set_on_message([w](Bytes b) {
    auto s2 = w.lock();
    if (!s2) return;
    s2->incoming.update([&](Incoming& in) {
      if (in.ended || in.overflow) return;
      if (in.bytes + b.size() > kIncomingQueueBytes) {
        in.overflow = true;
        return;
      }
      in.bytes += b.size();
      in.messages.push_back(std::move(b));
    });
  });
  ch->set_on_close([w] {
    if (auto s2 = w.lock()) end_incoming(*s2);
  });
  ch->set_on_buffered_low(kSendBufferHigh / 2, [w] {
    if (auto s2 = w.lock()) s2->drained.update([](uint64_t& n) { ++n; });
  });
  ch->set_on_open([w, local] {
    auto s2 = w.lock();
    if (!s2) return;
    if (local) KMR_LOG_DEBUG(logger, "Local data channel bootstrap open.");
    s2->ready.update([](WebRtcReadyState& r) {
      if (r.kind == WebRtcReadyState::Kind::Pending) r.kind = WebRtcReadyState::Kind::Open;
    });
  });
}

void close_rejected_channel(const std::shared_ptr<DataChannel>& ch) {
  // The handler keeps the channel alive until it opens, then lets go.
  ch->set_on_open([ch] {
    ch->close();
    ch->set_on_open(nullptr);
  });
}

void on_data_channel(const std::weak_ptr<Session>& w, std::shared_ptr<DataChannel> ch) {
  auto s = w.lock();
  if (!s) return;
  const std::string label = ch->label();
  if (!ch->ordered_and_reliable()) {
    KMR_LOG_WARN(logger, "Rejecting WebRTC data channel {}: not ordered and fully reliable", label);
    close_rejected_channel(ch);
    return;
  }
  if (s->remote_channel_taken.exchange(true)) {
    KMR_LOG_WARN(logger, "Ignoring extra WebRTC data channel {}", label);
    close_rejected_channel(ch);
    return;
  }
  KMR_LOG_DEBUG(logger, "Remote data channel {} ready", label);
  {
    std::lock_guard lk(s->dc_mu);
    s->dc = ch;
  }
  attach_channel(s, ch, false);
}

void on_state_change(const std::weak_ptr<Session>& w, PeerState st) {
  auto s = w.lock();
  if (!s) return;
  KMR_LOG_DEBUG(logger, "WebRTC session peer connection state: {}", peer_state_text(st));
  if (st == PeerState::Disconnected) s->disconnected.store(true, std::memory_order_release);
  if (st == PeerState::Connected) s->disconnected.store(false, std::memory_order_release);
  if (st != PeerState::Failed && st != PeerState::Closed) return;
  const std::string reason(peer_state_text(st));
  s->ready.update([&](WebRtcReadyState& r) { r = {WebRtcReadyState::Kind::Closed, reason}; });
  KMR_LOG_DEBUG(logger, "WebRTC session closing due to {}", reason);
  if (auto ch = s->channel()) ch->close();
  end_incoming(*s);
  KMR_LOG_DEBUG(logger, "WebRTC session stream closed");
  s->pc->clear_candidate_handler();
  s->candidates->end();
  remove_cached_sessions(s.get());
}

// Runs on the runtime; `failed` starts the debug line of a failed close.
asio::awaitable<void> close_peer_connection(std::shared_ptr<Session> s, const char* failed) {
  // Resetting the channel first tells the peer at once; stopping the
  // pipeline alone sends nothing and the peer would wait for ICE to fail.
  if (auto ch = s->channel(); ch && ch->is_open()) {
    ch->close();
    auto ended = s->incoming.wait([](Incoming& in) { return in.ended; }, [](Incoming&) { return true; });
    auto grace = timeout(steady_timers(), kCloseGraceMs, std::move(ended));
    (void)co_await std::move(grace);
  }
  // Stopping the pipeline blocks until webrtcbin's threads are gone: on the
  // closer thread, so that the two webrtc-io threads keep serving every
  // other session meanwhile. The task is a named object, not a temporary of
  // the co_await expression (GCC 12 mishandles those).
  Status st;
  if (auto closer = webrtc_close_executor()) {
    auto stop = [pc = s->pc]() -> asio::awaitable<Status> { co_return pc->close(); };
    st = co_await asio::co_spawn(*closer, stop, asio::use_awaitable);
  } else {
    st = s->pc->close();
  }
  if (!st) KMR_LOG_DEBUG(logger, "{}{}", failed, st.error());
  // webrtcbin reports nothing once stopped: wake every waiter here.
  s->ready.update([](WebRtcReadyState& r) {
    if (r.kind != WebRtcReadyState::Kind::Closed) r = {WebRtcReadyState::Kind::Closed, "closed"};
  });
  end_incoming(*s);
  s->candidates->end();
  remove_cached_sessions(s.get());
}

// Started when the last untaken handoff of a session is dropped. The cache
// lock orders the decision against a set-up handing the session out again.
asio::awaitable<void> close_abandoned_peer(std::shared_ptr<Session> s) {
  {
    std::lock_guard lk(cache_mu());
    if (s->use_record.uses.load() != 0 || s->use_record.adopted.load(std::memory_order_acquire)) co_return;
    s->use_record.closing.store(true);
  }
  auto close = close_peer_connection(s, "WebRTC close of an abandoned peer failed: ");
  co_await std::move(close);
}

}  // namespace

// Closes on the runtime; `held` (a send permit) is released after the close.
void close_peer_connection_in_background(std::shared_ptr<Session> s, std::function<void()> held) {
  auto ex = webrtc_io_executor();
  if (!ex) {
    if (held) held();
    return;
  }
  asio::co_spawn(*ex, [s = std::move(s), held = std::move(held)]() -> asio::awaitable<void> {
    auto close = close_peer_connection(s, "WebRTC close failed: ");
    co_await std::move(close);
    if (held) held();
  }, asio::detached);
}

std::function<void()> permit_returner(const std::shared_ptr<Session>& s) {
  return [s] { s->send_gate.update([](int& n) { ++n; }); };
}

asio::awaitable<Result<bool>> take_permit(Session& s) {
  co_return co_await s.send_gate.wait([](int& n) { return n > 0; }, [](int& n) {
    --n;
    return true;
  });
}

struct WebRtcStream::Handoff {
  explicit Handoff(WebRtcStream s) : stream(std::move(s)) {}
  Handoff(Handoff&& o) noexcept : stream(std::exchange(o.stream, std::nullopt)) {}
  Handoff& operator=(Handoff&& o) noexcept {
    if (this != &o) {
      drop();
      stream = std::exchange(o.stream, std::nullopt);
    }
    return *this;
  }
  ~Handoff() { drop(); }

  // Untaken: the last such handoff of a session nobody adopted closes it.
  void drop() {
    if (!stream) return;
    auto s = std::exchange(stream, std::nullopt)->s_;
    auto& use = s->use_record;
    if (use.uses.fetch_sub(1) == 1 && !use.adopted.load(std::memory_order_acquire)) {
      webrtc_io_runtime_spawn(close_abandoned_peer(std::move(s)));
    }
  }

  std::optional<WebRtcStream> stream;
};

WebRtcStream::Handoff WebRtcStream::from_handle(WebRtcStream handle) {
  handle.s_->use_record.uses.fetch_add(1);
  return Handoff(std::move(handle));
}

std::optional<WebRtcStream> WebRtcStream::take_from_handoff(Handoff& handoff) {
  if (!handoff.stream) return std::nullopt;
  auto s = std::exchange(handoff.stream, std::nullopt);
  auto& use = s->s_->use_record;
  // Adopted before the count drops, so a concurrent drop of another handoff
  // that reaches 0 never sees the session as abandoned.
  use.adopted.store(true);
  use.uses.fetch_sub(1);
  return s;
}

WebRtcSettings WebRtcSettings::from_config() {
  WebRtcSettings s;
  s.ice_servers = parse_ice_servers(config::Config::get_option("ice-servers"));
  s.congestion_control =
      config::option2bool("allow-webrtc-congestion-control", config::Config::get_option("allow-webrtc-congestion-control"));
  return s;
}

asio::awaitable<Result<WebRtcStream>> WebRtcStream::make(std::string remote_endpoint, uint64_t timeout_ms,
                                                         bool relay_only) {
  auto setup = make(std::move(remote_endpoint), timeout_ms, relay_only, WebRtcSettings::from_config());
  co_return co_await std::move(setup);
}

asio::awaitable<Result<WebRtcStream>> WebRtcStream::make(std::string remote_endpoint, uint64_t timeout_ms,
                                                         bool relay_only, WebRtcSettings settings) {
  auto ex = webrtc_io_executor();
  if (!ex) co_return make_error("WebRTC I/O runtime unavailable");
  // The result comes back through an AsyncState, not as the completion of a
  // co_spawn onto the runtime: that would release this caller's runtime from
  // a webrtc-io thread after the caller had already gone on. A caller that
  // stops waiting leaves the handoff in the slot, dropped with its last owner.
  using Slot = AsyncState<std::optional<Result<Handoff>>>;
  auto slot = std::make_shared<Slot>(std::nullopt);
  auto out = std::make_shared<Result<Handoff>>(make_error("WebRTC setup handoff was empty"));
  auto setup = create(std::move(remote_endpoint), timeout_ms, relay_only, std::move(settings), out);
  asio::co_spawn(*ex, std::move(setup),
                 [slot, out](std::exception_ptr e) {
                   std::optional<Result<Handoff>> r;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       r = make_error(std::string("WebRTC setup task failed: ") + x.what());
                     } catch (...) {
                       r = make_error("WebRTC setup task failed: unknown error");
                     }
                   } else {
                     r = std::move(*out);
                   }
                   slot->update([&](std::optional<Result<Handoff>>& v) { v = std::move(r); });
                 });
  auto r = co_await slot->wait([](std::optional<Result<Handoff>>& v) { return v.has_value(); },
                               [](std::optional<Result<Handoff>>& v) { return std::move(*v); });
  if (!r) co_return Error{r.error_value()};
  if (!r->ok()) co_return Error{r->error_value()};
  auto stream = take_from_handoff(r->value());
  if (!stream) co_return make_error("WebRTC setup handoff was empty");
  co_return std::move(*stream);
}

asio::awaitable<void> WebRtcStream::create(std::string endpoint, uint64_t timeout_ms, bool relay_only,
                                           WebRtcSettings settings, std::shared_ptr<Result<Handoff>> out) {
  KMR_LOG_DEBUG(logger, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  std::string json;
  SessionDescription remote;
  std::string key;
  if (!endpoint.empty()) {
    auto decoded = parse_endpoint(endpoint);
    if (!decoded) co_return void(*out = Error{decoded.error_value()});
    json = std::move(*decoded);
  }
  const bool answering = !json.empty();
  if (answering) {
    auto d = parse_description_json(json);
    if (!d) co_return void(*out = Error{d.error_value()});
    remote = std::move(*d);
    auto fp = sdp_fingerprint(remote.sdp);
    if (!fp) co_return void(*out = Error{fp.error_value()});
    key = std::move(*fp);
    // One certificate per process in webrtcbin: the ufrag tells offers apart.
    const std::string cache_key = "answer:" + key + ":" + sdp_ice_ufrag(remote.sdp);
    std::lock_guard lk(cache_mu());
    auto it = peer_cache().find(cache_key);
    if (it != peer_cache().end()) {
      if (is_reusable(*it->second, relay_only)) {
        KMR_LOG_DEBUG(logger, "Start webrtc with cached peer");
        *out = from_handle(WebRtcStream(it->second, key, it->second->timeout_ms, relay_only));
        co_return;
      }
      KMR_LOG_DEBUG(logger, "Ignoring cached webrtc peer (relay_only {}, wanted {})", it->second->relay_only,
                    relay_only);
    }
  }
  if (!endpoint.empty()) {
    KMR_LOG_DEBUG(logger, "the binding request limit per candidate pair is fixed by webrtcbin");
  }
  if (!settings.congestion_control) {
    KMR_LOG_DEBUG(logger, "allow-webrtc-congestion-control has no effect: webrtcbin has no SCTP congestion switch");
  }

  auto s = std::make_shared<Session>(asio::make_strand(co_await asio::this_coro::executor));
  s->timers = settings.timers;
  s->relay_only = relay_only;
  s->timeout_ms = timeout_ms;
  std::vector<std::string> warnings;
  auto pc = PeerConnection::create(PeerSettings{settings.ice_servers, relay_only}, s->strand, warnings);
  for (const auto& w : warnings) KMR_LOG_WARN(logger, "{}", w);
  if (!pc) co_return void(*out = Error{pc.error_value()});
  s->pc = std::move(*pc);

  std::weak_ptr<Session> w = s;
  PeerConnection::Handlers h;
  auto cands = s->candidates;
  h.on_candidate = [cands](CandidateInit c) {
    // Link-local IPv6 host candidates cannot reach a peer elsewhere.
    if (c.candidate.find(" fe80:") != std::string::npos) return;
    cands->push(candidate_to_json(c));
  };
  // With no local candidate there is no pair to check, and ICE then never
  // reports failure: the session would wait forever. A relay-only session
  // whose TURN allocation failed (refused, wrong credentials, no answer) ends
  // here. Candidates and the end of gathering reach the strand in order.
  h.on_gathering_done = [cands, w] {
    cands->end();
    if (cands->gathered.load(std::memory_order_relaxed) > 0) return;
    KMR_LOG_WARN(logger, "WebRTC gathered no usable local ICE candidate (no TURN allocation?); the session fails");
    on_state_change(w, PeerState::Failed);
  };
  h.on_state = [w](PeerState st) { on_state_change(w, st); };
  if (answering) h.on_data_channel = [w](std::shared_ptr<DataChannel> ch) { on_data_channel(w, std::move(ch)); };
  s->pc->set_handlers(std::move(h));

  auto fail = [&](const Error& e) {
    (void)s->pc->close();
    *out = e;
  };
  if (!answering) {
    auto ch = s->pc->create_data_channel("bootstrap");
    if (!ch) co_return fail(ch.error_value());
    {
      std::lock_guard lk(s->dc_mu);
      s->dc = *ch;
    }
    attach_channel(s, *ch, true);
    auto offer = s->pc->create_offer();
    if (!offer) co_return fail(offer.error_value());
    s->local_endpoint = endpoint_from_description(*offer, relay_only);
    auto st = s->pc->set_local_description(*offer);
    if (!st) co_return fail(st.error_value());
    KMR_LOG_DEBUG(logger, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(),
                  s->local_endpoint.size());
    auto fp = sdp_fingerprint(offer->sdp);
    if (!fp) co_return fail(fp.error_value());
    key = *fp;
    s->cache_key = "offer:" + key + ":" + sdp_ice_ufrag(offer->sdp);
    KMR_LOG_DEBUG(logger, "Start webrtc with local key: {}", key);
  } else {
    auto st = s->pc->set_remote_description(remote);
    if (!st) co_return fail(st.error_value());
    auto answer = s->pc->create_answer();
    if (!answer) co_return fail(answer.error_value());
    s->local_endpoint = endpoint_from_description(*answer, relay_only);
    st = s->pc->set_local_description(*answer);
    if (!st) co_return fail(st.error_value());
    KMR_LOG_DEBUG(logger, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", remote.sdp.size(),
                  s->local_endpoint.size());
    s->cache_key = "answer:" + key + ":" + sdp_ice_ufrag(remote.sdp);
    KMR_LOG_DEBUG(logger, "Start webrtc with remote key: {}", key);
  }
  if (s->local_endpoint.size() > kEndpointUdpBudget) {
    KMR_LOG_WARN(logger,
                 "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
                 s->local_endpoint.size(), kEndpointUdpBudget);
  }

  std::shared_ptr<Session> winner;
  {
    std::lock_guard lk(cache_mu());
    auto& slot = peer_cache()[s->cache_key];
    if (slot && answering && is_reusable(*slot, relay_only)) {
      winner = slot;  // another set-up for the same offer finished first
    } else {
      slot = s;
    }
  }
  if (winner) {
    close_peer_connection_in_background(s);
    *out = from_handle(WebRtcStream(winner, key, winner->timeout_ms, relay_only));
  } else {
    *out = from_handle(WebRtcStream(s, key, timeout_ms, relay_only));
  }
}

const std::string& WebRtcStream::local_endpoint() const { return s_->local_endpoint; }

std::optional<CandidateReceiver> WebRtcStream::take_candidates() {
  std::lock_guard lk(s_->cand_mu);
  if (s_->candidates_taken) return std::nullopt;
  s_->candidates_taken = true;
  return CandidateReceiver(s_->candidates);
}

asio::awaitable<Status> WebRtcStream::set_remote_sdp(std::string endpoint) {
  KMR_CO_TRY_ASSIGN(std::string json, parse_endpoint(endpoint));
  KMR_LOG_DEBUG(logger, "WebRTC set remote sdp ({} bytes)", json.size());
  KMR_CO_TRY_ASSIGN(SessionDescription d, parse_description_json(json));
  co_return s_->pc->set_remote_description(d);
}

asio::awaitable<Status> WebRtcStream::add_remote_candidate(std::string json) {
  KMR_CO_TRY_ASSIGN(CandidateInit c, parse_candidate_json(json));
  co_return s_->pc->add_ice_candidate(c);
}

asio::awaitable<Status> WebRtcStream::wait_until_open() const {
  auto r = co_await s_->ready.wait([](const WebRtcReadyState& st) { return st.kind != WebRtcReadyState::Kind::Pending; },
                                   [](const WebRtcReadyState& st) { return st; });
  if (!r) co_return Error{r.error_value()};
  if (r->kind == WebRtcReadyState::Kind::Closed) co_return make_error("WebRTC connection closed: " + r->reason);
  co_return ok_status();
}

asio::awaitable<Status> WebRtcStream::wait_connected(uint64_t timeout_ms) {
  if (timeout_ms == 0) co_return co_await wait_until_open();
  auto wait = open_as_result(*this);
  auto r = co_await timeout(*s_->timers, timeout_ms, std::move(wait));
  if (!r) co_return Error{rename_timeout(std::move(r), "WebRTC wait_connected timeout").error_value()};
  co_return ok_status();
}

// The arguments of these are built in a statement of their own, never inside
// a co_await expression: GCC 12 mishandles the lifetime of such temporaries.
asio::awaitable<Result<bool>> WebRtcStream::open_as_result(WebRtcStream self) {
  KMR_CO_TRY(co_await self.wait_until_open());
  co_return true;
}

asio::awaitable<Result<bool>> WebRtcStream::fragments_as_result(WebRtcStream self, Bytes frame,
                                                                std::shared_ptr<bool> partly_sent) {
  KMR_CO_TRY(co_await self.send_fragments(std::move(frame), *partly_sent));
  co_return true;
}

Result<std::string> WebRtcStream::fingerprint(bool local) const {
  auto d = local ? s_->pc->local_description() : s_->pc->remote_description();
  if (!d) return make_error("PeerConnection description is not set");
  return sdp_fingerprint(d->sdp);
}

asio::awaitable<std::optional<bool>> WebRtcStream::is_relayed() const {
  if (relay_only_) co_return true;
  co_return s_->pc->selected_pair_relayed();
}

void WebRtcStream::set_secured() { s_->secured.store(true); }
bool WebRtcStream::secured() const { return s_->secured.load(); }
void WebRtcStream::set_max_frame_size(size_t limit) {
  s_->read_locked.read([&](const bool&) {
    s_->reassembler.set_limit(std::min(limit, kMaxWebRtcFrame));
    return true;
  });
}
uint64_t WebRtcStream::received_bytes() const { return s_->received_bytes.load(std::memory_order_relaxed); }
bool WebRtcStream::data_channel_ready() const {
  const bool open = s_->ready.read([](const WebRtcReadyState& r) { return r.kind == WebRtcReadyState::Kind::Open; });
  auto ch = s_->channel();
  return open && ch && ch->is_open();
}
Timers& WebRtcStream::timers() const { return *s_->timers; }

void WebRtcStream::close_in_background() { close_peer_connection_in_background(s_); }

void WebRtcStream::close_in_background(std::function<void()> on_closed) {
  close_peer_connection_in_background(s_, std::move(on_closed));
}

asio::awaitable<void> WebRtcStream::wait_closed() const {
  (void)co_await s_->ready.wait([](const WebRtcReadyState& st) { return st.kind == WebRtcReadyState::Kind::Closed; },
                                [](const WebRtcReadyState&) { return true; });
}

asio::awaitable<Result<WebRtcStream>> connect_webrtc(std::string target, uint64_t timeout_ms) {
  auto connect = connect_webrtc(std::move(target), timeout_ms, WebRtcSettings::from_config());
  co_return co_await std::move(connect);
}

asio::awaitable<Result<WebRtcStream>> connect_webrtc(std::string target, uint64_t timeout_ms,
                                                     WebRtcSettings settings) {
  KMR_CO_TRY_ASSIGN(std::string json, parse_endpoint(target));
  if (json.empty()) co_return make_error("WebRTC endpoint carries no session description");
  auto setup = WebRtcStream::make(std::move(target), timeout_ms, false, std::move(settings));
  co_return co_await std::move(setup);
}

}  // namespace kmr_common::webrtc
