#include "main/records.hpp"

#include <array>
#include <limits>
#include <utility>

#include "text.hpp"

namespace corvale::app {

using nlohmann::json;
using nlohmann::ordered_json;

ApiError ApiError::from(const ServiceError& error) {
  return ApiError{error.message(), {}, {}};
}

ApiError ApiError::from(const library::LibraryError& error) {
  return ApiError{error.message(), {}, {}};
}

ApiError ApiError::unexpected_failure(std::string_view fixed_text, std::string_view description) {
  return ApiError{std::string(fixed_text) + std::string(description), {}, {}};
}

ordered_json to_json(const ApiError& error) {
  ordered_json j = ordered_json::object();
  if (error.code) j["code"] = *error.code;
  j["message"] = error.message;
  if (error.suggested) j["suggested"] = *error.suggested;
  return j;
}

StatePayload state_payload(ViewState view) {
  return StatePayload{std::move(view.configuration), std::move(view.running), std::move(view.path),
                      std::move(view.warning), "macos"};
}

ordered_json to_json(const StatePayload& payload) {
  ordered_json j = ordered_json::object();
  j["config"] = model::to_json(payload.config);
  ordered_json running = ordered_json::array();
  for (const auto& process : payload.running) running.push_back(procs::to_json(process));
  j["running"] = std::move(running);
  j["dataPath"] = text::lossy_utf8(payload.data_path);
  j["warning"] = payload.warning ? ordered_json(text::lossy_utf8(*payload.warning)) : nullptr;
  j["platform"] = payload.platform;
  return j;
}

ordered_json to_json(const ActivateOut& out) {
  ordered_json j = launcher::to_json(out.report);
  if (out.auto_assigned) j["autoAssigned"] = *out.auto_assigned;
  return j;
}

ordered_json to_json(const ImportOut& out) {
  ordered_json j = ordered_json::object();
  j["state"] = to_json(out.state);
  j["version"] = model::to_json(out.version);
  j["reused"] = out.reused;
  return j;
}

namespace {

using Result = std::expected<void, std::string>;

// How a found value is named in a reader's message.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
  return std::unexpected("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result read_string(const json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

Result read_boolean(const json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// Plain non-negative integers only: a fraction or an exponent is a floating point value.
Result read_u16(const json& v, std::uint16_t& out) {
  const bool non_negative =
      v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (non_negative) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "`, expected u16");
    }
    out = static_cast<std::uint16_t>(n);
    return {};
  }
  if (v.is_number_integer())
    return std::unexpected("invalid value: " + describe(v) + ", expected u16");
  return invalid_type(v, "u16");
}

template <class T, class Read>
Result read_optional(const json& v, std::optional<T>& out, Read read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(v, value); !r) return r;
  out = std::move(value);
  return {};
}

Result read_optional_string(const json& v, std::optional<std::string>& out) {
  return read_optional(v, out, read_string);
}
Result read_optional_u16(const json& v, std::optional<std::uint16_t>& out) {
  return read_optional(v, out, read_u16);
}

template <class T>
struct Field {
  std::string_view key;
  bool required;  // in the object form: the key must be there
  Result (*read)(const json&, T&);
};

// An object by key (keys examined in their sorted order, unknown ones skipped), or an array of
// the field values in declaration order that may stop after `shortest` elements.
template <class T, std::size_t N>
std::expected<T, std::string> read_record(const json& v, const std::array<Field<T>, N>& fields,
                                          std::size_t shortest, std::string_view name) {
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
    if (size < shortest) {
      // The position of the first missing element that has no default; a leading optional id
      // counts as a position even when the array is empty.
      const std::size_t missing = size == 0 && !fields[0].required ? 1 : size;
      return std::unexpected("invalid length " + std::to_string(missing) + ", expected " +
                             std::string(name) + " with " + std::to_string(N) + " elements");
    }
    return out;
  }
  return invalid_type(v, name);
}

const std::array<Field<VersionPayload>, 4> kVersionFields{{
    {"id", false, [](const json& v, VersionPayload& r) { return read_optional_string(v, r.id); }},
    {"label", true, [](const json& v, VersionPayload& r) { return read_string(v, r.label); }},
    {"executable", true,
     [](const json& v, VersionPayload& r) { return read_string(v, r.executable); }},
    {"port", false, [](const json& v, VersionPayload& r) { return read_optional_u16(v, r.port); }},
}};

const std::array<Field<ImportPayload>, 3> kImportFields{{
    {"path", true, [](const json& v, ImportPayload& r) { return read_string(v, r.path); }},
    {"label", false,
     [](const json& v, ImportPayload& r) { return read_optional_string(v, r.label); }},
    {"port", false, [](const json& v, ImportPayload& r) { return read_optional_u16(v, r.port); }},
}};

const std::array<Field<EnvironmentPayload>, 6> kEnvironmentFields{{
    {"id", false,
     [](const json& v, EnvironmentPayload& r) { return read_optional_string(v, r.id); }},
    {"name", true, [](const json& v, EnvironmentPayload& r) { return read_string(v, r.name); }},
    {"url", true, [](const json& v, EnvironmentPayload& r) { return read_string(v, r.url); }},
    {"versionId", false,
     [](const json& v, EnvironmentPayload& r) { return read_optional_string(v, r.version_id); }},
    {"favorite", false,
     [](const json& v, EnvironmentPayload& r) { return read_boolean(v, r.favorite); }},
    {"notes", false, [](const json& v, EnvironmentPayload& r) { return read_string(v, r.notes); }},
}};

}  // namespace

std::expected<VersionPayload, std::string> read_version_payload(const json& value) {
  return read_record(value, kVersionFields, 3, "struct VersionPayload");
}

std::expected<ImportPayload, std::string> read_import_payload(const json& value) {
  return read_record(value, kImportFields, 1, "struct ImportPayload");
}

std::expected<EnvironmentPayload, std::string> read_environment_payload(const json& value) {
  // In the array form the version reference must be there, null or not.
  return read_record(value, kEnvironmentFields, 4, "struct EnvironmentPayload");
}

std::expected<std::string, std::string> read_text(const json& value) {
  std::string out;
  if (auto r = read_string(value, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const json& value) {
  std::optional<std::string> out;
  if (auto r = read_optional_string(value, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<bool, std::string> read_bool(const json& value) {
  bool out = false;
  if (auto r = read_boolean(value, out); !r) return std::unexpected(r.error());
  return out;
}

void answer(const desktop::Responder& responder, const Reply& reply) {
  if (reply) {
    responder.resolve(*reply);
  } else {
    responder.reject(reply.error());
  }
}

}  // namespace corvale::app
