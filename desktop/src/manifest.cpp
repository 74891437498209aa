/*
 * Turns the manifest's JSON text into a checked Manifest. parse_manifest walks the sections and
 * lets one Reader copy each value over the default already in the target field, so an absent key
 * keeps its default. A wrong value does not stop the walk: Reader keeps the first complaint, which
 * is turned into the result's error near the end. A list or object of the wrong shape where
 * entries must be walked returns at once instead. The version is parsed last, from text read
 * earlier.
 */
#include "manifest.hpp"

#include <charconv>

namespace corvale::desktop {
namespace {

using nlohmann::json;

// Its readers return nothing about failure, so whoever uses one must look at error before trusting
// the fields it filled.
struct Reader {
  std::string error;

  // An explicit null counts as a missing key, so "title": null keeps the default instead of
  // raising a type error.
  const json* at(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  // Only the first failure is kept. A label of 5 is reported as "must be a text", although the
  // empty label it leaves behind fails a later check as well.
  bool fail(std::string_view where, std::string_view what) {
    if (error.empty()) error = "manifest: `" + std::string(where) + "` " + std::string(what);
    return false;
  }
  void text(const json& obj, std::string_view key, std::string& out, std::string_view where) {
    if (const json* v = at(obj, key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        fail(where, "must be a text");
    }
  }
  void flag(const json& obj, std::string_view key, bool& out, std::string_view where) {
    if (const json* v = at(obj, key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        fail(where, "must be a boolean");
    }
  }
  // Accepts 0 to 999999, which always fits an int. A number written as 800.0 is stored as floating
  // point and refused, and an unsigned value too large for long long turns negative in the
  // conversion and is refused too.
  void number(const json& obj, std::string_view key, int& out, std::string_view where) {
    if (const json* v = at(obj, key)) {
      if (v->is_number_integer() && v->get<long long>() >= 0 && v->get<long long>() < 1'000'000)
        out = v->get<int>();
      else
        fail(where, "must be a non-negative integer");
    }
  }
  // Looks the key up first so that a missing one leaves out without a value, which differs from 0.
  // After a bad value out holds 0, but the recorded error stops the manifest from being returned.
  void number(const json& obj, std::string_view key, std::optional<int>& out,
              std::string_view where) {
    if (at(obj, key)) {
      int n = 0;
      number(obj, key, n, where);
      out = n;
    }
  }
  // Appends to out instead of replacing it. Texts ahead of a bad element stay in the list, which
  // does no harm because the error rejects the whole manifest.
  void texts(const json& obj, std::string_view key, std::vector<std::string>& out,
             std::string_view where) {
    if (const json* v = at(obj, key)) {
      if (!v->is_array()) {
        fail(where, "must be a list of texts");
        return;
      }
      for (const auto& e : *v) {
        if (!e.is_string()) {
          fail(where, "must be a list of texts");
          return;
        }
        out.push_back(e.get<std::string>());
      }
    }
  }
};

// Refuses leading zeros, so "0" passes and "01" does not. from_chars takes no sign for an unsigned
// type and reports overflow; the end check refuses leftovers such as "3a".
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The cuts must come in this order. Build text may contain a dash and pre-release text may contain
// dots, so + is cut first, then -, and only then are dots sought. "1.2.3-rc.1+b-5" gives build
// "b-5", pre "rc.1" and the numbers 1, 2 and 3.
std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_u64(text.substr(0, d1), v.major) ||
      !parse_u64(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_u64(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// With duplicate labels the first in manifest order wins. The pointer leads into windows, so it is
// good only while this Manifest lives and that list is unchanged.
const WindowConfig* Manifest::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::expected<Manifest, Error> parse_manifest(std::string_view json_text) {
  // The false argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next line tests.
  json root = json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object())
    return std::unexpected(Error("manifest: not a JSON object"));

  Reader r;
  Manifest m;
  r.text(root, "productName", m.product_name, "productName");
  r.text(root, "version", m.version_text, "version");
  r.text(root, "identifier", m.identifier, "identifier");
  if (const json* pkg = r.at(root, "package"); pkg && pkg->is_object()) {
    r.text(*pkg, "name", m.package_name, "package.name");
    r.text(*pkg, "description", m.description, "package.description");
    r.text(*pkg, "authors", m.authors, "package.authors");
  }
  if (const json* build = r.at(root, "build"); build && build->is_object())
    r.text(*build, "pageDir", m.page_dir, "build.pageDir");

  if (const json* windows = r.at(root, "windows")) {
    // Returns at once, ahead of any complaint Reader has already stored, because there are no
    // entries to walk.
    if (!windows->is_array()) return std::unexpected(Error("manifest: `windows` must be a list"));
    for (const auto& w : *windows) {
      if (!w.is_object()) return std::unexpected(Error("manifest: a window must be an object"));
      WindowConfig c;
      r.text(w, "label", c.label, "windows.label");
      r.flag(w, "create", c.create, "windows.create");
      r.text(w, "url", c.url, "windows.url");
      r.text(w, "title", c.title, "windows.title");
      r.number(w, "width", c.width, "windows.width");
      r.number(w, "height", c.height, "windows.height");
      r.number(w, "minWidth", c.min_width, "windows.minWidth");
      r.number(w, "minHeight", c.min_height, "windows.minHeight");
      r.number(w, "maxWidth", c.max_width, "windows.maxWidth");
      r.number(w, "maxHeight", c.max_height, "windows.maxHeight");
      r.number(w, "x", c.x, "windows.x");
      r.number(w, "y", c.y, "windows.y");
      r.flag(w, "center", c.center, "windows.center");
      r.flag(w, "resizable", c.resizable, "windows.resizable");
      r.flag(w, "decorations", c.decorations, "windows.decorations");
      r.flag(w, "visible", c.visible, "windows.visible");
      r.flag(w, "focus", c.focus, "windows.focus");
      // Read as text first so that a missing theme stays empty and leaves the default,
      // Theme::system; other unknown names are refused.
      std::string theme;
      r.text(w, "theme", theme, "windows.theme");
      if (theme == "dark")
        c.theme = Theme::dark;
      else if (theme == "light")
        c.theme = Theme::light;
      else if (!theme.empty())
        r.fail("windows.theme", "must be \"dark\" or \"light\"");
      if (c.label.empty()) r.fail("windows.label", "must not be empty");
      m.windows.push_back(std::move(c));
    }
  }

  if (const json* sec = r.at(root, "security"); sec && sec->is_object()) {
    r.text(*sec, "csp", m.csp, "security.csp");
    r.flag(*sec, "freezePrototype", m.freeze_prototype, "security.freezePrototype");
  }
  if (const json* bridge = r.at(root, "bridge"); bridge && bridge->is_object())
    r.flag(*bridge, "inject", m.bridge_inject, "bridge.inject");

  if (const json* plugins = r.at(root, "plugins")) {
    if (!plugins->is_object())
      return std::unexpected(Error("manifest: `plugins` must be an object"));
    // The whole object is kept for plugins to read their own settings, while the updater's part is
    // also copied into typed fields.
    m.plugins = *plugins;
    if (const json* up = r.at(*plugins, "updater"); up && up->is_object()) {
      r.texts(*up, "endpoints", m.updater.endpoints, "plugins.updater.endpoints");
      r.text(*up, "pubkey", m.updater.pubkey, "plugins.updater.pubkey");
      r.flag(*up, "requireSignedVersion", m.updater.require_signed_version,
             "plugins.updater.requireSignedVersion");
      if (const json* win = r.at(*up, "windows"); win && win->is_object())
        r.text(*win, "installMode", m.updater.windows_install_mode,
               "plugins.updater.windows.installMode");
    }
  }

  if (const json* icons = r.at(root, "icons"); icons && icons->is_object()) {
    r.text(*icons, "window", m.window_icon, "icons.window");
    r.texts(*icons, "bundle", m.bundle_icons, "icons.bundle");
  }

  if (const json* grants = r.at(root, "grants")) {
    if (!grants->is_array()) return std::unexpected(Error("manifest: `grants` must be a list"));
    for (const auto& g : *grants) {
      if (!g.is_object()) return std::unexpected(Error("manifest: a grant must be an object"));
      GrantSpec s;
      r.text(g, "identifier", s.identifier, "grants.identifier");
      r.texts(g, "windows", s.windows, "grants.windows");
      r.flag(g, "local", s.local, "grants.local");
      r.texts(g, "remote", s.remote, "grants.remote");
      r.texts(g, "permissions", s.permissions, "grants.permissions");
      r.texts(g, "deny", s.deny, "grants.deny");
      m.grants.push_back(std::move(s));
    }
  }

  // Checked before the version is parsed, so a version of the wrong type is reported as such and
  // not as a malformed version. A missing version is empty text and fails in SemVer::parse.
  if (!r.error.empty()) return std::unexpected(Error(r.error));
  auto version = SemVer::parse(m.version_text);
  if (!version) return std::unexpected(Error("manifest: `version` is not a semantic version"));
  m.version = *version;
  if (m.product_name.empty()) return std::unexpected(Error("manifest: `productName` is missing"));
  return m;
}

}  // namespace corvale::desktop
