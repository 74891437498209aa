// The permission check for the framework's and plugins' commands ("plugin:<module>|<command>").
#pragma once

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvale::desktop {

struct CatalogueCommand {
  std::string_view name;
  bool in_default;  // part of its module's default set
};

struct CatalogueModule {
  std::string_view name;  // "window", "event", "dialog", …
  bool core;              // a core module: its permissions are named "core:<module>:…"
  std::span<const CatalogueCommand> commands;
};

// Every module of the framework and its plugins, with every command it has.
std::span<const CatalogueModule> catalogue();

// "plugin:<module>|<command>"
std::string full_command_name(std::string_view module, std::string_view command);

struct GrantSpec {
  std::string identifier;
  std::vector<std::string> windows;  // window label patterns ('*' matches any run)
  bool local = true;                 // pages of the application's own origin
  std::vector<std::string> remote;   // URL patterns of remote pages
  std::vector<std::string> permissions;
  std::vector<std::string> deny;
};

struct Origin {
  bool local = false;
  std::string url;
};

class Acl {
 public:
  // Resolves permission identifiers ("core:default", "dialog:allow-open", …) against the
  // catalogue; an unknown identifier is an error.
  static std::expected<Acl, Error> resolve(const std::vector<GrantSpec>& grants);

  // Nothing granted at all.
  Acl() = default;

  // True when the call may run. Own commands (no "plugin:" prefix) of local pages are not
  // checked; the application declares no permission of its own, so remote pages never get them.
  bool allows(std::string_view command, std::string_view window_label, const Origin& origin) const;

  // The commands a window label and origin may call (for inspection).
  std::set<std::string> opened(std::string_view window_label, const Origin& origin) const;

  static std::string refusal(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
  }

 private:
  struct Resolved {
    std::vector<std::string> windows;
    bool local;
    std::vector<std::string> remote;
    std::set<std::string> allowed;
    std::set<std::string> denied;
  };
  bool matches(const Resolved& r, std::string_view label, const Origin& origin) const;
  std::vector<Resolved> grants_;
};

// Glob match where '*' matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvale::desktop
