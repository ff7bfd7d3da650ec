#include "kmr_common/transport/webrtc/gst_peer_impl.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <netinet/in.h>
#include <nice/agent.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "kmr_common/transport/punch_ttl.hpp"
#include "kmr_common/transport/webrtc/gst_channel.hpp"
#include "kmr_common/transport/webrtc/gst_signals.hpp"

namespace kmr_common::webrtc {

namespace {

namespace asio = boost::asio;

struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
struct DescFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
using DescPtr = std::unique_ptr<GstWebRTCSessionDescription, DescFree>;

Status gst_ready() {
  static const Status ready = [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      GErrorPtr e(raw);
      return Status(make_error(std::string("GStreamer init failed: ") + (e ? e->message : "unknown")));
    }
    GstElementFactory* f = gst_element_factory_find("webrtcbin");
    if (!f) return Status(make_error("GStreamer element webrtcbin not available on this machine"));
    gst_object_unref(f);
    return ok_status();
  }();
  return ready;
}

// The reply of a promise, or its error text.
Result<const GstStructure*> wait_reply(GstPromise* p, const char* what) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return make_error(std::string(what) + " was not answered");
  const GstStructure* r = gst_promise_get_reply(p);
  if (r && gst_structure_has_field(r, "error")) {
    GError* raw = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &raw, nullptr);
    GErrorPtr e(raw);
    return make_error(std::string(what) + " failed: " + (e ? e->message : "unknown error"));
  }
  return r;
}

std::string type_text(GstWebRTCSDPType t) {
  switch (t) {
    case GST_WEBRTC_SDP_TYPE_OFFER: return "offer";
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return "pranswer";
    case GST_WEBRTC_SDP_TYPE_ANSWER: return "answer";
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return "rollback";
  }
  return "Unspecified";
}

Result<GstWebRTCSDPType> sdp_type(std::string_view t) {
  if (t == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (t == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (t == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  if (t == "rollback") return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  return make_error("unsupported session description type " + std::string(t));
}

SessionDescription from_gst(const GstWebRTCSessionDescription* d) {
  GTextPtr text(gst_sdp_message_as_text(d->sdp));
  return SessionDescription{type_text(d->type), text ? std::string(text.get()) : std::string()};
}

Result<DescPtr> to_gst(const SessionDescription& d) {
  KMR_TRY_ASSIGN(GstWebRTCSDPType type, sdp_type(d.type));
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg) {
    return make_error("SDP parse error");
  }
  return DescPtr(gst_webrtc_session_description_new(type, msg));
}

PeerState map_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::Unspecified;
}


}  // namespace


namespace {

// webrtcbin reports no candidate-pair stats for a connection that carries
// only data channels, so the ICE agent's own selection event is watched:
// -1 while no pair is selected, else whether either side is a relay.
using RelayedFlag = std::shared_ptr<std::atomic<int>>;

void free_relayed_flag(gpointer data, GClosure*) { delete static_cast<RelayedFlag*>(data); }

// On a libnice thread: stores only, so that nothing of the peer is touched.
void selected_pair_cb(GObject*, guint, guint, NiceCandidate* local, NiceCandidate* remote, gpointer data) {
  const bool relayed = (local && local->type == NICE_CANDIDATE_TYPE_RELAYED) ||
                       (remote && remote->type == NICE_CANDIDATE_TYPE_RELAYED);
  (*static_cast<RelayedFlag*>(data))->store(relayed ? 1 : 0);
}

// The ICE sockets of one component, back to the system's TTL.
gboolean restore_ttl_cb(gpointer data) {
  auto* sockets = static_cast<GPtrArray*>(data);
  for (guint i = 0; i < sockets->len; ++i) {
    auto* s = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
    const bool v6 = g_socket_get_family(s) == G_SOCKET_FAMILY_IPV6;
    (void)g_socket_set_option(s, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL, -1, nullptr);
  }
  return G_SOURCE_REMOVE;
}

// The ICE sockets of a component whose public mapping is known leave with
// the short TTL: both sides check each pair at once, and behind plain
// masquerade the first check to reach a router before that router's own side
// has sent anything moves the mapping. For a while the checks only open this
// side's router. The while counts from the component's first check, not from
// its mapping: the peer's candidates come a round trip through the
// rendezvous server later, more than that while on a loaded machine, and
// checks sent after it would all leave at full TTL.
// Both signals come on the agent's context; the lock is for the closures.
struct OpenTtl {
  std::mutex mu;
  // By (stream, component): the sockets set short, waiting for the checks.
  std::map<std::pair<guint, guint>, GPtrArray*> waiting;
  ~OpenTtl() {
    for (auto& [key, sockets] : waiting) g_ptr_array_unref(sockets);
  }
};
using OpenTtlRef = std::shared_ptr<OpenTtl>;

void free_open_ttl(gpointer data, GClosure*) { delete static_cast<OpenTtlRef*>(data); }

// The sockets go back to the system's TTL kIceOpenTtlMs from now.
void restore_ttl_later(NiceAgent* agent, GPtrArray* sockets) {
  GMainContext* context = nullptr;
  g_object_get(agent, "main-context", &context, nullptr);
  GSource* later = g_timeout_source_new(kmr_common::kIceOpenTtlMs);
  g_source_set_callback(later, &restore_ttl_cb, sockets, reinterpret_cast<GDestroyNotify>(&g_ptr_array_unref));
  g_source_attach(later, context);
  g_source_unref(later);
}

void reflexive_candidate_cb(NiceAgent* agent, NiceCandidate* c, gpointer data) {
  if (!c || c->type != NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE) return;
  GPtrArray* sockets = nice_agent_get_sockets(agent, c->stream_id, c->component_id);
  if (!sockets) return;
  g_ptr_array_set_free_func(sockets, g_object_unref);
  for (guint i = 0; i < sockets->len; ++i) {
    auto* s = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
    if (g_socket_get_socket_type(s) == G_SOCKET_TYPE_DATAGRAM) g_socket_set_ttl(s, kmr_common::kPunchOpenTtl);
  }
  // The peer's candidates came first (an answer to its offer): checking already.
  if (nice_agent_get_component_state(agent, c->stream_id, c->component_id) >= NICE_COMPONENT_STATE_CONNECTING) {
    restore_ttl_later(agent, sockets);
    return;
  }
  OpenTtl& st = **static_cast<OpenTtlRef*>(data);
  std::lock_guard lk(st.mu);
  GPtrArray*& slot = st.waiting[{c->stream_id, c->component_id}];
  if (slot) g_ptr_array_unref(slot);  // a later mapping of the same component: the newer list
  slot = sockets;
}

void component_state_cb(NiceAgent* agent, guint stream, guint component, guint state, gpointer data) {
  if (state < NICE_COMPONENT_STATE_CONNECTING) return;
  GPtrArray* sockets = nullptr;
  {
    OpenTtl& st = **static_cast<OpenTtlRef*>(data);
    std::lock_guard lk(st.mu);
    auto it = st.waiting.find({stream, component});
    if (it == st.waiting.end()) return;
    sockets = it->second;
    st.waiting.erase(it);
  }
  restore_ttl_later(agent, sockets);
}

}  // namespace

struct GstPeer final : PeerConnection::Impl {
  using Handlers = PeerConnection::Handlers;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GObject* agent = nullptr;  // the NiceAgent, for its selected pair
  RelayedFlag relayed = std::make_shared<std::atomic<int>>(-1);
  asio::any_io_executor strand;
  std::mutex mu;
  Handlers handlers;
  bool closed = false;
  // From the local description, for the candidate texts.
  std::vector<std::string> mids;
  std::string ufrag;

  static Result<std::shared_ptr<PeerConnection>> create(const PeerSettings& settings, asio::any_io_executor strand,
                                                        std::vector<std::string>& warnings);
  void set_handlers(Handlers h) override;
  void clear_candidate_handler() override;
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override;
  Result<SessionDescription> create_offer() override;
  Result<SessionDescription> create_answer() override;
  Status set_local_description(const SessionDescription& d) override;
  Status set_remote_description(const SessionDescription& d) override;
  Status add_ice_candidate(const CandidateInit& c) override;
  std::optional<SessionDescription> local_description() const override;
  std::optional<SessionDescription> remote_description() const override;
  std::optional<bool> selected_pair_relayed() override;
  Status close() override;

  ~GstPeer() override {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    disconnect(webrtc, &GstPeer::candidate_cb, &GstPeer::gathering_cb, &GstPeer::state_cb, &GstPeer::channel_cb);
    if (agent) {
      disconnect(agent, &selected_pair_cb, &reflexive_candidate_cb, &component_state_cb);
      g_object_unref(agent);
    }
    gst_object_unref(webrtc);
    gst_object_unref(pipeline);
  }

  static void candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer d) {
    post_to<GstPeer>(d, [mline, c = std::string(candidate ? candidate : "")](GstPeer& s) {
      std::function<void(CandidateInit)> f;
      CandidateInit init;
      {
        std::lock_guard lk(s.mu);
        f = s.handlers.on_candidate;
        if (mline < s.mids.size()) init.sdp_mid = s.mids[mline];
        if (!s.ufrag.empty()) init.username_fragment = s.ufrag;
      }
      init.candidate = c;
      init.sdp_mline_index = static_cast<uint16_t>(mline);
      if (f) f(std::move(init));
    });
  }
  static void gathering_cb(GstElement* w, GParamSpec*, gpointer d) {
    GstWebRTCICEGatheringState st{};
    g_object_get(w, "ice-gathering-state", &st, nullptr);
    if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    post_to<GstPeer>(d, [](GstPeer& s) {
      std::function<void()> f;
      {
        std::lock_guard lk(s.mu);
        f = s.handlers.on_gathering_done;
      }
      if (f) f();
    });
  }
  static void state_cb(GstElement* w, GParamSpec*, gpointer d) {
    GstWebRTCPeerConnectionState st{};
    g_object_get(w, "connection-state", &st, nullptr);
    post_to<GstPeer>(d, [ps = map_state(st)](GstPeer& s) {
      std::function<void(PeerState)> f;
      {
        std::lock_guard lk(s.mu);
        f = s.handlers.on_state;
      }
      if (f) f(ps);
    });
  }
  static void channel_cb(GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
    auto* a = static_cast<Anchor<GstPeer>*>(d);
    // Wrapped here so that no message or open event of the channel is missed;
    // its handlers are set on the strand before any posted event runs.
    auto wrapped = wrap_channel(ch, a->strand);
    post_to<GstPeer>(d, [wrapped](GstPeer& s) {
      std::function<void(std::shared_ptr<DataChannel>)> f;
      {
        std::lock_guard lk(s.mu);
        f = s.handlers.on_data_channel;
      }
      if (f) f(wrapped);
    });
  }
};

namespace {

// webrtcbin takes TURN credentials only inside a URL and decodes them: the
// user and password go in fully escaped, so time-limited credentials (Base64
// with "/", "+", "=") or a "%" arrive as written.
std::string uri_escaped(const std::string& s) {
  GTextPtr e(g_uri_escape_string(s.c_str(), nullptr, FALSE));
  return e ? std::string(e.get()) : std::string();
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> GstPeer::create(const PeerSettings& settings,
                                                               asio::any_io_executor strand,
                                                               std::vector<std::string>& warnings) {
  KMR_TRY(gst_ready());
  auto impl = std::make_shared<GstPeer>();
  impl->strand = strand;
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->pipeline || !impl->webrtc) {
    if (impl->webrtc) gst_object_unref(impl->webrtc);
    impl->webrtc = nullptr;
    if (impl->pipeline) gst_object_unref(impl->pipeline);
    impl->pipeline = nullptr;
    return make_error("could not create a webrtcbin peer connection");
  }
  gst_object_ref(impl->webrtc);
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);

  bool stun_set = false;
  for (const auto& server : settings.ice_servers) {
    for (const auto& url : server.urls) {
      const size_t colon = url.find(':');
      const std::string scheme = url.substr(0, colon);
      const std::string hostport = url.substr(colon + 1);
      if (scheme == "stun") {
        if (stun_set) {
          warnings.push_back("Only one STUN server per peer connection; ignoring " + url);
          continue;
        }
        stun_set = true;
        g_object_set(impl->webrtc, "stun-server", ("stun://" + hostport).c_str(), nullptr);
      } else if (scheme == "stuns") {
        warnings.push_back("STUN over TLS is not supported; ignoring " + url);
      } else {
        const std::string turn =
            scheme + "://" + uri_escaped(server.username) + ":" + uri_escaped(server.credential) + "@" + hostport;
        gboolean added = FALSE;
        g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &added);
        if (!added) warnings.push_back("TURN server refused: " + scheme + ":" + hostport);
      }
    }
  }
  if (settings.relay_only) {
    g_object_set(impl->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // libnice's UPnP port mapping makes stopping a pipeline wait for router
  // discovery; peers here reach each other through STUN, TURN or host candidates.
  GObject* ice = nullptr;
  g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      GObject* agent = nullptr;
      g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        GObjectClass* cls = G_OBJECT_GET_CLASS(agent);
        if (g_object_class_find_property(cls, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
        // Answered keep-alives: without them the state never leaves
        // "connected" once the peer is gone. libnice (0.1.21) then fails the
        // pair 50 s after the peer's last answer, a limit of its own that no
        // agent property moves; its 10 s consent freshness is construct-only,
        // and webrtcbin builds the agent.
        if (g_object_class_find_property(cls, "keepalive-conncheck")) {
          g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        }
        g_signal_connect_data(agent, "new-selected-pair-full", reinterpret_cast<GCallback>(&selected_pair_cb),
                              new RelayedFlag(impl->relayed), &free_relayed_flag, GConnectFlags{});
        // Relay-only connections punch nothing: their TURN traffic keeps its TTL.
        if (!settings.relay_only) {
          auto open = std::make_shared<OpenTtl>();
          g_signal_connect_data(agent, "new-candidate-full", reinterpret_cast<GCallback>(&reflexive_candidate_cb),
                                new OpenTtlRef(open), &free_open_ttl, GConnectFlags{});
          g_signal_connect_data(agent, "component-state-changed", reinterpret_cast<GCallback>(&component_state_cb),
                                new OpenTtlRef(open), &free_open_ttl, GConnectFlags{});
        }
        impl->agent = agent;  // keeps the reference
      }
    }
    g_object_unref(ice);
  }

  connect(impl->webrtc, "on-ice-candidate", &GstPeer::candidate_cb, impl, strand);
  connect(impl->webrtc, "notify::ice-gathering-state", &GstPeer::gathering_cb, impl, strand);
  connect(impl->webrtc, "notify::connection-state", &GstPeer::state_cb, impl, strand);
  connect(impl->webrtc, "on-data-channel", &GstPeer::channel_cb, impl, strand);

  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return make_error("could not start the webrtcbin pipeline");
  }
  return PeerConnectionMaker::make(std::move(impl));
}

void GstPeer::set_handlers(Handlers h) {
  std::lock_guard lk(mu);
  handlers = std::move(h);
}

void GstPeer::clear_candidate_handler() {
  std::lock_guard lk(mu);
  handlers.on_candidate = nullptr;
  handlers.on_gathering_done = nullptr;
}

Result<std::shared_ptr<DataChannel>> GstPeer::create_data_channel(const std::string& label) {
  GstWebRTCDataChannel* ch = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), nullptr, &ch);
  if (!ch) return make_error("could not create data channel " + label);
  auto wrapped = wrap_channel(ch, strand);
  g_object_unref(ch);
  return wrapped;
}

namespace {

Result<SessionDescription> make_description(GstElement* webrtc, const char* signal, const char* field) {
  PromisePtr p(gst_promise_new());
  g_signal_emit_by_name(webrtc, signal, nullptr, p.get());
  KMR_TRY_ASSIGN(const GstStructure* r, wait_reply(p.get(), signal));
  GstWebRTCSessionDescription* raw = nullptr;
  if (!r || !gst_structure_get(r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr) || !raw) {
    return make_error(std::string(signal) + " gave no description");
  }
  DescPtr d(raw);
  return from_gst(d.get());
}

Status apply_description(GstElement* webrtc, const char* signal, const SessionDescription& d) {
  KMR_TRY_ASSIGN(DescPtr desc, to_gst(d));
  PromisePtr p(gst_promise_new());
  g_signal_emit_by_name(webrtc, signal, desc.get(), p.get());
  KMR_TRY(wait_reply(p.get(), signal));
  return ok_status();
}

std::optional<SessionDescription> read_description(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc, property, &raw, nullptr);
  if (!raw) return std::nullopt;
  DescPtr d(raw);
  return from_gst(d.get());
}

}  // namespace

Result<SessionDescription> GstPeer::create_offer() { return make_description(webrtc, "create-offer", "offer"); }

Result<SessionDescription> GstPeer::create_answer() {
  return make_description(webrtc, "create-answer", "answer");
}

Status GstPeer::set_local_description(const SessionDescription& d) {
  {
    std::lock_guard lk(mu);
    mids.clear();
    for (size_t pos = 0; (pos = d.sdp.find("a=mid:", pos)) != std::string::npos; pos += 6) {
      size_t end = d.sdp.find_first_of("\r\n", pos);
      mids.push_back(d.sdp.substr(pos + 6, end == std::string::npos ? std::string::npos : end - pos - 6));
    }
    ufrag = sdp_ice_ufrag(d.sdp);
  }
  return apply_description(webrtc, "set-local-description", d);
}

Status GstPeer::set_remote_description(const SessionDescription& d) {
  return apply_description(webrtc, "set-remote-description", d);
}

Status GstPeer::add_ice_candidate(const CandidateInit& c) {
  // webrtcbin reports nothing back, so refuse here what it would drop.
  if (!remote_description()) return make_error("remote description is not set");
  if (c.candidate.empty()) return ok_status();  // end of remote candidates
  std::string text = c.candidate.starts_with("candidate:") ? c.candidate : "candidate:" + c.candidate;
  // Field 5 is the address; mDNS names are not resolved.
  {
    size_t pos = 0;
    std::string_view rest = text;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = rest.find(' ', pos + 1);
    if (pos != std::string::npos) {
      std::string_view addr = rest.substr(pos + 1, rest.find(' ', pos + 1) - pos - 1);
      if (addr.ends_with(".local")) return make_error("multicast DNS candidates are not resolved");
    }
  }
  g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(c.sdp_mline_index.value_or(0)),
                        text.c_str());
  return ok_status();
}

std::optional<SessionDescription> GstPeer::local_description() const {
  return read_description(webrtc, "local-description");
}

std::optional<SessionDescription> GstPeer::remote_description() const {
  return read_description(webrtc, "remote-description");
}

std::optional<bool> GstPeer::selected_pair_relayed() {
  const int v = relayed->load();
  if (v < 0) return std::nullopt;
  return v == 1;
}

Status GstPeer::close() {
  {
    std::lock_guard lk(mu);
    if (closed) return ok_status();
    closed = true;
  }
  if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    return make_error("could not stop the webrtcbin pipeline");
  }
  return ok_status();
}

}  // namespace kmr_common::webrtc

namespace kmr_common::webrtc {

// The module's entry into the peers (gst_module.cpp).
Result<std::shared_ptr<PeerConnection>> create_gst_peer(const PeerSettings& settings, asio::any_io_executor strand,
                                                        std::vector<std::string>& warnings) {
  return GstPeer::create(settings, std::move(strand), warnings);
}

}  // namespace kmr_common::webrtc
