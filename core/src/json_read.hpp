// The building blocks of our strict record readers over parsed JSON values: the type and value
// checks with the usual reader wording, and a record read from an object by key or from an
// array of its field values in declaration order. Used by the configuration reader and the
// command bridge's argument readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvale::json_read {

using Result = std::expected<void, std::string>;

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
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != it.key()) continue;
        if (seen[i]) return std::unexpected("duplicate field `" + std::string(fields[i].key) + "`");
        if (auto r = fields[i].read(it.value(), out); !r) return std::unexpected(r.error());
        seen[i] = true;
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
