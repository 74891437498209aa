// The building blocks of our strict record readers over parsed JSON values: the type and value
// checks with the usual reader wording, and a record read from an object by key or from an
// array of its field values in declaration order. Used by the configuration reader and the
// command bridge's argument readers. Also the strict parser of the configuration file, whose
// values the same readers take.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvale::json_read {

using Result = std::expected<void, std::string>;

// The length of the well-formed UTF-8 sequence that starts at p[0] (a byte of 0x80 or more), or
// 0 when it is not one: no overlong forms, no surrogates, nothing past U+10FFFF.
inline std::size_t utf8_length(const unsigned char* p, std::size_t available) {
  const unsigned char c = p[0];
  std::size_t len = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  }
  if (len == 0 || available < len || p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return len;
}

// One value of a parsed Document. The nodes of a document lie in one array, each container
// followed by its children (an object's as key, value, key, value, ...), so a value that no
// reader wants is stepped over at once. It offers the part of nlohmann's value interface that
// the readers here use.
class Value {
 public:
  using value_t = nlohmann::json::value_t;
  using error_handler_t = nlohmann::json::error_handler_t;
  using string_t = std::string_view;

  class const_iterator {
   public:
    const_iterator(const Value* at, bool object) : at_(at), object_(object) {}
    const Value& operator*() const { return object_ ? at_[1] : *at_; }
    std::string_view key() const { return at_->text(); }
    const Value& value() const { return **this; }
    const_iterator& operator++() {
      at_ = object_ ? at_[1].next() : at_->next();
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const Value* at_;
    bool object_;
  };

  value_t type() const { return type_; }
  bool is_null() const { return type_ == value_t::null; }
  bool is_boolean() const { return type_ == value_t::boolean; }
  bool is_string() const { return type_ == value_t::string; }
  bool is_object() const { return type_ == value_t::object; }
  bool is_array() const { return type_ == value_t::array; }
  bool is_number_unsigned() const { return type_ == value_t::number_unsigned; }
  // As nlohmann has it: signed and unsigned integers alike.
  bool is_number_integer() const {
    return is_number_unsigned() || type_ == value_t::number_integer;
  }

  template <class T>
  T get() const {
    if constexpr (std::is_same_v<T, bool>) {
      return boolean_;
    } else {
      switch (type_) {
        case value_t::number_unsigned:
          return static_cast<T>(unsigned_);
        case value_t::number_integer:
          return static_cast<T>(integer_);
        case value_t::number_float:
          return static_cast<T>(float_);
        default:
          return T{};
      }
    }
  }
  // Strings only; a view, which readers use as they would nlohmann's reference.
  template <class T>
  std::string_view get_ref() const {
    static_assert(std::is_same_v<T, const string_t&>, "only strings are read here");
    return text();
  }
  // The value as nlohmann writes it (for messages).
  std::string dump(int indent = -1, char indent_char = ' ', bool ensure_ascii = false,
                   error_handler_t error_handler = error_handler_t::strict) const;

  std::size_t size() const { return size_; }  // elements or members
  const Value& operator[](std::size_t index) const {
    const Value* at = this + 1;
    while (index-- > 0) at = at->next();
    return *at;
  }
  const_iterator begin() const { return {this + 1, is_object()}; }
  const_iterator end() const { return {next(), is_object()}; }

 private:
  friend class Parser;

  const Value* next() const { return this + span_; }
  std::string_view text() const { return {text_.data, text_.size}; }
  void set_text(std::string_view s) { text_ = {s.data(), s.size()}; }

  value_t type_ = value_t::null;
  std::uint32_t span_ = 1;  // this node and all below it
  std::uint32_t size_ = 0;
  union {
    bool boolean_;
    std::uint64_t unsigned_ = 0;
    std::int64_t integer_;
    double float_;
    struct {
      const char* data;
      std::size_t size;
    } text_;
  };
};

// A whole document read strictly: white space only between tokens, no comments, nothing but
// white space after the value, no key twice in one object, strings of well-formed UTF-8. Its
// strings view the text given (which must outlive it) or a store of its own for those that held
// escapes.
class Document {
 public:
  static std::expected<Document, std::string> parse(std::string_view text);
  const Value& root() const { return nodes_.front(); }

 private:
  friend class Parser;

  std::vector<Value> nodes_;
  std::vector<std::unique_ptr<char[]>> decoded_;
};

// How a found value is named in a message.
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case J::value_t::number_integer:
      return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    case J::value_t::number_unsigned:
      return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case J::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case J::value_t::string:
      return "string " + v.dump(-1, ' ', false, J::error_handler_t::replace);
    case J::value_t::array:
      return "sequence";
    case J::value_t::object:
      return "map";
    case J::value_t::binary:
      return "byte array";
    case J::value_t::discarded:
      break;
  }
  return "value";
}

template <class J>
std::unexpected<std::string> invalid_type(const J& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

template <class J>
Result read_bool(const J& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.template get<bool>();
  return {};
}

template <class J>
Result read_string(const J& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.template get_ref<const typename J::string_t&>();
  return {};
}

// Plain non-negative integers only: fractions and exponents arrive as floating point values.
// A parsed number written with a minus sign is a signed integer; values built in code also hold
// non-negative numbers as signed, which `signed_ok` accepts.
template <class U, class J>
Result read_unsigned(const J& v, U& out, std::string_view type_name, bool signed_ok = false) {
  const bool non_negative = v.is_number_unsigned() || (signed_ok && v.is_number_integer() &&
                                                       v.template get<std::int64_t>() >= 0);
  if (non_negative) {
    const auto n = v.template get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) {
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected " +
                             std::string(type_name));
    }
    out = static_cast<U>(n);
    return {};
  }
  if (v.is_number_integer()) {
    return std::unexpected("invalid value: " + describe(v) + ", expected " +
                           std::string(type_name));
  }
  return invalid_type(v, type_name);
}

// null stands for absent; anything else must be a valid value of the inner type.
template <class T, class J, class Read>
Result read_optional(const J& v, std::optional<T>& out, Read read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(v, value); !r) return r;
  out = std::move(value);
  return {};
}

template <class J, class T>
struct Field {
  std::string_view key;
  bool required;  // in the object form: the key must be there
  Result (*read)(const J&, T&);
};

// An object by key (in the object's own key order; unknown keys skipped, missing ones keep their
// defaults), or an array of the field values in declaration order. `too_short(size)` judges an
// array that stops early: the message that refuses it, or nothing.
template <class T, class J, std::size_t N, class TooShort>
std::expected<T, std::string> read_record(const J& v, const std::array<Field<J, T>, N>& fields,
                                          std::string_view name, TooShort too_short) {
  T out{};
  if (v.is_object()) {
    std::array<bool, N> seen{};
    std::size_t expected = 0;  // keys mostly come in declaration order: look there first
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t k = 0; k < N; ++k) {
        const std::size_t i = (expected + k) % N;
        if (fields[i].key != it.key()) continue;
        if (seen[i]) return std::unexpected("duplicate field `" + std::string(fields[i].key) + "`");
        if (auto r = fields[i].read(it.value(), out); !r) return std::unexpected(r.error());
        seen[i] = true;
        expected = i + 1;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    return out;
  }
  if (v.is_array()) {
    const std::size_t size = v.size();
    if (size > N) {
      return std::unexpected("invalid length " + std::to_string(size) +
                             ", expected fewer elements in array");
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (auto r = fields[i].read(v[i], out); !r) return std::unexpected(r.error());
    }
    if (std::optional<std::string> refused = too_short(size)) return std::unexpected(*refused);
    return out;
  }
  return invalid_type(v, name);
}

}  // namespace corvale::json_read
