#include "kmr_common/config/json_tree.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "kmr_common/base/utf8.hpp"

namespace kmr_common::config::json {
namespace {

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Node{Null{}}); }
  bool boolean(bool b) override { return put(Node{b}); }
  bool number_integer(number_integer_t n) override { return put(Node{static_cast<int64_t>(n)}); }
  bool number_unsigned(number_unsigned_t n) override { return put(Node{static_cast<uint64_t>(n)}); }
  bool number_float(number_float_t d, const string_t& raw) override {
    // nlohmann turns an integer past 64 bits into a float; it is still an integer.
    if (raw.find_first_of(".eE") == std::string::npos) return put(Node{BigInteger{raw}});
    return put(Node{static_cast<double>(d)});
  }
  bool string(string_t& s) override { return put(Node{std::move(s)}); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Node{Object{}}); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node{Array{}}); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = "invalid JSON at byte " + std::to_string(pos) + ": " + ex.what();
    return false;
  }

  Result<Node> result() {
    if (!error_.empty()) return make_error(error_);
    if (!done_) return make_error("invalid JSON: no value");
    return std::move(root_);
  }

 private:
  bool fail(std::string e) {
    if (error_.empty()) error_ = std::move(e);
    return false;
  }
  bool put(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node& top = *stack_.back();
    if (auto* a = std::get_if<Array>(&top.v)) {
      a->push_back(std::move(n));
    } else {
      auto& o = std::get<Object>(top.v);
      o.members.push_back(Member{std::move(keys_.back()), std::move(n)});
      keys_.pop_back();
    }
    return true;
  }
  bool open(Node n) {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) return fail("JSON nesting is deeper than the limit");
    // The container is built in place; its parent gets it when it closes.
    pending_.push_back(std::make_unique<Node>(std::move(n)));
    stack_.push_back(pending_.back().get());
    return true;
  }
  bool close() {
    stack_.pop_back();
    Node n = std::move(*pending_.back());
    pending_.pop_back();
    return put(std::move(n));
  }

  std::vector<std::unique_ptr<Node>> pending_;
  std::vector<Node*> stack_;
  std::vector<std::string> keys_;
  Node root_;
  bool done_ = false;
  std::string error_;
};

using Lexer = nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
using Token = Lexer::token_type;

}  // namespace

std::variant<Scalar, ScalarError> read_scalar(std::string_view text) {
  Lexer lexer(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()));
  const Token t = lexer.scan();
  const size_t read = lexer.get_position().chars_read_total;
  Scalar out;
  switch (t) {
    case Token::literal_null: out.value = Node{Null{}}; break;
    case Token::literal_true: out.value = Node{true}; break;
    case Token::literal_false: out.value = Node{false}; break;
    case Token::value_string: out.value = Node{std::move(lexer.get_string())}; break;
    case Token::value_unsigned: out.value = Node{static_cast<uint64_t>(lexer.get_number_unsigned())}; break;
    case Token::value_integer: out.value = Node{static_cast<int64_t>(lexer.get_number_integer())}; break;
    case Token::value_float: {
      const double d = lexer.get_number_float();
      const std::string_view raw = text.substr(0, read);
      if (!std::isfinite(d)) return ScalarError{"number out of range: " + std::string(raw), false};
      if (raw.find_first_of(".eE") == std::string_view::npos) out.value = Node{BigInteger{std::string(raw)}};
      else out.value = Node{d};
      break;
    }
    case Token::parse_error: return ScalarError{lexer.get_error_message(), read > text.size()};
    default: return ScalarError{"expected a string, a number or a literal", false};
  }
  out.length = read;
  return out;
}

bool Node::integer_in(int64_t lo, int64_t hi, int64_t& out) const {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (*i < lo || *i > hi) return false;
    out = *i;
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    if (hi < 0 || *u > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(*u);
    return out >= lo;
  }
  return false;
}

Result<Node> parse(std::string_view text) {
  TreeBuilder b;
  // strict: nothing but white space may follow the value.
  nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  return b.result();
}

std::string quote(std::string_view s) {
  // Replaced as everywhere else, so that the text says the same as utf8_lossy.
  nlohmann::json j = is_valid_utf8(s) ? std::string(s) : utf8_lossy(s);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kmr_common::config::json
