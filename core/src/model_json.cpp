// The JSON forms of the records: the writers, and the strict reader shared by the configuration
// file and the bridge.
#include <array>
#include <limits>
#include <span>

#include "json_parse.hpp"
#include "json_read.hpp"
#include "json_write.hpp"
#include "model.hpp"
#include "text.hpp"

namespace corvale::model {

namespace {

using nlohmann::ordered_json;

using json_write::TextWriter;

// Builds the same records as values, for answers that embed them.
class TreeWriter {
 public:
  // Takes the first value put while nothing is open, which for a record is its outermost object.
  // It is complete once that object has been ended, and only then may it be moved out.
  ordered_json root;

  // put stores the empty container in its parent first and answers its final address, so later
  // values go straight into place. Each begin needs its end: without it, the following siblings
  // would land inside this container.
  void begin_object() { open_.push_back(put(ordered_json::object())); }
  void end_object() { open_.pop_back(); }
  void begin_array() { open_.push_back(put(ordered_json::array())); }
  void end_array() { open_.pop_back(); }
  // Only a view is kept until the next value is put, so the text must live that long. The emitters
  // pass string literals, which do.
  void key(std::string_view k) { key_ = k; }
  // Nothing to do, since put appends to an open array by itself. The function exists because emit
  // and emit_list call it before each list item, whichever writer they are given.
  void element() {}

  void null() { put(nullptr); }
  void boolean(bool b) { put(b); }
  void number(std::uint64_t n) { put(n); }
  // Paths and names can hold bytes that are not UTF-8, and nlohmann's dump throws on those by
  // default, so they are replaced before they enter the tree.
  void text(std::string_view s) { put(text::lossy_utf8(s)); }

 private:
  // Only the innermost open container grows, so pointers to the open ones stay valid.
  ordered_json* put(ordered_json value) {
    // With no container open the value is the whole result, and a second one would replace the
    // first.
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    ordered_json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // emplace on an ordered_json object adds new keys at the end, which keeps the order of the
    // emit calls. A key already present would keep its old value, so an emitter must name each key
    // once per object.
    return &*parent.emplace(std::string(key_), std::move(value)).first;
  }

  // The path from the root to the innermost open container, whose last entry receives the next
  // value. Empty before the first begin and after the last end.
  std::vector<ordered_json*> open_;
  // Read only when the parent is an object. Inside an array it still holds the name of an earlier
  // member and is ignored.
  std::string_view key_;
};

// The records' one layout: keys in declaration order, absent optional fields left out
// (browserPath written as null).
template <class Out>
void emit(Out& out, const UpdatePrefs& prefs) {
  out.begin_object();
  out.key("autoCheck");
  out.boolean(prefs.auto_check);
  out.key("channel");
  out.text(prefs.channel);
  // Absence is shown by the missing key, not by null. The matching row in update_prefs_fields is
  // not required, so the reader accepts the shorter object.
  if (prefs.skipped) {
    out.key("skipped");
    out.text(*prefs.skipped);
  }
  out.end_object();
}

// The keys must match the rows of settings_fields letter for letter, because the writer and the
// reader share no table. A key renamed on one side only breaks the round trip.
template <class Out>
void emit(Out& out, const Settings& settings) {
  out.begin_object();
  out.key("browserPath");
  if (settings.browser_path) {
    // native() gives the path's own bytes, with no quoting or separator change, so that read_path
    // can build the same path from them again.
    out.text(settings.browser_path->native());
  } else {
    out.null();
  }
  out.key("openBrowser");
  out.boolean(settings.open_browser);
  out.key("killOthers");
  out.boolean(settings.kill_others);
  out.key("killTimeoutMs");
  out.number(settings.kill_timeout_ms);
  out.key("startTimeoutMs");
  out.number(settings.start_timeout_ms);
  out.key("agentProcessNames");
  out.begin_array();
  for (const std::string& name : settings.agent_process_names) {
    out.element();
    out.text(name);
  }
  out.end_array();
  out.key("updates");
  // The key set just above is used up by the nested begin_object, so nothing may be written
  // between the two calls.
  emit(out, settings.updates);
  out.key("keepLibrary");
  out.boolean(settings.keep_library);
  out.key("downloadMissing");
  out.boolean(settings.download_missing);
  out.end_object();
}

// A version without port and detected is written with six keys, one with both has eight. The names
// must agree with version_fields.
template <class Out>
void emit(Out& out, const Version& version) {
  out.begin_object();
  out.key("id");
  out.text(version.id);
  out.key("label");
  out.text(version.label);
  out.key("executable");
  out.text(version.executable.native());
  out.key("os");
  // Written as a word, not as the enum's number, because read_os accepts only the words
  // os_from_text knows.
  out.text(os_text(version.os));
  if (version.port) {
    out.key("port");
    // The writers take 64-bit numbers. The braces allow only a widening conversion, so a later
    // change of the port to a type that does not fit fails to compile.
    out.number(std::uint64_t{*version.port});
  }
  out.key("createdAt");
  out.number(version.created_at);
  out.key("managed");
  out.boolean(version.managed);
  if (version.detected) {
    out.key("detected");
    out.text(*version.detected);
  }
  out.end_object();
}

// The names must agree with environment_fields. An environment with no version that was never used
// lacks versionId and lastUsedAt, so a reader can tell "never" from a time of 0.
template <class Out>
void emit(Out& out, const Environment& environment) {
  out.begin_object();
  out.key("id");
  out.text(environment.id);
  out.key("name");
  out.text(environment.name);
  out.key("url");
  out.text(environment.url);
  if (environment.version_id) {
    out.key("versionId");
    out.text(*environment.version_id);
  }
  out.key("favorite");
  out.boolean(environment.favorite);
  if (environment.last_used_at) {
    out.key("lastUsedAt");
    out.number(*environment.last_used_at);
  }
  out.key("notes");
  out.text(environment.notes);
  out.key("createdAt");
  out.number(environment.created_at);
  out.end_object();
}

// The emit overloads for the list's records must stand above this template. With TextWriter,
// lookup by argument does not search this unnamed namespace, so an overload declared further down
// would not be found.
template <class Out, class Record>
void emit_list(Out& out, const std::vector<Record>& list) {
  out.begin_array();
  for (const Record& record : list) {
    out.element();
    emit(out, record);
  }
  out.end_array();
}

// The schema comes as its own parameter and config.schema is not looked at, so to_pretty_text can
// write another number without copying or changing the configuration.
template <class Out>
void emit(Out& out, const Config& config, std::uint32_t schema) {
  out.begin_object();
  out.key("schema");
  out.number(std::uint64_t{schema});
  out.key("settings");
  emit(out, config.settings);
  out.key("versions");
  emit_list(out, config.versions);
  out.key("environments");
  emit_list(out, config.environments);
  out.end_object();
}

// Serves the records whose emit takes only a writer and the record. Config needs the schema as
// well and therefore builds its tree in its own to_json.
template <class Record>
ordered_json tree_of(const Record& record) {
  TreeWriter tree;
  emit(tree, record);
  // The move must be spelled out: root is a member of a local object, and returning it plainly
  // would copy the whole tree.
  return std::move(tree.root);
}

}  // namespace

ordered_json to_json(const UpdatePrefs& prefs) {
  return tree_of(prefs);
}

ordered_json to_json(const Settings& settings) {
  return tree_of(settings);
}

ordered_json to_json(const Version& version) {
  return tree_of(version);
}

ordered_json to_json(const Environment& environment) {
  return tree_of(environment);
}

ordered_json to_json(const Config& config) {
  TreeWriter tree;
  emit(tree, config, config.schema);
  return std::move(tree.root);
}

std::string to_pretty_text(const Config& config) {
  return to_pretty_text(config, config.schema);
}

std::string to_pretty_text(const Config& config, std::uint32_t schema) {
  // With two versions and three environments this reserves 1024 + 384 * 5 = 2944 bytes. It is only
  // an estimate, and a longer text still grows as needed.
  std::string out;
  // About what a record takes, so that the text is seldom moved while it grows.
  out.reserve(1024 + 384 * (config.versions.size() + config.environments.size()));
  TextWriter writer(out, true);
  emit(writer, config, schema);
  return out;
}

namespace {

using json_read::Result;

using json_read::describe;
using json_read::invalid_type;
using json_read::read_bool;
using json_read::read_optional;
using json_read::read_string;
using json_read::read_unsigned;
// One row of a record's table: the key, whether it is required, and the function that reads the
// value into the record.
template <class J, class T>
using Field = json_read::Field<J, T>;

// Gives read_unsigned the two-parameter shape that read_optional expects for the port. The type
// name passed along must match the width of `out`, here and in the two readers below.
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

// Takes the string's bytes as the path without checking that it exists or is non-empty. The
// reference from get_ref avoids a copy of the string before the path makes its own.
template <class J>
Result read_path(const J& v, std::filesystem::path& out) {
  if (!v.is_string()) return invalid_type(v, "a path string");
  out = std::filesystem::path(v.template get_ref<const typename J::string_t&>());
  return {};
}

// The match is exact, so "linux" is read and "Linux" is refused. On failure `out` keeps its value,
// and the offending text is made valid UTF-8 before it goes into the message.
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

// The list is built aside and moved over only when each item has been read, so a bad item leaves
// `out` as it was. A list that is read replaces the default agent names instead of adding to them,
// and an empty array leaves none.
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
  // Ends as the position after the last required row. For Version the required rows are the first
  // three, giving 3, so an array of two elements is refused. For Settings no row is required and
  // it stays 0, which lets an empty array through.
  std::size_t needed = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required) needed = i + 1;
  }
  // The shared reader gets this rule as a callback, which answers nothing when the length is
  // acceptable and the complete message when it is not.
  return json_read::read_record(
      v, fields, name, [&](std::size_t size) -> std::optional<std::string> {
        if (size >= needed) return std::nullopt;
        return "invalid length " + std::to_string(size) + ", expected " + std::string(name) +
               " with at least " + std::to_string(needed) + " elements";
      });
}

// A template on the JSON type, because the same rows serve the file parser's values and both
// nlohmann types. The table is a local static, built on first use once per type, so the reference
// stays valid.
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

// No row is required, so a settings object may leave out any key. A new setting needs a row here,
// a line in emit and a larger array size.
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
         // The nested record is read into a value of its own and moved in only on success. Its
         // error is passed up unchanged.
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

// Row order counts: read_record derives the shortest accepted array from the position of the last
// required row. Moving a required row further down would refuse arrays that are accepted now.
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

// id, name and url are required, so an array needs at least three elements here too. The optional
// ids and times go through read_optional, which keeps "absent" apart from an empty text or 0.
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

// One bad record fails the whole list: its message is returned as it is, the records already read
// are dropped, and `out` is not touched.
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

// The top of the table tree: its rows lead to the settings, version and environment tables, so
// those must be declared above. The schema is only read as a number here, not compared with a
// known one.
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

// One body for both nlohmann types. Exceptions thrown while reading become the error text, so
// callers have a single way of failing to handle.
template <class J>
std::expected<Settings, std::string> settings_from(const J& value) {
  try {
    return read_record(value, settings_fields<J>(), "struct Settings");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Checks at compile time that the parser's value offers what the reading templates ask of it. A
// mismatch is reported here instead of deep inside a field table.
static_assert(json_read::ReadableValue<json_parse::Value>);

std::expected<Config, std::string> parse_config(std::string_view text) {
  // Looked for before parsing, so that a file saved with such a mark gets a message naming the
  // cause.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("byte-order mark before the document");
  try {
    // The document stays in scope until the record is built. Config owns its strings and paths, so
    // the result does not depend on the document or on `text` afterwards.
    auto document = json_parse::Document::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return read_record(document->root(), config_fields<json_parse::Value>(), "struct Config");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value) {
  return settings_from(value);
}

// json and ordered_json are distinct types, so each needs its own overload and gets its own set of
// tables.
std::expected<Settings, std::string> settings_from_value(const nlohmann::ordered_json& value) {
  return settings_from(value);
}

}  // namespace corvale::model
