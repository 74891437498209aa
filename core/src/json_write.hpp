// Our JSON text writer, laid out as nlohmann's dump lays it out: compact (the bridge's answers
// and events) or two spaces per level (the configuration file). Strings are written raw but for
// the quotation mark, the reverse solidus and control characters, as nlohmann writes them.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvale::json_write {

// The writer of one document into `out`. Every object member is announced with key() and every
// array element with element().
class TextWriter {
 public:
  TextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    separate();
    string(k);
    out_.append(pretty_ ? ": " : ":");
  }
  void element() { separate(); }

  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void number(std::uint64_t n) { digits(n); }
  void number(std::int64_t n) { digits(n); }
  // Names and paths: bytes that are not UTF-8 become U+FFFD, as text::lossy_utf8 replaces them.
  void text(std::string_view s);
  // A string of a value built elsewhere: replaced the way nlohmann replaces it.
  void string(std::string_view s);
  void raw(std::string_view s) { out_.append(s); }

 private:
  void open(char c) {
    out_.push_back(c);
    ++depth_;
    empty_ = true;
  }
  void close(char c) {
    --depth_;
    if (!empty_ && pretty_) newline();
    out_.push_back(c);
    empty_ = false;
  }
  void separate() {
    if (!empty_) out_.push_back(',');
    if (pretty_) newline();
    empty_ = false;
  }
  void newline() {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }
  template <class Number>
  void digits(Number n) {
    char text[24];
    out_.append(text, std::to_chars(text, text + sizeof text, n).ptr);
  }

  std::string& out_;
  bool pretty_;
  std::size_t depth_ = 0;
  bool empty_ = false;  // the innermost open container holds nothing yet
};

// `value` byte for byte as nlohmann's dump(-1, ' ', false, error_handler_t::replace) writes it:
// members in the value's own order, integers in decimal, floating point numbers in nlohmann's
// own form, invalid UTF-8 replaced the way nlohmann replaces it.
std::string compact_text(const nlohmann::ordered_json& value);
std::string compact_text(const nlohmann::json& value);
// The same text appended to `out`.
void append_compact_text(std::string& out, const nlohmann::ordered_json& value);

}  // namespace corvale::json_write
