#include "platform/linux/x11_pasteboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs/local_stream.hpp"
#include "clipboard/errors.hpp"
#include "clipboard/file_url.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/linux/x11_capture.hpp"
#include "platform/linux/x11_selection.hpp"
#include "variz/common/png.hpp"

namespace platform::x11 {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::x11_pasteboard"};

using kmr_common::make_error;
using Kind = ClipboardItemKind;
using namespace selection;

// Never more concurrent INCR sends than this: each holds a requestor's
// window events and a reference to the data.
constexpr size_t kMaxIncrSends = 16;
// A TARGETS answer longer than this is not a real client's.
constexpr uint32_t kMaxTargets = 1024;

class X11Pasteboard final : public SystemPasteboard {
 public:
  explicit X11Pasteboard(PasteboardOptions o) : opt_(std::move(o)) {
    if (opt_.clock == nullptr) opt_.clock = &kmr_common::config::process_clock();
  }

  ~X11Pasteboard() override {
    if (thread_.joinable()) {
      stopping_ = true;
      wake();
      thread_.join();
    }
  }

  kmr_common::Status open() {
    KMR_TRY_ASSIGN(owner_, connect(opt_.display));
    KMR_TRY_ASSIGN(reader_, connect(opt_.display));
    xcb_connection_t* oc = owner_.conn.get();
    KMR_TRY_ASSIGN(atoms_, intern_atoms(oc));

    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(oc, &xcb_xfixes_id);
    if (ext == nullptr || !ext->present) return make_error("the X server has no XFIXES extension");
    xfixes_event_ = ext->first_event;
    XcbPtr<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(oc, xcb_xfixes_query_version(oc, 5, 0), nullptr));
    if (!v) return make_error("XFIXES version query failed");

    KMR_TRY_ASSIGN(owner_window_, make_window(owner_, 0));
    KMR_TRY_ASSIGN(reader_window_, make_window(reader_, XCB_EVENT_MASK_PROPERTY_CHANGE));
    xcb_xfixes_select_selection_input(oc, owner_window_, atoms_.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    const uint32_t max_request = xcb_get_maximum_request_length(oc);  // in 4-byte units
    chunk_ = std::min<size_t>(opt_.incr_chunk_bytes, size_t{max_request} * 4 - 1024);
    if (chunk_ == 0) chunk_ = 4096;

    wake_ = base::fs::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return make_error("eventfd: " + base::fs::errno_text(errno));
    thread_ = std::thread([this] { run(); });
    KMR_LOG_INFO(logger, "X clipboard of display \"{}\" opened", opt_.display);
    return {};
  }

  // ---- Pasteboard ----
  kmr_common::Result<std::vector<ClipboardItem>> read(const ClipboardFormats& formats) override {
    std::lock_guard lock(read_mu_);
    xcb_connection_t* rc = reader_.conn.get();
    if (xcb_connection_has_error(rc)) return make_error("X connection lost");
    XcbPtr<xcb_get_selection_owner_reply_t> o(
        xcb_get_selection_owner_reply(rc, xcb_get_selection_owner(rc, atoms_.clipboard), nullptr));
    if (!o) return make_error("X connection lost");
    if (o->owner == XCB_NONE) return std::vector<ClipboardItem>{};
    if (o->owner == owner_window_) return own_items(formats);
    drain_reader_events();
    return read_remote(formats);
  }

  kmr_common::Status write(const std::vector<ClipboardItem>& items) override {
    auto offer = std::make_shared<Offer>();
    offer->items = items;
    bool has_png = false;
    for (const auto& i : items) has_png = has_png || i.kind == Kind::ImagePng;
    for (const auto& i : items) {
      switch (i.kind) {
        case Kind::Text: {
          auto d = bytes_of(i.text);
          offer->data.emplace_back(atoms_.utf8, d);
          offer->data.emplace_back(atoms_.text_plain_utf8, d);
          break;
        }
        case Kind::Rtf: offer->data.emplace_back(atoms_.rtf, bytes_of(i.text)); break;
        case Kind::Html: offer->data.emplace_back(atoms_.html, bytes_of(i.text)); break;
        case Kind::ImageSvg: offer->data.emplace_back(atoms_.svg, bytes_of(i.text)); break;
        case Kind::ImagePng:
          offer->data.emplace_back(atoms_.png, std::make_shared<const std::vector<uint8_t>>(
                                                   i.data.data(), i.data.data() + i.data.size()));
          break;
        case Kind::ImageRgba: {
          if (has_png) break;
          auto png = variz::encode_png(std::span(i.data.data(), i.data.size()), i.width, i.height);
          if (!png) {
            KMR_LOG_DEBUG(logger, "clipboard picture not offered: {}", png.error());
            break;
          }
          offer->data.emplace_back(atoms_.png, std::make_shared<const std::vector<uint8_t>>(std::move(*png)));
          has_png = true;
          break;
        }
        case Kind::Special: {
          auto a = intern_all(owner_.conn.get(), {i.special_name}, false);
          if (!a || a->front() == XCB_NONE) break;
          offer->data.emplace_back(a->front(), std::make_shared<const std::vector<uint8_t>>(
                                                   i.data.data(), i.data.data() + i.data.size()));
          break;
        }
        case Kind::FileUrls: {
          std::string list, gnome = "copy";
          for (const auto& u : i.urls) {
            list += u + "\r\n";
            gnome += "\n" + u;
          }
          offer->data.emplace_back(atoms_.uri_list, bytes_of(list));
          offer->data.emplace_back(atoms_.gnome_files, bytes_of(gnome));
          break;
        }
      }
    }
    return take_selection(std::move(offer));
  }

  uint64_t change_count() override { return changes_.load(); }

  bool lost() override {
    if (xcb_connection_has_error(owner_.conn.get()) != 0 || xcb_connection_has_error(reader_.conn.get()) != 0) {
      return true;
    }
    // A server that ended has hung up the socket before xcb noticed.
    pollfd p{xcb_get_file_descriptor(owner_.conn.get()), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // ---- FilePromisePasteboard ----
  kmr_common::Status offer_file_promise(std::function<kmr_common::Result<std::string>()> provide) override {
    auto offer = std::make_shared<Offer>();
    offer->promise = std::move(provide);
    return take_selection(std::move(offer));
  }

 private:
  static kmr_common::Result<xcb_window_t> make_window(Connection& c, uint32_t events) {
    xcb_connection_t* conn = c.conn.get();
    const xcb_window_t w = xcb_generate_id(conn);
    const uint32_t values[] = {events};
    XcbPtr<xcb_generic_error_t> err(xcb_request_check(
        conn, xcb_create_window_checked(conn, XCB_COPY_FROM_PARENT, w, c.screen->root, -1, -1, 1, 1, 0,
                                        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values)));
    if (err) return make_error("the X server refused the clipboard window");
    return w;
  }

  Clock::time_point now() const { return opt_.clock->steady_now(); }

  void wake() {
    const uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
  }

  kmr_common::Status take_selection(std::shared_ptr<Offer> offer) {
    xcb_connection_t* oc = owner_.conn.get();
    {
      std::lock_guard lock(mu_);
      offer->generation = ++generation_;
      offer_ = std::move(offer);
    }
    xcb_set_selection_owner(oc, owner_window_, atoms_.clipboard, XCB_CURRENT_TIME);
    XcbPtr<xcb_get_selection_owner_reply_t> o(
        xcb_get_selection_owner_reply(oc, xcb_get_selection_owner(oc, atoms_.clipboard), nullptr));
    if (!o) return make_error("X connection lost");
    // Waiting for the reply may have read the owner thread's events off the
    // socket: it must look at its queue, its poll() will not see them.
    wake();
    if (o->owner != owner_window_) return make_error("failed to own the X clipboard");
    return {};
  }

  std::vector<ClipboardItem> own_items(const ClipboardFormats& f) {
    std::lock_guard lock(mu_);
    std::vector<ClipboardItem> out;
    if (!offer_) return out;
    // Our promise of files is a peer's copy: nothing of it is offered back.
    for (const auto& i : offer_->items) {
      const bool wanted = i.kind == Kind::Special
                              ? std::count(f.special_names.begin(), f.special_names.end(), i.special_name) > 0
                              : std::count(f.kinds.begin(), f.kinds.end(), i.kind) > 0;
      if (wanted) out.push_back(i);
    }
    return out;
  }

  // ---- reading another client's selection (reader connection, read_mu_ held) ----

  void drain_reader_events() {
    while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_event(reader_.conn.get())}) {
    }
  }

  // The next reader event that `want` accepts, others dropped; none after
  // `deadline` or when the connection broke (`lost` set).
  std::optional<XcbPtr<xcb_generic_event_t>> wait_event(const std::function<bool(xcb_generic_event_t*)>& want,
                                                        Clock::time_point deadline, bool& lost) {
    xcb_connection_t* rc = reader_.conn.get();
    xcb_flush(rc);
    for (;;) {
      while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_event(rc)}) {
        if (want(e.get())) return e;
      }
      if (xcb_connection_has_error(rc)) {
        lost = true;
        return std::nullopt;
      }
      const auto left = deadline - now();
      if (left <= Clock::duration::zero()) return std::nullopt;
      // Short slices: the deadline follows the injected clock.
      const auto ms = std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1, 20);
      pollfd p{xcb_get_file_descriptor(rc), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(ms));
    }
  }

  Converted convert(xcb_atom_t target, Clock::time_point whole_deadline) {
    xcb_connection_t* rc = reader_.conn.get();
    const xcb_atom_t prop = atoms_.property;
    xcb_delete_property(rc, reader_window_, prop);
    xcb_convert_selection(rc, reader_window_, atoms_.clipboard, target, prop, XCB_CURRENT_TIME);
    bool lost = false;
    const auto step = [&] { return std::min(whole_deadline, now() + opt_.step_timeout); };
    auto ev = wait_event(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
          return n->requestor == reader_window_ && n->selection == atoms_.clipboard && n->target == target;
        },
        step(), lost);
    Converted out;
    if (!ev) {
      out.status = lost ? Conv::Lost : Conv::Timeout;
      return out;
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(ev->get())->property == XCB_NONE) return out;  // refused
    const uint32_t words = static_cast<uint32_t>(opt_.max_item_bytes / 4 + 1);
    XcbPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(
        rc, xcb_get_property(rc, 1, reader_window_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
    if (!r) {
      out.status = Conv::Lost;
      return out;
    }
    if (r->type == atoms_.incr) return read_incr(whole_deadline);
    if (r->bytes_after > 0) {
      xcb_delete_property(rc, reader_window_, prop);
      KMR_LOG_WARN(logger, "clipboard item over {} bytes dropped", opt_.max_item_bytes);
      return out;
    }
    const int len = xcb_get_property_value_length(r.get());
    const auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
    out.status = Conv::Ok;
    out.type = r->type;
    out.format = r->format;
    out.bytes.assign(p, p + len);
    return out;
  }

  // The owner sends its data in chunks, each after we deleted the last; a
  // zero-length chunk ends it.
  Converted read_incr(Clock::time_point whole_deadline) {
    xcb_connection_t* rc = reader_.conn.get();
    const xcb_atom_t prop = atoms_.property;
    Converted out;
    std::vector<uint8_t> all;
    for (;;) {
      bool lost = false;
      auto ev = wait_event(
          [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* n = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return n->window == reader_window_ && n->atom == prop && n->state == XCB_PROPERTY_NEW_VALUE;
          },
          std::min(whole_deadline, now() + opt_.step_timeout), lost);
      if (!ev) {
        out.status = lost ? Conv::Lost : Conv::Timeout;
        return out;
      }
      const uint32_t room = static_cast<uint32_t>((opt_.max_item_bytes - all.size()) / 4 + 1);
      XcbPtr<xcb_get_property_reply_t> r(xcb_get_property_reply(
          rc, xcb_get_property(rc, 1, reader_window_, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, room), nullptr));
      if (!r) {
        out.status = Conv::Lost;
        return out;
      }
      const int len = xcb_get_property_value_length(r.get());
      if (len == 0) {
        out.status = Conv::Ok;
        out.bytes = std::move(all);
        return out;
      }
      if (r->bytes_after > 0 || all.size() + static_cast<size_t>(len) > opt_.max_item_bytes) {
        // Leaving it undeleted stops the owner's transfer.
        KMR_LOG_WARN(logger, "clipboard item over {} bytes dropped", opt_.max_item_bytes);
        return Converted{};
      }
      const auto* p = static_cast<const uint8_t*>(xcb_get_property_value(r.get()));
      all.insert(all.end(), p, p + len);
      out.type = r->type;
      out.format = r->format;
    }
  }

  struct Wanted {
    Kind kind = Kind::Text;
    std::string special;
    std::vector<xcb_atom_t> atoms;  // in preference order
    size_t position = SIZE_MAX;     // first index in TARGETS
    xcb_atom_t chosen = XCB_NONE;
  };

  kmr_common::Result<std::vector<ClipboardItem>> read_remote(const ClipboardFormats& f) {
    const auto deadline = now() + opt_.conversion_timeout;
    Converted t = convert(atoms_.targets, deadline);
    if (t.status == Conv::Timeout) return ::clipboard::clipboard_occupied();
    if (t.status == Conv::Lost) return make_error("X connection lost");
    std::vector<xcb_atom_t> targets;
    if (t.status == Conv::Ok && t.format == 32 && (t.type == atoms_.atom || t.type == atoms_.targets)) {
      const size_t n = std::min<size_t>(t.bytes.size() / 4, kMaxTargets);
      targets.resize(n);
      std::memcpy(targets.data(), t.bytes.data(), n * 4);
    } else if (t.status == Conv::Ok) {
      KMR_LOG_DEBUG(logger, "clipboard owner answered TARGETS with the wrong type");
    }
    if (targets.empty()) targets.push_back(atoms_.utf8);  // owners without TARGETS mostly have text

    const bool want_png = std::count(f.kinds.begin(), f.kinds.end(), Kind::ImagePng) > 0;
    std::vector<Wanted> wanted;
    for (Kind k : f.kinds) {
      Wanted w;
      w.kind = k;
      switch (k) {
        case Kind::Text: w.atoms = {atoms_.utf8, atoms_.text_plain_utf8, atoms_.string, atoms_.text_plain}; break;
        case Kind::Rtf: w.atoms = {atoms_.rtf}; break;
        case Kind::Html: w.atoms = {atoms_.html}; break;
        case Kind::ImagePng: w.atoms = {atoms_.png}; break;
        case Kind::ImageRgba:
          if (want_png) continue;  // the PNG itself is read then
          w.atoms = {atoms_.png};
          break;
        case Kind::ImageSvg: w.atoms = {atoms_.svg}; break;
        case Kind::FileUrls: w.atoms = {atoms_.uri_list, atoms_.gnome_files}; break;
        case Kind::Special: continue;
      }
      wanted.push_back(std::move(w));
    }
    if (!f.special_names.empty()) {
      auto a = intern_all(reader_.conn.get(), f.special_names, true);
      if (!a) return a.error_value();
      for (size_t i = 0; i < a->size(); ++i) {
        if ((*a)[i] == XCB_NONE) continue;  // nobody ever named it: nobody offers it
        Wanted w;
        w.kind = Kind::Special;
        w.special = f.special_names[i];
        w.atoms = {(*a)[i]};
        wanted.push_back(std::move(w));
      }
    }
    for (Wanted& w : wanted) {
      for (xcb_atom_t a : w.atoms) {
        auto it = std::find(targets.begin(), targets.end(), a);
        if (it == targets.end()) continue;
        const size_t pos = static_cast<size_t>(it - targets.begin());
        if (w.chosen == XCB_NONE) w.chosen = a;
        w.position = std::min(w.position, pos);
      }
    }
    std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.position < b.position; });

    std::vector<ClipboardItem> out;
    for (const Wanted& w : wanted) {
      if (w.chosen == XCB_NONE) continue;
      Converted c = convert(w.chosen, deadline);
      if (c.status == Conv::Timeout) return ::clipboard::clipboard_occupied();
      if (c.status == Conv::Lost) return make_error("X connection lost");
      if (c.status != Conv::Ok) continue;
      if (c.format != 8) {
        KMR_LOG_DEBUG(logger, "clipboard answer of format {} dropped", c.format);
        continue;
      }
      if (auto item = item_of(w, c)) out.push_back(std::move(*item));
    }
    return out;
  }

  std::optional<ClipboardItem> item_of(const Wanted& w, Converted& c) {
    ClipboardItem i;
    i.kind = w.kind;
    switch (w.kind) {
      case Kind::Text:
        i.text = w.chosen == atoms_.string ? latin1_to_utf8(c.bytes) : kmr_common::utf8_lossy(c.bytes);
        return i;
      case Kind::Rtf:
      case Kind::Html:
      case Kind::ImageSvg:
        i.text = kmr_common::utf8_lossy(c.bytes);
        return i;
      case Kind::ImagePng:
        if (!variz::has_png_signature(c.bytes)) {
          KMR_LOG_DEBUG(logger, "clipboard image/png that is no PNG dropped");
          return std::nullopt;
        }
        i.data = kmr_common::Bytes(std::move(c.bytes));
        return i;
      case Kind::ImageRgba: {
        auto img = variz::decode_png(c.bytes);
        if (!img) {
          KMR_LOG_DEBUG(logger, "clipboard picture dropped: {}", img.error());
          return std::nullopt;
        }
        i.width = img->width;
        i.height = img->height;
        i.data = kmr_common::Bytes(std::move(img->pixels));
        return i;
      }
      case Kind::FileUrls:
        i.urls = parse_uri_lines(text_of(c.bytes), w.chosen == atoms_.gnome_files);
        if (i.urls.empty()) return std::nullopt;
        return i;
      case Kind::Special:
        i.special_name = w.special;
        i.data = kmr_common::Bytes(std::move(c.bytes));
        return i;
    }
    return std::nullopt;
  }

  // ---- the owner thread ----

  void run() {
    xcb_connection_t* oc = owner_.conn.get();
    for (;;) {
      while (XcbPtr<xcb_generic_event_t> e{xcb_poll_for_event(oc)}) handle(e.get());
      expire_incr();
      xcb_flush(oc);
      if (xcb_connection_has_error(oc)) {
        KMR_LOG_ERROR(logger, "X clipboard connection lost; the clipboard stays as it is");
        return;
      }
      int timeout = -1;
      if (!incr_.empty()) timeout = 20;  // deadlines follow the injected clock
      pollfd p[2] = {{xcb_get_file_descriptor(oc), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      (void)::poll(p, 2, timeout);
      if (p[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)::read(wake_.get(), &n, sizeof n);
      }
      if (stopping_) return;
    }
  }

  void handle(xcb_generic_event_t* e) {
    const uint8_t type = e->response_type & 0x7f;
    if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      if (n->owner == owner_window_) owned_time_ = n->selection_timestamp;
      ++changes_;
      return;
    }
    switch (type) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<xcb_selection_request_event_t*>(e));
        return;
      case XCB_SELECTION_CLEAR: {
        // Stale when we took it back meanwhile.
        xcb_connection_t* oc = owner_.conn.get();
        XcbPtr<xcb_get_selection_owner_reply_t> o(
            xcb_get_selection_owner_reply(oc, xcb_get_selection_owner(oc, atoms_.clipboard), nullptr));
        if (o && o->owner != owner_window_) {
          std::lock_guard lock(mu_);
          offer_.reset();
        }
        return;
      }
      case XCB_PROPERTY_NOTIFY:
        incr_step(reinterpret_cast<xcb_property_notify_event_t*>(e));
        return;
      default:
        return;  // errors of requests to windows that went away, among others
    }
  }

  void notify(const xcb_selection_request_event_t* r, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = property;
    xcb_send_event(owner_.conn.get(), 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  // The answer to a file target of a promise: made once, and again only
  // when its placeholder is gone.
  std::optional<Data> promised(const Offer& offer, xcb_atom_t target) {
    std::error_code ec;
    if (promised_for_ != offer.generation || promised_path_.empty() || !std::filesystem::exists(promised_path_, ec)) {
      auto url = offer.promise();
      if (!url) {
        KMR_LOG_ERROR(logger, "file promise failed: {}", url.error());
        return std::nullopt;
      }
      promised_for_ = offer.generation;
      promised_url_ = *url;
      promised_path_ = ::clipboard::path_of_file_url(*url).value_or("");
    }
    if (target == atoms_.uri_list) return bytes_of(promised_url_ + "\r\n");
    return bytes_of("copy\n" + promised_url_);
  }

  void answer(const xcb_selection_request_event_t* r) {
    xcb_connection_t* oc = owner_.conn.get();
    // Obsolete requestors name no property: the target is used.
    const xcb_atom_t prop = r->property == XCB_NONE ? r->target : r->property;
    std::shared_ptr<Offer> offer;
    {
      std::lock_guard lock(mu_);
      offer = offer_;
    }
    if (!offer || r->selection != atoms_.clipboard || r->owner != owner_window_) return notify(r, XCB_NONE);
    if (r->target == atoms_.targets) {
      std::vector<xcb_atom_t> list = {atoms_.targets, atoms_.timestamp};
      if (offer->promise) {
        list.push_back(atoms_.uri_list);
        list.push_back(atoms_.gnome_files);
      }
      for (const auto& [atom, data] : offer->data) list.push_back(atom);
      xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r->requestor, prop, atoms_.atom, 32,
                          static_cast<uint32_t>(list.size()), list.data());
      return notify(r, prop);
    }
    if (r->target == atoms_.timestamp) {
      xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r->requestor, prop, atoms_.integer, 32, 1, &owned_time_);
      return notify(r, prop);
    }
    Data data;
    if (offer->promise && (r->target == atoms_.uri_list || r->target == atoms_.gnome_files)) {
      auto d = promised(*offer, r->target);
      if (!d) return notify(r, XCB_NONE);
      data = *d;
    } else {
      for (const auto& [atom, d] : offer->data) {
        if (atom == r->target) {
          data = d;
          break;
        }
      }
    }
    if (!data) return notify(r, XCB_NONE);
    if (data->size() <= chunk_) {
      xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r->requestor, prop, r->target, 8,
                          static_cast<uint32_t>(data->size()), data->data());
      return notify(r, prop);
    }
    if (incr_.size() >= kMaxIncrSends) {
      KMR_LOG_WARN(logger, "{} clipboard transfers running, request refused", kMaxIncrSends);
      return notify(r, XCB_NONE);
    }
    const uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(oc, r->requestor, XCB_CW_EVENT_MASK, events);
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(data->size(), UINT32_MAX));
    xcb_change_property(oc, XCB_PROP_MODE_REPLACE, r->requestor, prop, atoms_.incr, 32, 1, &size);
    incr_.push_back(IncrSend{r->requestor, prop, r->target, data, 0, now() + opt_.incr_send_timeout});
    notify(r, prop);
  }

  // The requestor deleted the property: the next chunk, then the empty end.
  void incr_step(const xcb_property_notify_event_t* n) {
    if (n->state != XCB_PROPERTY_DELETE) return;
    auto it = std::find_if(incr_.begin(), incr_.end(),
                           [&](const IncrSend& s) { return s.requestor == n->window && s.property == n->atom; });
    if (it == incr_.end()) return;
    xcb_connection_t* oc = owner_.conn.get();
    const size_t left = it->data->size() - it->offset;
    const size_t len = std::min(left, chunk_);
    xcb_change_property(oc, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                        static_cast<uint32_t>(len), it->data->data() + it->offset);
    it->offset += len;
    it->deadline = now() + opt_.incr_send_timeout;
    if (len == 0) finish_incr(it);
  }

  void finish_incr(std::vector<IncrSend>::iterator it) {
    const xcb_window_t w = it->requestor;
    incr_.erase(it);
    const bool still = std::any_of(incr_.begin(), incr_.end(), [&](const IncrSend& s) { return s.requestor == w; });
    if (!still) {
      const uint32_t none[] = {0};
      xcb_change_window_attributes(owner_.conn.get(), w, XCB_CW_EVENT_MASK, none);
    }
  }

  void expire_incr() {
    const auto t = now();
    for (auto it = incr_.begin(); it != incr_.end();) {
      if (it->deadline > t) {
        ++it;
        continue;
      }
      KMR_LOG_DEBUG(logger, "clipboard requestor stopped taking its data; transfer dropped");
      const size_t i = static_cast<size_t>(it - incr_.begin());
      finish_incr(it);
      it = incr_.begin() + static_cast<std::ptrdiff_t>(i);
    }
  }

  PasteboardOptions opt_;
  Connection owner_;
  Connection reader_;
  Atoms atoms_;
  uint8_t xfixes_event_ = 0;
  xcb_window_t owner_window_ = 0;
  xcb_window_t reader_window_ = 0;
  size_t chunk_ = 0;
  std::atomic<uint64_t> changes_{0};

  std::mutex read_mu_;  // one conversion at a time on the reader connection

  std::mutex mu_;
  std::shared_ptr<Offer> offer_;  // none unless we own the selection
  uint64_t generation_ = 0;

  // Owner thread only.
  xcb_timestamp_t owned_time_ = 0;
  std::vector<IncrSend> incr_;
  uint64_t promised_for_ = 0;
  std::string promised_url_, promised_path_;

  base::fs::Fd wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

kmr_common::Result<std::unique_ptr<SystemPasteboard>> make_x11_pasteboard(PasteboardOptions options) {
  auto p = std::make_unique<X11Pasteboard>(std::move(options));
  KMR_TRY(p->open());
  return std::unique_ptr<SystemPasteboard>(std::move(p));
}

}  // namespace platform::x11

namespace platform {

kmr_common::Result<std::unique_ptr<SystemPasteboard>> make_pasteboard(const std::string& display) {
  x11::PasteboardOptions o;
  o.display = display;
  return x11::make_x11_pasteboard(std::move(o));
}

}  // namespace platform
