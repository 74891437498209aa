// The building blocks of our strict record readers over parsed JSON values: the type and value
// checks with the usual reader wording, and a record read from an object by key or from an
// array of its field values in declaration order. Used by the configuration reader (over the
// values of json_parse.hpp) and the command bridge's argument readers (over nlohmann's values).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvale::json_read {

using Result = std::expected<void, std::string>;

// What the readers need of a value: the part of nlohmann's value interface that they use, which
// json_parse::Value offers as well.
template <class J>
concept ReadableValue = requires(const J& v, std::size_t index, typename J::const_iterator it) {
  // The kind, tagged as nlohmann tags it, and its checks.
  { v.type() } -> std::same_as<nlohmann::json::value_t>;
  { v.is_null() } -> std::same_as<bool>;
  { v.is_boolean() } -> std::same_as<bool>;
  { v.is_string() } -> std::same_as<bool>;
  { v.is_object() } -> std::same_as<bool>;
  { v.is_array() } -> std::same_as<bool>;
  { v.is_number_unsigned() } -> std::same_as<bool>;
  { v.is_number_integer() } -> std::same_as<bool>;  // signed or unsigned
  // A scalar (of its own kind) and a string's text.
  { v.template get<bool>() } -> std::same_as<bool>;
  { v.template get<std::int64_t>() } -> std::same_as<std::int64_t>;
  { v.template get<std::uint64_t>() } -> std::same_as<std::uint64_t>;
  { v.template get_ref<const typename J::string_t&>() } -> std::convertible_to<std::string_view>;
  // The value as nlohmann writes it compactly, invalid UTF-8 replaced (only messages show it).
  { v.dump(-1, ' ', false, J::error_handler_t::replace) } -> std::same_as<std::string>;
  // A container: its elements or members, an element by position, and in order every element
  // (*it) or every member (it.key(), it.value()).
  { v.size() } -> std::convertible_to<std::size_t>;
  { v[index] } -> std::same_as<const J&>;
  { v.begin() } -> std::same_as<typename J::const_iterator>;
  { v.end() } -> std::same_as<typename J::const_iterator>;
  { *it } -> std::same_as<const J&>;
  { it.key() } -> std::convertible_to<std::string_view>;
  { it.value() } -> std::same_as<const J&>;
  { ++it } -> std::same_as<typename J::const_iterator&>;
  { it != it } -> std::convertible_to<bool>;
};

// How a found value is named in a message.
template <ReadableValue J>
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

template <ReadableValue J>
std::unexpected<std::string> invalid_type(const J& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

template <ReadableValue J>
Result read_bool(const J& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.template get<bool>();
  return {};
}

template <ReadableValue J>
Result read_string(const J& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.template get_ref<const typename J::string_t&>();
  return {};
}

// Plain non-negative integers only: fractions and exponents arrive as floating point values.
// A parsed number written with a minus sign is a signed integer; values built in code also hold
// non-negative numbers as signed, which `signed_ok` accepts.
template <class U, ReadableValue J>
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
template <class T, ReadableValue J, class Read>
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

template <ReadableValue J, class T>
struct Field {
  std::string_view key;
  bool required;  // in the object form: the key must be there
  Result (*read)(const J&, T&);
};

// An object by key (in the object's own key order; unknown keys skipped, missing ones keep their
// defaults), or an array of the field values in declaration order. `too_short(size)` judges an
// array that stops early: the message that refuses it, or nothing.
template <class T, ReadableValue J, std::size_t N, class TooShort>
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
