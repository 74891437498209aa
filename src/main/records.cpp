/*
 * Converts between the C++ records and the JSON exchanged with the page. Going out, both a
 * StatePayload and a held Service pass through one five-argument state_json, and import_json wraps
 * a state that is already written. Coming in, each payload has a table of fields that read_record
 * walks, giving either the record or a message. The answer function then hands the finished reply
 * to the responder.
 */
#include "main/records.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "json_read.hpp"
#include "text.hpp"

namespace corvale::app {

using nlohmann::json;
using nlohmann::ordered_json;

// Only the message is filled; with code and suggested empty, to_json leaves both keys out.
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
  // ordered_json writes keys in the order they were inserted, so the order of these lines is the
  // order in the output.
  if (error.code) j["code"] = *error.code;
  j["message"] = error.message;
  if (error.suggested) j["suggested"] = *error.suggested;
  return j;
}

// Takes the view by value and moves its parts out, so a caller that passes a temporary does not
// pay for a copy of the configuration. The values follow the order of StatePayload's members.
StatePayload state_payload(ViewState view) {
  return StatePayload{std::move(view.configuration), std::move(view.running), std::move(view.path),
                      std::move(view.warning), std::string(kPlatform)};
}

namespace {

// An object whose members are made in place. Its members' vector must not grow while they are
// added: an element's move may throw, so growth copies every member, the whole configuration too.
ordered_json object_of(std::size_t members) {
  ordered_json j = ordered_json::object();
  // This works because ordered_json stores an object as a vector of pairs. `members` must be at
  // least the number of add calls that follow.
  j.get_ref<ordered_json::object_t&>().reserve(members);
  return j;
}

void add(ordered_json& object, std::string_view key, ordered_json value) {
  // Appends without looking for an existing key, unlike operator[]; adding the same key twice
  // would leave two members with that name.
  object.get_ref<ordered_json::object_t&>().emplace_back(key, std::move(value));
}

ordered_json state_json(const model::Config& config, std::span<const procs::ProcInfo> running,
                        std::string_view path, const std::optional<std::string>& warning,
                        std::string_view platform) {
  ordered_json list = ordered_json::array();
  list.get_ref<ordered_json::array_t&>().reserve(running.size());
  for (const auto& process : running) list.push_back(procs::to_json(process));

  // The 5 matches the five add calls below. A sixth member needs a larger number, or the vector
  // grows after the configuration is already in it.
  ordered_json j = object_of(5);
  add(j, "config", model::to_json(config));
  add(j, "running", std::move(list));
  // A path need not be valid UTF-8, and by default the JSON library throws when it writes out a
  // string that is not. The warning goes through the same conversion.
  add(j, "dataPath", text::lossy_utf8(path));
  add(j, "warning", warning ? ordered_json(text::lossy_utf8(*warning)) : nullptr);
  add(j, "platform", platform);
  return j;
}

}  // namespace

ordered_json to_json(const StatePayload& payload) {
  return state_json(payload.config, payload.running, payload.data_path, payload.warning,
                    payload.platform);
}

ordered_json state_json(const Service& service) {
  // The arguments need to live only until this call ends, because the span, views and reference
  // made from them are not kept in the result.
  return state_json(service.config(), service.running_agents(),
                    text::path_text(service.store().path()), service.warning(), kPlatform);
}

ordered_json to_json(const ActivateOut& out) {
  ordered_json j = launcher::to_json(out.report);
  // The key is new to the report's object, so it lands after the keys already there.
  if (out.auto_assigned) j["autoAssigned"] = *out.auto_assigned;
  return j;
}

ordered_json to_json(const ImportOut& out) {
  return import_json(to_json(out.state), out.version, out.reused);
}

// The state is taken by value and moved into place, so a caller that gives up its JSON avoids
// copying the whole configuration.
ordered_json import_json(ordered_json state, const model::Version& version, bool reused) {
  ordered_json j = object_of(3);
  add(j, "state", std::move(state));
  add(j, "version", model::to_json(version));
  add(j, "reused", reused);
  return j;
}

namespace {

using json_read::Result;

Result read_string(const json& v, std::string& out) {
  return json_read::read_string(v, out);
}
Result read_boolean(const json& v, bool& out) {
  return json_read::read_bool(v, out);
}
// Values the page sends are parsed, but ones built in code may hold a port as signed.
Result read_u16(const json& v, std::uint16_t& out) {
  return json_read::read_unsigned(v, out, "u16", true);
}
Result read_optional_string(const json& v, std::optional<std::string>& out) {
  return json_read::read_optional(v, out, read_string);
}
Result read_optional_u16(const json& v, std::optional<std::uint16_t>& out) {
  return json_read::read_optional(v, out, read_u16);
}

template <class T>
using Field = json_read::Field<json, T>;

// An array may stop after `shortest` elements; the refusal names the position of the first
// missing element that has no default, a leading optional id counting even when the array is
// empty.
template <class T, std::size_t N>
std::expected<T, std::string> read_record(const json& v, const std::array<Field<T>, N>& fields,
                                          std::size_t shortest, std::string_view name) {
  return json_read::read_record(
      v, fields, name, [&](std::size_t size) -> std::optional<std::string> {
        if (size >= shortest) return std::nullopt;
        // For an empty array, EnvironmentPayload starts with an optional id, so the message says
        // "invalid length 1, expected struct EnvironmentPayload with 6 elements"; ImportPayload
        // starts with a required path, so it says 0. With two elements, EnvironmentPayload reports
        // 2.
        const std::size_t missing = size == 0 && !fields[0].required ? 1 : size;
        return "invalid length " + std::to_string(missing) + ", expected " + std::string(name) +
               " with " + std::to_string(N) + " elements";
      });
}

// The order of the entries is also the order of the elements in the array form, so moving one
// changes what such an array means and must be matched by the `shortest` value given to
// read_record.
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

// When favorite and notes are absent they keep the struct's defaults, false and empty text. A
// value that is present goes to the plain readers, not to the optional ones that take null as
// none.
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
  // The array form needs id, label and executable, so [null, "x", "/p"] is long enough and only
  // the port may be left off.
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
  // This tests which side of the expected is held, not the JSON itself, so a null or false result
  // still resolves.
  if (reply) {
    responder.resolve(*reply);
  } else {
    responder.reject(reply.error());
  }
}

}  // namespace corvale::app
