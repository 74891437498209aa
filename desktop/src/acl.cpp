/*
 * Decides which commands a window may call, given its label and the origin of its content. A
 * constant catalogue lists the modules and their commands, and marks those in each module's
 * default set. Resolving turns the permission identifiers of each grant into sets of full command
 * names, so a later check needs only pattern matches and set lookups. A check combines all grants
 * that match the window and origin, and a denial in one of them outweighs an allowance in another.
 * The listing of opened commands asks that same check for each catalogue entry, so the two cannot
 * disagree.
 */
#include "acl.hpp"

#include <algorithm>
#include <array>

namespace corvale::desktop {
namespace {

constexpr bool D = true;   // in the default set
constexpr bool N = false;  // allow/deny permissions only

// The array size must be kept in step with the list: surplus entries do not compile, but a size
// too large pads the array with value-initialized elements.
constexpr std::array<CatalogueCommand, 13> kApp = {{
    {"name", D},
    {"identifier", D},
    {"version", D},
    {"bundle_type", D},
    {"framework_version", D},
    {"supports_multiple_windows", D},
    {"register_listener", D},
    {"remove_listener", D},
    {"exit", N},
    {"hide", N},
    {"show", N},
    {"set_theme", N},
    {"set_dock_visibility", N},
}};

constexpr std::array<CatalogueCommand, 4> kEvent = {{
    {"emit", D},
    {"emit_to", D},
    {"listen", D},
    {"unlisten", D},
}};

constexpr std::array<CatalogueCommand, 5> kImage = {{
    {"new", D},
    {"from_bytes", D},
    {"from_path", D},
    {"rgba", D},
    {"size", D},
}};

constexpr std::array<CatalogueCommand, 22> kMenu = {{
    {"new", D},
    {"append", D},
    {"prepend", D},
    {"insert", D},
    {"remove", D},
    {"remove_at", D},
    {"items", D},
    {"get", D},
    {"popup", D},
    {"create_default", D},
    {"set_as_app_menu", D},
    {"set_as_window_menu", D},
    {"set_as_help_menu", D},
    {"set_as_windows_menu", D},
    {"text", D},
    {"set_text", D},
    {"is_enabled", D},
    {"set_enabled", D},
    {"set_accelerator", D},
    {"is_checked", D},
    {"set_checked", D},
    {"set_icon", D},
}};

constexpr std::array<CatalogueCommand, 9> kPath = {{
    {"basename", D},
    {"dirname", D},
    {"extname", D},
    {"is_absolute", D},
    {"join", D},
    {"normalize", D},
    {"resolve", D},
    {"resolve_directory", D},
    {"resolve_program", D},
}};

constexpr std::array<CatalogueCommand, 1> kResources = {{
    {"close", D},
}};

constexpr std::array<CatalogueCommand, 16> kTray = {{
    {"new", D},
    {"find", D},
    {"remove", D},
    {"set_icon", D},
    {"set_icon_as_template", D},
    {"set_menu", D},
    {"get_menu", D},
    {"set_show_menu_on_left_click", D},
    {"set_tooltip", D},
    {"tooltip", D},
    {"set_title", D},
    {"title", D},
    {"set_visible", D},
    {"is_visible", D},
    {"set_temp_dir_path", D},
    {"rect", D},
}};

constexpr std::array<CatalogueCommand, 13> kWebview = {{
    {"list", D},
    {"position", D},
    {"size", D},
    {"toggle_devtools", D},
    {"create", N},
    {"close", N},
    {"set_position", N},
    {"set_size", N},
    {"set_focus", N},
    {"set_zoom", N},
    {"reparent", N},
    {"print", N},
    {"clear_browsing_data", N},
}};

constexpr std::array<CatalogueCommand, 47> kWindow = {{
    {"list", D},
    {"available_monitors", D},
    {"current_monitor", D},
    {"primary_monitor", D},
    {"monitor_from_point", D},
    {"cursor_position", D},
    {"scale_factor", D},
    {"inner_position", D},
    {"outer_position", D},
    {"inner_size", D},
    {"outer_size", D},
    {"theme", D},
    {"title", D},
    {"is_fullscreen", D},
    {"is_minimized", D},
    {"is_maximized", D},
    {"is_focused", D},
    {"is_decorated", D},
    {"is_resizable", D},
    {"is_maximizable", D},
    {"is_minimizable", D},
    {"is_closable", D},
    {"is_visible", D},
    {"is_enabled", D},
    {"is_always_on_top", D},
    {"is_always_on_bottom", D},
    {"is_on_all_workspaces", D},
    {"toggle_maximize", D},
    {"create", N},
    {"close", N},
    {"destroy", N},
    {"show", N},
    {"hide", N},
    {"set_focus", N},
    {"set_size", N},
    {"set_min_size", N},
    {"set_max_size", N},
    {"set_position", N},
    {"set_title", N},
    {"set_theme", N},
    {"maximize", N},
    {"minimize", N},
    {"set_fullscreen", N},
    {"set_always_on_top", N},
    {"set_resizable", N},
    {"start_dragging", N},
    {"print", N},
}};

constexpr std::array<CatalogueCommand, 3> kDialog = {{
    {"message", D},
    {"open", D},
    {"save", D},
}};

constexpr std::array<CatalogueCommand, 4> kUpdater = {{
    {"check", D},
    {"download", D},
    {"install", D},
    {"download_and_install", D},
}};

// The flag marks core modules: their identifiers start with "core:" and "core:default" covers
// them. The dialog and updater modules have to be granted by their own identifiers, such as
// "dialog:default".
constexpr std::array<CatalogueModule, 11> kCatalogue = {{
    {"app", true, kApp},
    {"event", true, kEvent},
    {"image", true, kImage},
    {"menu", true, kMenu},
    {"path", true, kPath},
    {"resources", true, kResources},
    {"tray", true, kTray},
    {"webview", true, kWebview},
    {"window", true, kWindow},
    {"dialog", false, kDialog},
    {"updater", false, kUpdater},
}};

// Identifiers are written with dashes where command names have underscores: "set_theme" becomes
// "set-theme".
std::string dashed(std::string_view name) {
  std::string out(name);
  std::ranges::replace(out, '_', '-');
  return out;
}

// The closing colon makes the whole module name count, so one module cannot match an identifier of
// another whose name merely begins the same way.
std::string prefix(const CatalogueModule& m) {
  return m.core ? "core:" + std::string(m.name) + ":" : std::string(m.name) + ":";
}

void add_default(const CatalogueModule& m, std::set<std::string>& into) {
  for (const auto& c : m.commands) {
    if (c.in_default) into.insert(full_command_name(m.name, c.name));
  }
}

// Expands one permission identifier; "allow" or "deny" tells which single-command form is
// accepted.
bool expand(std::string_view id, bool deny, std::set<std::string>& into) {
  // The default sets exist only for allowing. As a denial, "core:default" falls through to the end
  // and is reported as unknown.
  if (!deny && id == "core:default") {
    for (const auto& m : kCatalogue) {
      if (m.core) add_default(m, into);
    }
    return true;
  }
  for (const auto& m : kCatalogue) {
    std::string p = prefix(m);
    if (!id.starts_with(p)) continue;
    // What follows the prefix: "core:window:allow-set-title" leaves "allow-set-title", then
    // "set-title" once the form is cut off, and ends up as "plugin:window|set_title".
    std::string_view rest = id.substr(p.size());
    if (!deny && rest == "default") {
      add_default(m, into);
      return true;
    }
    std::string_view form = deny ? "deny-" : "allow-";
    if (!rest.starts_with(form)) continue;
    rest.remove_prefix(form.size());
    for (const auto& c : m.commands) {
      // The catalogue name is converted, not the identifier, so a spelling with underscores such
      // as "allow-set_title" is refused.
      if (dashed(c.name) == rest) {
        into.insert(full_command_name(m.name, c.name));
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::span<const CatalogueModule> catalogue() {
  return kCatalogue;
}

// The name carries no "core:" part, so module names must be unique across core and other modules,
// or their commands would share a permission.
std::string full_command_name(std::string_view module, std::string_view command) {
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

// Matches the whole text, where '*' stands for any run of characters, even an empty one or one
// with slashes. Everything else is literal and case-sensitive. Instead of recursing, it remembers
// the latest star and the text position where that star's run ends.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it.
      // With "a*bc" on "abbc", the star first takes nothing, fails at the second b against c, then
      // takes one b and matches. Earlier stars need no retry, as the latest can absorb whatever
      // they would.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means no match: "main-*" does not match "main".
  return p == pattern.size();
}

// All or nothing: the first unknown identifier in any grant ends the work with an error naming
// that grant, so a misspelt denial cannot be silently dropped.
std::expected<Acl, Error> Acl::resolve(const std::vector<GrantSpec>& grants) {
  Acl acl;
  for (const auto& g : grants) {
    // The two empty sets are the allowed and denied names, filled by the loops below.
    Resolved r{g.windows, g.local, g.remote, {}, {}};
    for (const auto& id : g.permissions) {
      if (!expand(id, false, r.allowed))
        return std::unexpected(
            Error("grant `" + g.identifier + "`: unknown permission `" + id + "`"));
    }
    for (const auto& id : g.deny) {
      if (!expand(id, true, r.denied))
        return std::unexpected(Error("grant `" + g.identifier + "`: unknown denial `" + id + "`"));
    }
    acl.grants_.push_back(std::move(r));
  }
  return acl;
}

// Both the window label and the origin must fit. A grant without window patterns therefore applies
// nowhere.
bool Acl::matches(const Resolved& r, std::string_view label, const Origin& origin) const {
  bool window_ok =
      std::ranges::any_of(r.windows, [&](const auto& p) { return glob_match(p, label); });
  if (!window_ok) return false;
  // Local content is judged by the grant's local flag alone; the remote patterns are tried only
  // for other origins.
  if (origin.local) return r.local;
  return std::ranges::any_of(r.remote, [&](const auto& p) { return glob_match(p, origin.url); });
}

bool Acl::allows(std::string_view command, std::string_view window_label,
                 const Origin& origin) const {
  // Commands outside the plugin namespace are not governed by grants: local content may call them
  // from any window, remote content from none.
  if (!command.starts_with("plugin:")) return origin.local;
  std::string name(command);
  bool allowed = false;
  for (const auto& r : grants_) {
    if (!matches(r, window_label, origin)) continue;
    // A denial settles the answer at once, while an allowance must wait for the remaining grants,
    // since a later one may still deny. The order of grants thus makes no difference, and a denial
    // in a grant that does not match has no effect.
    if (r.denied.contains(name)) return false;
    if (r.allowed.contains(name)) allowed = true;
  }
  // Stays false when no matching grant names the command, so unlisted plugin commands are refused.
  return allowed;
}

// Covers catalogue commands only; those without the "plugin:" prefix do not appear even where they
// are permitted.
std::set<std::string> Acl::opened(std::string_view window_label, const Origin& origin) const {
  std::set<std::string> out;
  for (const auto& m : kCatalogue) {
    for (const auto& c : m.commands) {
      auto name = full_command_name(m.name, c.name);
      if (allows(name, window_label, origin)) out.insert(name);
    }
  }
  return out;
}

}  // namespace corvale::desktop
