#include "kmr_common/config/json_tree.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "kmr_common/base/utf8.hpp"

namespace kmr_common::config::json {
namespace {

class TreeBuilder final : public StrictSax {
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
  bool start_object(std::size_t) override { return push(Node{Object{}}); }
  bool key(string_t& k) override {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override { return push(Node{Array{}}); }
  bool end_array() override { return pop(); }

  Result<Node> result() {
    if (!error().empty()) return make_error(error());
    if (!done_) return make_error("invalid JSON: no value");
    return std::move(root_);
  }

 private:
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
  bool push(Node n) {
    if (!open()) return false;
    // The container is built in place; its parent gets it when it closes.
    pending_.push_back(std::make_unique<Node>(std::move(n)));
    stack_.push_back(pending_.back().get());
    return true;
  }
  bool pop() {
    close();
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
};

using LexerImpl = nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
using LexToken = LexerImpl::token_type;

}  // namespace

struct TokenReader::Lexer {
  explicit Lexer(std::string_view text)
      : lexer(nlohmann::detail::input_adapter(text.data(), text.data() + text.size())) {}
  LexerImpl lexer;
  LexToken last = LexToken::uninitialized;
};

TokenReader::TokenReader(std::string_view text) : lexer_(std::make_unique<Lexer>(text)), text_(text) {}
TokenReader::~TokenReader() = default;

TokenReader::Token TokenReader::peek() {
  if (next_) return *next_;
  start_ = taken_;
  while (start_ < text_.size() && (text_[start_] == ' ' || text_[start_] == '\t' || text_[start_] == '\n' ||
                                   text_[start_] == '\r')) {
    ++start_;
  }
  auto fail = [&](std::string why, bool at_end) {
    error_ = std::move(why);
    error_at_end_ = at_end;
    end_ = start_;
    return *(next_ = Token::kError);
  };
  // The lexer would pass over a mark at the start of the text.
  if (taken_ == 0 && text_.starts_with("\xEF\xBB\xBF")) return fail("byte order mark", false);
  const LexToken t = lexer_->lexer.scan();
  lexer_->last = t;
  end_ = std::min(lexer_->lexer.get_position().chars_read_total, text_.size());
  switch (t) {
    case LexToken::begin_array: return *(next_ = Token::kBeginArray);
    case LexToken::end_array: return *(next_ = Token::kEndArray);
    case LexToken::begin_object: return *(next_ = Token::kBeginObject);
    case LexToken::end_object: return *(next_ = Token::kEndObject);
    case LexToken::name_separator: return *(next_ = Token::kColon);
    case LexToken::value_separator: return *(next_ = Token::kComma);
    case LexToken::literal_null: return *(next_ = Token::kNull);
    case LexToken::literal_true: return *(next_ = Token::kTrue);
    case LexToken::literal_false: return *(next_ = Token::kFalse);
    case LexToken::value_string: return *(next_ = Token::kString);
    case LexToken::value_unsigned:
    case LexToken::value_integer:
    case LexToken::value_float:
      // The lexer ends a number before a digit that cannot continue it ("01").
      if (end_ < text_.size() && text_[end_] >= '0' && text_[end_] <= '9') return fail("leading zero in a number", false);
      if (t == LexToken::value_float && !std::isfinite(lexer_->lexer.get_number_float())) {
        return fail("number out of range", false);
      }
      return *(next_ = Token::kNumber);
    case LexToken::end_of_input: return *(next_ = Token::kEnd);
    default:
      return fail(lexer_->lexer.get_error_message(), lexer_->lexer.get_position().chars_read_total > text_.size());
  }
}

void TokenReader::take() {
  next_.reset();
  taken_ = end_;
}

std::string TokenReader::take_string() { return std::move(lexer_->lexer.get_string()); }

std::optional<uint64_t> TokenReader::unsigned_number() const {
  if (lexer_->last != LexToken::value_unsigned) return std::nullopt;
  return static_cast<uint64_t>(lexer_->lexer.get_number_unsigned());
}

std::optional<int64_t> TokenReader::signed_number() const {
  if (lexer_->last != LexToken::value_integer) return std::nullopt;
  return static_cast<int64_t>(lexer_->lexer.get_number_integer());
}

Node TokenReader::number() const {
  switch (lexer_->last) {
    case LexToken::value_unsigned: return Node{static_cast<uint64_t>(lexer_->lexer.get_number_unsigned())};
    case LexToken::value_integer: return Node{static_cast<int64_t>(lexer_->lexer.get_number_integer())};
    default: break;
  }
  const std::string_view r = raw();
  // An integer past 64 bits is still an integer, as parse reads it.
  if (r.find_first_of(".eE") == std::string_view::npos) return Node{BigInteger{std::string(r)}};
  return Node{static_cast<double>(lexer_->lexer.get_number_float())};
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
