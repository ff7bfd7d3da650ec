/*
 * Plays both ends of an X clipboard transfer over two connections to one display. The owner side
 * offers data and answers SelectionRequest events on its own thread; the reader side asks for a
 * conversion on the caller's thread and collects the result. connect() opens both sides and looks
 * up the atoms before it starts the thread. own() then swaps the offer under a mutex and claims
 * the selection, while read() and targets() both go through convert().
 */
#include "tests/fakes/platform/x_clipboard_client.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace fakes {
namespace {

using kmr_common::make_error;
using Clock = std::chrono::steady_clock;

// xcb hands out replies and events as malloc'd memory, which the caller must release with free().
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Creates the atom if the server doesn't know it yet, and waits for the reply; XCB_NONE means the
// request failed.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  Ptr<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : XCB_NONE;
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
  Ptr<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
  if (!r) return {};
  // The name in the reply has no closing null, hence the explicit length.
  return std::string(xcb_get_atom_name_name(r.get()), static_cast<size_t>(xcb_get_atom_name_name_length(r.get())));
}

struct Side {
  xcb_connection_t* c = nullptr;
  xcb_window_t w = 0;
  ~Side() {
    if (c) xcb_disconnect(c);
  }
};

bool open_side(Side& s, const std::string& display, uint32_t events) {
  int screen = 0;
  s.c = xcb_connect(display.c_str(), &screen);
  // xcb_connect returns an object even on failure, and ~Side still has to disconnect it.
  if (xcb_connection_has_error(s.c)) return false;
  xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(s.c)).data;
  s.w = xcb_generate_id(s.c);
  const uint32_t values[] = {events};
  // An unmapped input-only window is enough: it serves as the address for selection ownership and
  // events.
  xcb_create_window(s.c, XCB_COPY_FROM_PARENT, s.w, root->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  xcb_flush(s.c);
  return true;
}

}  // namespace

struct XClipboardClient::Impl {
  Side owner, reader;
  xcb_atom_t clipboard = 0, targets_atom = 0, incr = 0, atom_type = 0, string_type = 0, prop = 0;
  int stop = -1;
  std::thread thread;

  // Guards offer, behaviour, chunk and sends, which own() changes while the owner thread uses
  // them.
  std::mutex mu;
  std::vector<std::pair<xcb_atom_t, std::string>> offer;
  Behaviour behaviour = Behaviour::Answer;
  size_t chunk = 0;
  std::atomic<size_t> answered{0};

  // One INCR transfer under way. It has its own copy of the data, and `off` counts the bytes
  // already sent.
  struct Send {
    xcb_window_t w;
    xcb_atom_t p, type;
    std::string data;
    size_t off;
    bool endless;
  };
  std::vector<Send> sends;

  ~Impl() {
    if (thread.joinable()) {
      // The eventfd wakes the thread out of its endless poll. The join must come before the
      // members go, since run() uses the owner connection and `stop`.
      const uint64_t one = 1;
      (void)::write(stop, &one, sizeof one);
      thread.join();
    }
    if (stop >= 0) ::close(stop);
  }

  // Tells the requestor that its property is ready, or that the request is refused when `property`
  // is XCB_NONE. Both count as answered; an INCR transfer counts once, at its announcement.
  void notify(const xcb_selection_request_event_t* r, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = property;
    xcb_send_event(owner.c, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
    ++answered;
  }

  void on_request(const xcb_selection_request_event_t* r) {
    std::lock_guard lock(mu);
    if (behaviour == Behaviour::NeverAnswer) return;
    // Under the ICCCM an old client may leave the property out; the target's atom then names it.
    const xcb_atom_t p = r->property == XCB_NONE ? r->target : r->property;
    if (r->target == targets_atom) {
      std::vector<xcb_atom_t> list{targets_atom};
      for (auto& [a, d] : offer) list.push_back(a);
      if (behaviour == Behaviour::WrongFormat) {
        // The same bytes labelled as text: three atoms go out as 12 items of 8 bits, not 3 items
        // of 32.
        xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r->requestor, p, string_type, 8,
                            static_cast<uint32_t>(list.size() * 4), list.data());
      } else {
        xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r->requestor, p, atom_type, 32,
                            static_cast<uint32_t>(list.size()), list.data());
      }
      return notify(r, p);
    }
    for (auto& [a, d] : offer) {
      if (a != r->target) continue;
      if (behaviour == Behaviour::WrongFormat) {
        // The length is in 32-bit items and rounds down: 10 bytes go out as 2 items, so the last 2
        // bytes are dropped.
        xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r->requestor, p, a, 32,
                            static_cast<uint32_t>(d.size() / 4), d.data());
        return notify(r, p);
      }
      const bool endless = behaviour == Behaviour::EndlessIncr;
      if (endless || (chunk > 0 && d.size() > chunk)) {
        // Chunks are paced by the requestor deleting the property, so its window is watched before
        // the INCR announcement is written; a quick delete could otherwise be missed.
        const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(owner.c, r->requestor, XCB_CW_EVENT_MASK, mask);
        const uint32_t size = endless ? 0xffffffffu : static_cast<uint32_t>(d.size());
        xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r->requestor, p, incr, 32, 1, &size);
        sends.push_back(Send{r->requestor, p, a, d, 0, endless});
        return notify(r, p);
      }
      xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, r->requestor, p, a, 8, static_cast<uint32_t>(d.size()),
                          d.data());
      return notify(r, p);
    }
    notify(r, XCB_NONE);
  }

  // Sends the next chunk each time the requestor deletes the property. The first delete is that of
  // the INCR announcement. The events from our own writes have state NEW_VALUE and are skipped.
  void on_property(const xcb_property_notify_event_t* n) {
    if (n->state != XCB_PROPERTY_DELETE) return;
    std::lock_guard lock(mu);
    for (auto it = sends.begin(); it != sends.end(); ++it) {
      if (it->w != n->window || it->p != n->atom) continue;
      if (it->endless) {
        const std::string junk(chunk, 'x');
        xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, it->w, it->p, it->type, 8,
                            static_cast<uint32_t>(junk.size()), junk.data());
        return;
      }
      // 10 bytes with chunk 4 go out as 4, 4, 2 and then 0; the empty property ends the transfer,
      // and only then is the entry erased.
      const size_t len = std::min(chunk, it->data.size() - it->off);
      xcb_change_property(owner.c, XCB_PROP_MODE_REPLACE, it->w, it->p, it->type, 8, static_cast<uint32_t>(len),
                          it->data.data() + it->off);
      it->off += len;
      if (len == 0) sends.erase(it);
      return;
    }
  }

  void run() {
    for (;;) {
      // Emptied before poll, because events xcb has already read from the socket no longer make it
      // readable.
      while (Ptr<xcb_generic_event_t> e{xcb_poll_for_event(owner.c)}) {
        // The top bit marks events that came through SendEvent, so it is masked off before
        // comparing.
        const uint8_t t = e->response_type & 0x7f;
        if (t == XCB_SELECTION_REQUEST) on_request(reinterpret_cast<xcb_selection_request_event_t*>(e.get()));
        if (t == XCB_PROPERTY_NOTIFY) on_property(reinterpret_cast<xcb_property_notify_event_t*>(e.get()));
      }
      xcb_flush(owner.c);
      if (xcb_connection_has_error(owner.c)) return;
      pollfd p[2] = {{xcb_get_file_descriptor(owner.c), POLLIN, 0}, {stop, POLLIN, 0}};
      (void)::poll(p, 2, -1);
      if (p[1].revents & POLLIN) return;
    }
  }

  // The next matching reader event before `end`.
  template <class F>
  Ptr<xcb_generic_event_t> wait(F want, Clock::time_point end) {
    // The request may still be in xcb's buffer; unsent, it would get no answer. Events that don't
    // match `want` are dropped, among them the property event of an INCR announcement. The 20 ms
    // poll keeps the deadline checked.
    xcb_flush(reader.c);
    while (Clock::now() < end) {
      while (Ptr<xcb_generic_event_t> e{xcb_poll_for_event(reader.c)}) {
        if (want(e.get())) return e;
      }
      pollfd p{xcb_get_file_descriptor(reader.c), POLLIN, 0};
      (void)::poll(&p, 1, 20);
    }
    return nullptr;
  }

  // Asks for one target and returns the type and bytes of the answer. `end` covers the whole
  // exchange, chunks included, so an endless INCR sender ends in an error too.
  kmr_common::Result<std::pair<xcb_atom_t, std::string>> convert(xcb_atom_t target, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    xcb_convert_selection(reader.c, reader.w, clipboard, target, prop, XCB_CURRENT_TIME);
    auto ev = wait(
        [&](xcb_generic_event_t* e) {
          return (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                 reinterpret_cast<xcb_selection_notify_event_t*>(e)->target == target;
        },
        end);
    if (!ev) return make_error("no answer");
    if (reinterpret_cast<xcb_selection_notify_event_t*>(ev.get())->property == XCB_NONE) return make_error("refused");
    auto get = [&]() {
      // Reads and deletes the property in one request; during INCR that delete asks the owner for
      // the next chunk.
      return Ptr<xcb_get_property_reply_t>(xcb_get_property_reply(
          reader.c, xcb_get_property(reader.c, 1, reader.w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 28), nullptr));
    };
    auto r = get();
    if (!r) return make_error("property gone");
    auto value = [](xcb_get_property_reply_t* x) {
      return std::string(static_cast<const char*>(xcb_get_property_value(x)),
                         static_cast<size_t>(xcb_get_property_value_length(x)));
    };
    if (r->type != incr) return std::make_pair(r->type, value(r.get()));
    std::string all;
    xcb_atom_t type = XCB_NONE;
    for (;;) {
      auto n = wait(
          [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          end);
      if (!n) return make_error("INCR stalled");
      auto chunk_reply = get();
      if (!chunk_reply) return make_error("property gone");
      // An empty chunk closes the transfer. The type is that of the last chunk with data, or
      // XCB_NONE if there was none.
      if (xcb_get_property_value_length(chunk_reply.get()) == 0) return std::make_pair(type, all);
      type = chunk_reply->type;
      all += value(chunk_reply.get());
    }
  }
};

kmr_common::Result<std::unique_ptr<XClipboardClient>> XClipboardClient::connect(const std::string& display) {
  std::unique_ptr<XClipboardClient> c(new XClipboardClient());
  c->impl_ = std::make_unique<Impl>();
  Impl& i = *c->impl_;
  // The owner needs no event mask, as SelectionRequest arrives without one. The reader must see
  // property changes to follow INCR.
  if (!open_side(i.owner, display, 0) || !open_side(i.reader, display, XCB_EVENT_MASK_PROPERTY_CHANGE)) {
    return make_error("cannot connect to " + display);
  }
  i.clipboard = atom(i.owner.c, "CLIPBOARD");
  i.targets_atom = atom(i.owner.c, "TARGETS");
  i.incr = atom(i.owner.c, "INCR");
  i.atom_type = atom(i.owner.c, "ATOM");
  i.string_type = atom(i.owner.c, "STRING");
  i.prop = atom(i.owner.c, "TEST_CLIP");
  i.stop = ::eventfd(0, EFD_CLOEXEC);
  // Started last, so the thread can read the atoms and `stop` without the lock. The reference
  // stays good because Impl lives on the heap and doesn't move with the client.
  i.thread = std::thread([&i] { i.run(); });
  return c;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
XClipboardClient::~XClipboardClient() = default;

kmr_common::Status XClipboardClient::own(Targets targets, Behaviour behaviour, size_t incr_chunk) {
  Impl& i = *impl_;
  {
    std::lock_guard lock(i.mu);
    i.offer.clear();
    for (auto& [name, data] : targets) i.offer.emplace_back(atom(i.owner.c, name), std::move(data));
    i.behaviour = behaviour;
    // An endless transfer needs a chunk above 0, since an empty one would mean the end.
    i.chunk = behaviour == Behaviour::EndlessIncr && incr_chunk == 0 ? 65536 : incr_chunk;
    // Transfers begun under the old offer get no further chunks.
    i.sends.clear();
  }
  // Claimed after the new offer is in place, so a request prompted by the claim is answered from
  // it. The claim has no reply of its own; asking for the owner confirms it.
  xcb_set_selection_owner(i.owner.c, i.owner.w, i.clipboard, XCB_CURRENT_TIME);
  Ptr<xcb_get_selection_owner_reply_t> o(
      xcb_get_selection_owner_reply(i.owner.c, xcb_get_selection_owner(i.owner.c, i.clipboard), nullptr));
  if (!o || o->owner != i.owner.w) return make_error("could not own CLIPBOARD");
  return {};
}

kmr_common::Result<std::string> XClipboardClient::read(const std::string& target, std::chrono::milliseconds limit) {
  KMR_TRY_ASSIGN(auto got, impl_->convert(atom(impl_->reader.c, target), limit));
  return got.second;
}

kmr_common::Result<std::vector<std::string>> XClipboardClient::targets(std::chrono::milliseconds limit) {
  KMR_TRY_ASSIGN(auto got, impl_->convert(impl_->targets_atom, limit));
  if (got.first != impl_->atom_type) return make_error("TARGETS not of type ATOM");
  std::vector<std::string> out;
  // Each atom takes 4 bytes, so 12 bytes give three names; a remainder under 4 bytes is ignored.
  for (size_t k = 0; k + 4 <= got.second.size(); k += 4) {
    xcb_atom_t a;
    std::memcpy(&a, got.second.data() + k, 4);
    out.push_back(atom_name(impl_->reader.c, a));
  }
  return out;
}

size_t XClipboardClient::answered() const { return impl_->answered.load(); }

}  // namespace fakes
