// The strict parser behind Document: one pass over the text with an explicit stack (so no depth
// can exhaust ours), every value one node.
#include "json_parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "text.hpp"

namespace corvale::json_parse {

// Builds a temporary nlohmann value of the same type and lets that library do the writing, so
// numbers and escapes come out as its own values would. The children of a container are not
// copied: an object gives {} and an array gives [].
std::string Value::dump(int indent, char indent_char, bool ensure_ascii,
                        error_handler_t error_handler) const {
  nlohmann::json value;
  switch (type_) {
    case value_t::boolean:
      value = boolean_;
      break;
    case value_t::number_unsigned:
      value = unsigned_;
      break;
    case value_t::number_integer:
      value = integer_;
      break;
    case value_t::number_float:
      value = float_;
      break;
    case value_t::string:
      value = std::string(text());
      break;
    case value_t::object:
      value = nlohmann::json::object();
      break;
    case value_t::array:
      value = nlohmann::json::array();
      break;
    default:
      break;
  }
  return value.dump(indent, indent_char, ensure_ascii, error_handler);
}

// Fills a Document in one pass: run() drives, the readers below it move the single cursor p_ and
// append nodes, and open_ holds the containers not yet closed. A failing reader leaves its message
// in error_ and returns false, which run() turns into the result. For {"a":[1,2]} the nodes are
// object, "a", array, 1, 2, with spans 5, 1, 3, 1, 1 and sizes 1, 0, 2, 0, 0.
class Parser {
 public:
  Parser(std::string_view text, Document& document)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), doc_(document) {
    // Records take about twenty bytes of text a value.
    doc_.nodes_.reserve(text.size() / 16 + 16);
  }

  // The outer loop reads one value, the inner one what may follow it. An opened container with
  // content goes straight round the outer loop for its first value, so nesting costs an entry in
  // open_ and no recursion.
  std::expected<void, std::string> run() {
    for (;;) {
      // A value is expected here.
      skip_space();
      if (p_ == end_) return fail("unexpected end of input; expected a value");
      const char c = *p_;
      bool complete = true;
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        ++p_;
        open(object);
        skip_space();
        // An empty container has to be closed here, since the outer loop insists on a value. For
        // the same reason [1,] is refused: after the comma the bracket is read as a value and
        // fails.
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          close();
        } else if (object) {
          if (!member_key()) return std::unexpected(error_);
          complete = false;
        } else {
          complete = false;
        }
      } else if (!scalar()) {
        return std::unexpected(error_);
      }
      if (!complete) continue;
      // After a complete value: its container goes on or ends, or the document ends.
      for (;;) {
        skip_space();
        if (open_.empty()) {
          if (p_ != end_) return fail("unexpected text after the document");
          return {};
        }
        if (p_ == end_) return fail("unexpected end of input");
        const bool object = open_.back().object;
        if (*p_ == ',') {
          ++p_;
          if (object && !member_key()) return std::unexpected(error_);
          // Leaves only the inner loop; the outer one then reads the value after the comma, or
          // after the key that member_key() has just taken.
          break;
        }
        if (*p_ != (object ? '}' : ']'))
          return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        ++p_;
        close();
      }
    }
  }

 private:
  struct Open {
    // An index into nodes_, not a pointer, because the array may move as it grows.
    std::size_t node;
    bool object;
    std::size_t keys_from;  // this object's keys in keys_
    // Past a few keys they are looked up here instead.
    std::unique_ptr<std::unordered_set<std::string_view>> many;
  };
  static constexpr std::size_t kFewKeys = 16;

  // Keeps the message, with the zero-based offset of p_, in error_ and also returns it. The
  // position is where the cursor stands now, so callers must not move it past the trouble first.
  std::unexpected<std::string> fail(std::string_view what) {
    error_ = "syntax error at byte " + std::to_string(p_ - begin_) + ": " + std::string(what);
    return std::unexpected(error_);
  }
  bool failed(std::string_view what) {
    fail(what);
    return false;
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Counts the new node as an element when the innermost container is an array; members of an
  // object are counted in member_key() instead, once per pair. The reference returned holds only
  // until the next node is appended.
  Value& add(Value::value_t type) {
    if (!open_.empty() && !open_.back().object) ++doc_.nodes_[open_.back().node].size_;
    Value& v = doc_.nodes_.emplace_back();
    v.type_ = type;
    return v;
  }

  void open(bool object) {
    const std::size_t node = doc_.nodes_.size();
    // Must come before the push onto open_: add() counts the node in the innermost open container,
    // which at this point is still the parent.
    add(object ? Value::value_t::object : Value::value_t::array);
    open_.push_back(Open{node, object, keys_.size(), nullptr});
  }

  // The span is known only now that all nodes below the container have been appended: a container
  // at index 2 closed with 5 nodes in the array gets span 3. Cutting keys_ back makes the
  // enclosing object's keys the last ones again.
  void close() {
    Open& top = open_.back();
    doc_.nodes_[top.node].span_ = static_cast<std::uint32_t>(doc_.nodes_.size() - top.node);
    if (top.object) keys_.resize(top.keys_from);
    open_.pop_back();
  }

  // A member's key and its colon; the key must be new in its object.
  bool member_key() {
    skip_space();
    if (p_ == end_ || *p_ != '"') return failed("expected a key");
    std::string_view key;
    if (!string(key)) return false;
    Open& top = open_.back();
    bool fresh = true;
    if (top.many) {
      fresh = top.many->insert(key).second;
    } else {
      for (std::size_t i = top.keys_from; fresh && i < keys_.size(); ++i) fresh = keys_[i] != key;
      if (fresh) keys_.push_back(key);
      // The 17th key moves the object over to a hash set, which avoids comparing each new key with
      // all earlier ones. From then on its keys go only into the set.
      if (keys_.size() - top.keys_from > kFewKeys) {
        top.many = std::make_unique<std::unordered_set<std::string_view>>(
            keys_.begin() + static_cast<std::ptrdiff_t>(top.keys_from), keys_.end());
      }
    }
    if (!fresh) {
      error_ = "duplicate field `" + std::string(key) + "`";
      return false;
    }
    // The key becomes a string node directly before its value, the layout that const_iterator
    // relies on when it takes at_[1] as the value.
    ++doc_.nodes_[top.node].size_;
    Value& v = doc_.nodes_.emplace_back();
    v.type_ = Value::value_t::string;
    v.set_text(key);
    skip_space();
    if (p_ == end_ || *p_ != ':') return failed("expected ':'");
    ++p_;
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        add(Value::value_t::string).set_text(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        add(Value::value_t::boolean).boolean_ = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        add(Value::value_t::boolean).boolean_ = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        add(Value::value_t::null);
        return true;
      default:
        // Anything that starts no other value lands here, so a stray character is reported by
        // number() as an invalid literal.
        return number();
    }
  }

  // Looks only at the word itself. In "truex" the word matches and run() then refuses the x as
  // text that cannot follow a value.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return failed("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // As nlohmann reads numbers: an integer without a sign that fits 64 bits unsigned, or one with
  // a minus sign that fits 64 bits signed; anything else (a fraction, an exponent, too large) is
  // floating point.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return failed("invalid literal");
    // A leading zero stands alone: for 01 the number ends after the 0, and run() refuses the 1
    // that follows.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    bool floating = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return failed("invalid number; expected a digit after '.'");
      while (p_ != end_ && digit(*p_)) ++p_;
      floating = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return failed("invalid number; expected an exponent");
      while (p_ != end_ && digit(*p_)) ++p_;
      floating = true;
    }
    if (!floating) {
      if (negative) {
        std::int64_t n = 0;
        // A number out of range makes from_chars fail and falls through to floating point, as
        // -9223372036854775809 does here and 18446744073709551616 in the unsigned branch.
        if (std::from_chars(start, p_, n).ec == std::errc()) {
          add(Value::value_t::number_integer).integer_ = n;
          return true;
        }
      } else {
        std::uint64_t n = 0;
        if (std::from_chars(start, p_, n).ec == std::errc()) {
          add(Value::value_t::number_unsigned).unsigned_ = n;
          return true;
        }
      }
    }
    // The copy gives strtod the terminating zero it needs; the text itself need not have one after
    // the number.
    add(Value::value_t::number_float).float_ = std::strtod(std::string(start, p_).c_str(), nullptr);
    return true;
  }

  // A string at p_ (its opening quotation mark): a view of the text when it holds no escape,
  // else of its decoded form.
  bool string(std::string_view& out) {
    const char* start = ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      // The part already passed was checked by raw_char(), so decoded() gets its start and goes on
      // from the backslash at p_.
      if (c == '\\') return decoded(start, out);
      if (!raw_char(c)) return false;
    }
    return failed("unterminated string");
  }

  // One unescaped character at p_: moves past it, or refuses it.
  bool raw_char(unsigned char c) {
    if (c < 0x20) return failed("control character in a string must be escaped");
    if (c < 0x80) {
      ++p_;
      return true;
    }
    const std::size_t len =
        text::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (len == 0) return failed("ill-formed UTF-8 in a string");
    p_ += len;
    return true;
  }

  bool hex4(unsigned& out) {
    // Checked once for all four digits, so the loop can read without looking at end_. The first
    // digit ends up highest: 00e9 gives 0xE9.
    if (end_ - p_ < 4) return failed("incomplete \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (digit(c)) {
        out |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return failed("invalid \\u escape");
      }
    }
    return true;
  }

  // The string from `start` with its escapes decoded into the document's own store; its decoded
  // form is never longer than its text.
  bool decoded(const char* start, std::string_view& out) {
    // Finds the closing quotation mark first, stepping over a backslash together with the
    // character after it, so that \" does not end the string. Because that mark is known to lie
    // ahead, the decoding loop below needs no check against end_.
    const char* close = p_;
    while (close != end_ && *close != '"') close += *close == '\\' && close + 1 != end_ ? 2 : 1;
    if (close == end_) return failed("unterminated string");
    char* const buffer = store(static_cast<std::size_t>(close - start));
    char* w = buffer;
    w = std::copy(start, p_, w);
    while (*p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c != '\\') {
        const char* from = p_;
        if (!raw_char(c)) return false;
        w = std::copy(from, p_, w);
        continue;
      }
      ++p_;
      switch (*p_++) {
        case '"':
          *w++ = '"';
          break;
        case '\\':
          *w++ = '\\';
          break;
        case '/':
          *w++ = '/';
          break;
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          // Surrogates have no UTF-8 form of their own, so a low one is accepted only right after
          // a high one.
          if (code >= 0xDC00 && code <= 0xDFFF) return failed("lone low surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return failed("high surrogate without a low one");
            }
            p_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return failed("high surrogate without a low one");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          w = put_utf8(w, code);
          break;
        }
        default:
          // Steps back so that the reported offset is that of the character after the backslash.
          --p_;
          return failed("invalid escape");
      }
    }
    ++p_;
    out = std::string_view(buffer, static_cast<std::size_t>(w - buffer));
    return true;
  }

  // Writes one code point in one to four bytes and returns the place after them; 0xE9 becomes C3
  // A9. Surrogates must have been combined or refused before.
  static char* put_utf8(char* w, unsigned code) {
    if (code < 0x80) {
      *w++ = static_cast<char>(code);
    } else if (code < 0x800) {
      *w++ = static_cast<char>(0xC0 | (code >> 6));
      *w++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (code >> 12));
      *w++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (code >> 18));
      *w++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return w;
  }

  // Room for `size` bytes that stays where it is for the document's life.
  char* store(std::size_t size) {
    constexpr std::size_t kBlock = 64 * 1024;
    // A request above 16 KiB gets an allocation of its own and leaves the current block in use.
    // Smaller ones are cut from shared 64 KiB blocks, so starting a new block gives up less than
    // 16 KiB of the old one.
    if (size > kBlock / 4) {
      // Growing decoded_ moves only the owning pointers, not the bytes, so views handed out
      // earlier stay valid.
      doc_.decoded_.push_back(std::make_unique<char[]>(size));
      return doc_.decoded_.back().get();
    }
    if (block_left_ < size) {
      doc_.decoded_.push_back(std::make_unique<char[]>(kBlock));
      block_ = doc_.decoded_.back().get();
      block_left_ = kBlock;
    }
    char* room = block_;
    block_ += size;
    block_left_ -= size;
    return room;
  }

  const char* p_;
  const char* begin_;
  const char* end_;
  Document& doc_;
  std::vector<Open> open_;
  std::vector<std::string_view> keys_;  // the keys of the open objects, innermost last
  char* block_ = nullptr;
  std::size_t block_left_ = 0;
  std::string error_;
};

// Success means at least one node exists, since run() refuses a text without a value; root()
// depends on that. Returning the document keeps its views intact, because moving its vectors
// leaves their heap storage in place. On failure the partly filled document is dropped.
std::expected<Document, std::string> Document::parse(std::string_view text) {
  Document document;
  Parser parser(text, document);
  if (auto parsed = parser.run(); !parsed) return std::unexpected(std::move(parsed.error()));
  return document;
}

}  // namespace corvale::json_parse
