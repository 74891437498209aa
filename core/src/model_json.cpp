// The JSON forms of the records: the writers, and the strict reader shared by the configuration
// file and the bridge.
#include <array>
#include <limits>
#include <span>

#include "json_read.hpp"
#include "model.hpp"
#include "text.hpp"

namespace corvale::model {

namespace {

using nlohmann::ordered_json;

// Names and paths may carry bytes that are not UTF-8; they are written with U+FFFD instead.
std::string lossy(std::string_view s) {
  return text::lossy_utf8(s);
}

constexpr auto kReplace = ordered_json::error_handler_t::replace;

}  // namespace

ordered_json to_json(const UpdatePrefs& prefs) {
  ordered_json j = ordered_json::object();
  j["autoCheck"] = prefs.auto_check;
  j["channel"] = lossy(prefs.channel);
  if (prefs.skipped) j["skipped"] = lossy(*prefs.skipped);
  return j;
}

ordered_json to_json(const Settings& settings) {
  ordered_json j = ordered_json::object();
  j["browserPath"] =
      settings.browser_path ? ordered_json(text::path_text(*settings.browser_path)) : nullptr;
  j["openBrowser"] = settings.open_browser;
  j["killOthers"] = settings.kill_others;
  j["killTimeoutMs"] = settings.kill_timeout_ms;
  j["startTimeoutMs"] = settings.start_timeout_ms;
  ordered_json names = ordered_json::array();
  for (const std::string& name : settings.agent_process_names) names.push_back(lossy(name));
  j["agentProcessNames"] = std::move(names);
  j["updates"] = to_json(settings.updates);
  j["keepLibrary"] = settings.keep_library;
  j["downloadMissing"] = settings.download_missing;
  return j;
}

ordered_json to_json(const Version& version) {
  ordered_json j = ordered_json::object();
  j["id"] = lossy(version.id);
  j["label"] = lossy(version.label);
  j["executable"] = text::path_text(version.executable);
  j["os"] = os_text(version.os);
  if (version.port) j["port"] = *version.port;
  j["createdAt"] = version.created_at;
  j["managed"] = version.managed;
  if (version.detected) j["detected"] = lossy(*version.detected);
  return j;
}

ordered_json to_json(const Environment& environment) {
  ordered_json j = ordered_json::object();
  j["id"] = lossy(environment.id);
  j["name"] = lossy(environment.name);
  j["url"] = lossy(environment.url);
  if (environment.version_id) j["versionId"] = lossy(*environment.version_id);
  j["favorite"] = environment.favorite;
  if (environment.last_used_at) j["lastUsedAt"] = *environment.last_used_at;
  j["notes"] = lossy(environment.notes);
  j["createdAt"] = environment.created_at;
  return j;
}

ordered_json to_json(const Config& config) {
  ordered_json j = ordered_json::object();
  j["schema"] = config.schema;
  j["settings"] = to_json(config.settings);
  ordered_json versions = ordered_json::array();
  for (const Version& v : config.versions) versions.push_back(to_json(v));
  j["versions"] = std::move(versions);
  ordered_json environments = ordered_json::array();
  for (const Environment& e : config.environments) environments.push_back(to_json(e));
  j["environments"] = std::move(environments);
  return j;
}

std::string to_pretty_text(const Config& config) {
  return to_json(config).dump(2, ' ', false, kReplace);
}

std::string to_compact_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, kReplace);
}

namespace {

using json_read::Result;

using json_read::describe;
using json_read::invalid_type;
using json_read::read_bool;
using json_read::read_optional;
using json_read::read_string;
using json_read::read_unsigned;
template <class J, class T>
using Field = json_read::Field<J, T>;

template <class J>
Result read_u16(const J& v, std::uint16_t& out) {
  return read_unsigned(v, out, "u16");
}
template <class J>
Result read_u32(const J& v, std::uint32_t& out) {
  return read_unsigned(v, out, "u32");
}
template <class J>
Result read_u64(const J& v, std::uint64_t& out) {
  return read_unsigned(v, out, "u64");
}

template <class J>
Result read_path(const J& v, std::filesystem::path& out) {
  if (!v.is_string()) return invalid_type(v, "a path string");
  out = std::filesystem::path(v.template get_ref<const typename J::string_t&>());
  return {};
}

template <class J>
Result read_os(const J& v, OsKind& out) {
  if (!v.is_string()) return invalid_type(v, "enum OsKind");
  const auto& s = v.template get_ref<const typename J::string_t&>();
  const auto os = os_from_text(s);
  if (!os) {
    return std::unexpected("unknown variant `" + text::lossy_utf8(s) +
                           "`, expected one of `windows`, `macos`, `linux`");
  }
  out = *os;
  return {};
}

template <class J>
Result read_string_list(const J& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const J& item : v) {
    std::string s;
    if (auto r = read_string(item, s); !r) return r;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

// An array must reach the last required field.
template <class T, class J, std::size_t N>
std::expected<T, std::string> read_record(const J& v, const std::array<Field<J, T>, N>& fields,
                                          std::string_view name) {
  std::size_t needed = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required) needed = i + 1;
  }
  return json_read::read_record(
      v, fields, name, [&](std::size_t size) -> std::optional<std::string> {
        if (size >= needed) return std::nullopt;
        return "invalid length " + std::to_string(size) + ", expected " + std::string(name) +
               " with at least " + std::to_string(needed) + " elements";
      });
}

template <class J>
const std::array<Field<J, UpdatePrefs>, 3>& update_prefs_fields() {
  static const std::array<Field<J, UpdatePrefs>, 3> fields{{
      {"autoCheck", false, [](const J& v, UpdatePrefs& r) { return read_bool(v, r.auto_check); }},
      {"channel", false, [](const J& v, UpdatePrefs& r) { return read_string(v, r.channel); }},
      {"skipped", false,
       [](const J& v, UpdatePrefs& r) { return read_optional(v, r.skipped, read_string<J>); }},
  }};
  return fields;
}

template <class J>
const std::array<Field<J, Settings>, 9>& settings_fields() {
  static const std::array<Field<J, Settings>, 9> fields{{
      {"browserPath", false,
       [](const J& v, Settings& r) { return read_optional(v, r.browser_path, read_path<J>); }},
      {"openBrowser", false, [](const J& v, Settings& r) { return read_bool(v, r.open_browser); }},
      {"killOthers", false, [](const J& v, Settings& r) { return read_bool(v, r.kill_others); }},
      {"killTimeoutMs", false,
       [](const J& v, Settings& r) { return read_u64(v, r.kill_timeout_ms); }},
      {"startTimeoutMs", false,
       [](const J& v, Settings& r) { return read_u64(v, r.start_timeout_ms); }},
      {"agentProcessNames", false,
       [](const J& v, Settings& r) { return read_string_list(v, r.agent_process_names); }},
      {"updates", false,
       [](const J& v, Settings& r) -> Result {
         auto prefs = read_record(v, update_prefs_fields<J>(), "struct UpdatePrefs");
         if (!prefs) return std::unexpected(prefs.error());
         r.updates = std::move(*prefs);
         return {};
       }},
      {"keepLibrary", false, [](const J& v, Settings& r) { return read_bool(v, r.keep_library); }},
      {"downloadMissing", false,
       [](const J& v, Settings& r) { return read_bool(v, r.download_missing); }},
  }};
  return fields;
}

template <class J>
const std::array<Field<J, Version>, 8>& version_fields() {
  static const std::array<Field<J, Version>, 8> fields{{
      {"id", true, [](const J& v, Version& r) { return read_string(v, r.id); }},
      {"label", true, [](const J& v, Version& r) { return read_string(v, r.label); }},
      {"executable", true, [](const J& v, Version& r) { return read_path(v, r.executable); }},
      {"os", false, [](const J& v, Version& r) { return read_os(v, r.os); }},
      {"port", false, [](const J& v, Version& r) { return read_optional(v, r.port, read_u16<J>); }},
      {"createdAt", false, [](const J& v, Version& r) { return read_u64(v, r.created_at); }},
      {"managed", false, [](const J& v, Version& r) { return read_bool(v, r.managed); }},
      {"detected", false,
       [](const J& v, Version& r) { return read_optional(v, r.detected, read_string<J>); }},
  }};
  return fields;
}

template <class J>
const std::array<Field<J, Environment>, 8>& environment_fields() {
  static const std::array<Field<J, Environment>, 8> fields{{
      {"id", true, [](const J& v, Environment& r) { return read_string(v, r.id); }},
      {"name", true, [](const J& v, Environment& r) { return read_string(v, r.name); }},
      {"url", true, [](const J& v, Environment& r) { return read_string(v, r.url); }},
      {"versionId", false,
       [](const J& v, Environment& r) { return read_optional(v, r.version_id, read_string<J>); }},
      {"favorite", false, [](const J& v, Environment& r) { return read_bool(v, r.favorite); }},
      {"lastUsedAt", false,
       [](const J& v, Environment& r) { return read_optional(v, r.last_used_at, read_u64<J>); }},
      {"notes", false, [](const J& v, Environment& r) { return read_string(v, r.notes); }},
      {"createdAt", false, [](const J& v, Environment& r) { return read_u64(v, r.created_at); }},
  }};
  return fields;
}

template <class T, class J, std::size_t N>
Result read_record_list(const J& v, std::vector<T>& out, const std::array<Field<J, T>, N>& fields,
                        std::string_view name) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> list;
  list.reserve(v.size());
  for (const J& item : v) {
    auto record = read_record(item, fields, name);
    if (!record) return std::unexpected(record.error());
    list.push_back(std::move(*record));
  }
  out = std::move(list);
  return {};
}

template <class J>
const std::array<Field<J, Config>, 4>& config_fields() {
  static const std::array<Field<J, Config>, 4> fields{{
      {"schema", false, [](const J& v, Config& r) { return read_u32(v, r.schema); }},
      {"settings", false,
       [](const J& v, Config& r) -> Result {
         auto settings = read_record(v, settings_fields<J>(), "struct Settings");
         if (!settings) return std::unexpected(settings.error());
         r.settings = std::move(*settings);
         return {};
       }},
      {"versions", false,
       [](const J& v, Config& r) {
         return read_record_list(v, r.versions, version_fields<J>(), "struct Version");
       }},
      {"environments", false,
       [](const J& v, Config& r) {
         return read_record_list(v, r.environments, environment_fields<J>(), "struct Environment");
       }},
  }};
  return fields;
}

// Builds the document while the parser reads it, refusing a key given twice in one object. The
// parser itself refuses comments and anything but white space after the document.
class StrictBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool b) override { return put(json(b)); }
  bool number_integer(number_integer_t n) override { return put(json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(json(n)); }
  bool number_float(number_float_t n, const string_t&) override { return put(json(n)); }
  bool string(string_t& s) override { return put(json(std::move(s))); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    open_.push_back(place(json::object()));
    return true;
  }
  bool key(string_t& k) override {
    if (open_.back()->contains(k)) {
      error = "duplicate field `" + text::lossy_utf8(k) + "`";
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Only the innermost open container ever grows, so pointers to the open ones stay valid.
  std::vector<json*> open_;
  std::string key_;

  json* place(json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
};

template <class J>
std::expected<Settings, std::string> settings_from(const J& value) {
  try {
    return read_record(value, settings_fields<J>(), "struct Settings");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("byte-order mark before the document");
  try {
    StrictBuilder builder;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true, false)) {
      return std::unexpected(builder.error.empty() ? "invalid JSON" : builder.error);
    }
    return read_record(builder.root, config_fields<nlohmann::json>(), "struct Config");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value) {
  return settings_from(value);
}

std::expected<Settings, std::string> settings_from_value(const nlohmann::ordered_json& value) {
  return settings_from(value);
}

}  // namespace corvale::model
