#include "kmr_common/config/toml_emitter.hpp"

#include <fmt/format.h>

#include <sstream>

#include "kmr_common/config/text_util.hpp"

namespace kmr_common::config {
namespace {

bool literal_allowed(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\'' || c == 0x7F || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

std::string basic(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string render_float(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "inf"/"nan" hold an n
  return s;
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

}  // namespace

std::string TomlEmitter::quote(std::string_view s) { return literal_allowed(s) ? "'" + std::string(s) + "'" : basic(s); }

std::string TomlEmitter::key(std::string_view k) { return bare_key(k) ? std::string(k) : quote(k); }

std::string TomlEmitter::checked_quote(std::string_view s) {
  if (!is_valid_utf8(s) && error_.empty()) error_ = "a string is not valid UTF-8";
  return quote(s);
}

void TomlEmitter::plain_line(std::string_view k, const std::string& rendered) {
  if (in_table_ && error_.empty()) error_ = "a plain member follows a table";
  if (!is_valid_utf8(k) && error_.empty()) error_ = "a key is not valid UTF-8";
  out_ += key(k);
  out_ += " = ";
  out_ += rendered;
  out_ += '\n';
}

void TomlEmitter::heading(const std::vector<std::string>& path) {
  if (!out_.empty()) out_ += '\n';
  out_ += '[';
  for (size_t i = 0; i < path.size(); ++i) {
    if (!is_valid_utf8(path[i]) && error_.empty()) error_ = "a key is not valid UTF-8";
    if (i) out_ += '.';
    out_ += key(path[i]);
  }
  out_ += "]\n";
  in_table_ = true;
}

TomlEmitter& TomlEmitter::text(std::string_view k, std::string_view v) {
  plain_line(k, checked_quote(v));
  return *this;
}

TomlEmitter& TomlEmitter::integer(std::string_view k, int64_t v) {
  plain_line(k, std::to_string(v));
  return *this;
}

TomlEmitter& TomlEmitter::boolean(std::string_view k, bool v) {
  plain_line(k, v ? "true" : "false");
  return *this;
}

TomlEmitter& TomlEmitter::byte_arrays(std::string_view k, std::initializer_list<std::span<const uint8_t>> arrays) {
  std::string r = "[\n";
  for (auto a : arrays) {
    r += "    [";
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) r += ", ";
      r += std::to_string(a[i]);
    }
    r += "],\n";
  }
  r += ']';
  plain_line(k, r);
  return *this;
}

std::string TomlEmitter::render(const toml::node& v, bool top_level) {
  switch (v.type()) {
    case toml::node_type::string: return checked_quote(v.as_string()->get());
    case toml::node_type::integer: return std::to_string(v.as_integer()->get());
    case toml::node_type::floating_point: return render_float(v.as_floating_point()->get());
    case toml::node_type::boolean: return v.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return streamed(v.as_date()->get());
    case toml::node_type::time: return streamed(v.as_time()->get());
    case toml::node_type::date_time: return streamed(v.as_date_time()->get());
    case toml::node_type::array: {
      const toml::array& a = *v.as_array();
      if (a.empty()) return "[]";
      std::string r = top_level ? "[\n" : "[";
      for (size_t i = 0; i < a.size(); ++i) {
        if (top_level) {
          r += "    " + render(a[i], false) + ",\n";
        } else {
          if (i) r += ", ";
          r += render(a[i], false);
        }
      }
      r += ']';
      return r;
    }
    case toml::node_type::table: {
      const toml::table& t = *v.as_table();
      if (t.empty()) return "{}";
      std::string r = "{ ";
      bool first = true;
      for (const auto& [k, e] : t) {
        if (!first) r += ", ";
        first = false;
        if (!is_valid_utf8(k.str()) && error_.empty()) error_ = "a key is not valid UTF-8";
        r += key(k.str()) + " = " + render(e, false);
      }
      r += " }";
      return r;
    }
    case toml::node_type::none: break;
  }
  if (error_.empty()) error_ = "a value has no TOML form";
  return "''";
}

void TomlEmitter::write_table(std::vector<std::string>& path, const toml::table& t) {
  heading(path);
  for (const auto& [k, e] : t) {
    if (e.is_table()) continue;
    in_table_ = false;  // plain entries of this table belong under its heading
    plain_line(k.str(), render(e, true));
  }
  in_table_ = true;
  for (const auto& [k, e] : t) {
    if (!e.is_table()) continue;
    path.emplace_back(k.str());
    write_table(path, *e.as_table());
    path.pop_back();
  }
}

TomlEmitter& TomlEmitter::value(std::string_view k, const toml::node& v) {
  if (const toml::table* t = v.as_table()) return table(k, *t);
  plain_line(k, render(v, true));
  return *this;
}

TomlEmitter& TomlEmitter::table(std::string_view k, const toml::table& t) {
  std::vector<std::string> path{std::string(k)};
  write_table(path, t);
  return *this;
}

template <class Members, class Render>
TomlEmitter& TomlEmitter::members_table(const std::vector<std::string>& path, const Members& members, Render render) {
  heading(path);
  for (const auto& [k, v] : members) {
    in_table_ = false;
    plain_line(k, render(v));
  }
  in_table_ = true;
  return *this;
}

TomlEmitter& TomlEmitter::ordered_table(
    const std::vector<std::string>& path,
    std::initializer_list<std::pair<std::string_view, const toml::node*>> members) {
  return members_table(path, members, [&](const toml::node* v) { return render(*v, true); });
}

TomlEmitter& TomlEmitter::string_table(std::string_view k, const std::map<std::string, std::string>& m) {
  return members_table({std::string(k)}, m, [&](const std::string& v) { return checked_quote(v); });
}

TomlEmitter& TomlEmitter::bool_table(std::string_view k, const std::map<std::string, bool>& m) {
  return members_table({std::string(k)}, m, [](bool v) { return std::string(v ? "true" : "false"); });
}

TomlEmitter& TomlEmitter::text_table(std::string_view k,
                                     std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  return members_table({std::string(k)}, members, [&](std::string_view v) { return checked_quote(v); });
}

Result<std::string> TomlEmitter::finish() const {
  if (!error_.empty()) return make_error(error_);
  return out_;
}

}  // namespace kmr_common::config
