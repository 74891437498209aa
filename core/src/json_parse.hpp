// The strict parser of the configuration file: a whole document read into one array of values.
// Its values carry the interface that the record readers of json_read.hpp ask for
// (json_read::ReadableValue), with the type tags of nlohmann's values, so both kinds of value go
// through the same readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvale::json_parse {

// One value of a parsed Document. The nodes of a document lie in one array, each container
// followed by its children (an object's as key, value, key, value, ...), so a value that no
// reader wants is stepped over at once.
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
  // As nlohmann's values have it: signed and unsigned integers alike.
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
  // Strings only; a view into the document.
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

}  // namespace corvale::json_parse
