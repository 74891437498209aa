// What both sides of the command bridge read: the error record that commands reject with, the
// result records, the readers of the argument records, and the way one answer reaches the page.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handle.hpp"
#include "launcher.hpp"
#include "library.hpp"
#include "model.hpp"
#include "procs.hpp"
#include "service.hpp"

namespace corvale::app {

struct ApiError {
  std::string message;
  std::optional<std::string> code;       // only ever "needs_version"
  std::optional<std::string> suggested;  // a registered version's id, with "needs_version"

  static ApiError from(const ServiceError& error);
  static ApiError from(const library::LibraryError& error);
  // A worker that failed unexpectedly: the command's fixed text (ending in ": ") and the
  // failure's own description.
  static ApiError unexpected_failure(std::string_view fixed_text, std::string_view description);

  bool operator==(const ApiError&) const = default;
};

// Keys in alphabetical order ("code", "message", "suggested"); absent ones are left out.
nlohmann::ordered_json to_json(const ApiError& error);

// The running platform as the state names it.
inline constexpr std::string_view kPlatform = "macos";

struct StatePayload {
  model::Config config;
  std::vector<procs::ProcInfo> running;
  std::string data_path;  // lossy UTF-8
  std::optional<std::string> warning;
  std::string platform{kPlatform};
};

StatePayload state_payload(ViewState view);
// config, running, dataPath, warning (null when absent), platform.
nlohmann::ordered_json to_json(const StatePayload& payload);
// The same answer straight from the held service, over a fresh process snapshot: the
// configuration is written from where it lies, never copied.
nlohmann::ordered_json state_json(const Service& service);

struct ActivateOut {
  launcher::ActivationReport report;
  std::optional<std::string> auto_assigned;
};

// The report's eleven keys inline, then "autoAssigned" only when present.
nlohmann::ordered_json to_json(const ActivateOut& out);

struct ImportOut {
  StatePayload state;
  model::Version version;
  bool reused = false;
};

nlohmann::ordered_json to_json(const ImportOut& out);
// The same answer around a state already written (by state_json).
nlohmann::ordered_json import_json(nlohmann::ordered_json state, const model::Version& version,
                                   bool reused);

struct VersionPayload {
  std::optional<std::string> id;
  std::string label;
  std::string executable;
  std::optional<std::uint16_t> port;
  bool operator==(const VersionPayload&) const = default;
};

struct ImportPayload {
  std::string path;
  std::optional<std::string> label;
  std::optional<std::uint16_t> port;
  bool operator==(const ImportPayload&) const = default;
};

struct EnvironmentPayload {
  std::optional<std::string> id;
  std::string name;
  std::string url;
  std::optional<std::string> version_id;
  bool favorite = false;
  std::string notes;
  bool operator==(const EnvironmentPayload&) const = default;
};

// The readers of the value found under a command's argument key: the record, or the reader's
// message ("invalid type: …, expected …", "missing field `…`", "invalid length …", …).
std::expected<VersionPayload, std::string> read_version_payload(const nlohmann::json& value);
std::expected<ImportPayload, std::string> read_import_payload(const nlohmann::json& value);
std::expected<EnvironmentPayload, std::string> read_environment_payload(
    const nlohmann::json& value);
// Plain arguments under the same rules: a text ("a string"), an optional text (null is none),
// a boolean ("a boolean").
std::expected<std::string, std::string> read_text(const nlohmann::json& value);
std::expected<std::optional<std::string>, std::string> read_optional_text(
    const nlohmann::json& value);
std::expected<bool, std::string> read_bool(const nlohmann::json& value);

// One command's answer: the value the call resolves with, or the value it rejects with (an
// ApiError's object, or a plain text).
using Reply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

inline Reply reject(const ApiError& error) {
  return std::unexpected(to_json(error));
}
inline Reply reject_text(std::string text) {
  return std::unexpected(nlohmann::ordered_json(std::move(text)));
}

// Reads the value under a required key with `reader`. A missing key or a refused value is the
// bridge's plain-text rejection ("command {} missing required key {}" or the reader's message,
// wrapped in "invalid args `{}` for command `{}`: {}").
template <class Reader>
auto read_arg(const desktop::Call& call, std::string_view key, Reader reader)
    -> std::expected<typename decltype(reader(std::declval<const nlohmann::json&>()))::value_type,
                     std::string> {
  auto value = call.required(key);
  if (!value) return std::unexpected(value.error());
  auto read = reader(value->get());
  if (!read) return std::unexpected(call.invalid_args(key, read.error()));
  return std::move(*read);
}

// Sends the reply through the call's responder.
void answer(const desktop::Responder& responder, const Reply& reply);

}  // namespace corvale::app
