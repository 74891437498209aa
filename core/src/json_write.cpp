/*
 * Writes parsed JSON values as text by walking them recursively and telling a TextWriter about
 * each container, key, element and scalar, so the commas come from the writer and never from the
 * walk. Strings take a quick path that copies valid UTF-8 in runs and stops only at bytes needing
 * an escape. When that path meets invalid UTF-8 it takes back what it wrote, and the caller writes
 * the whole string again with replacements.
 */
#include "json_write.hpp"

#include "text.hpp"

namespace corvale::json_write {

namespace {

// Appends `s` as a JSON string the way nlohmann writes one: the quotation mark, the reverse
// solidus and control characters escaped (four lower-case hex digits for those without a short
// form), everything else raw. Answers false, with nothing appended, when `s` is not UTF-8.
bool append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  const auto flush = [&](std::size_t i) { out.append(s.data() + run, i - run); };
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    // A whole multi-byte sequence is checked and skipped at once; it stays in the pending run and
    // is copied raw later.
    if (c >= 0x80) {
      const std::size_t len = text::utf8_sequence_length(s.substr(i));
      if (len == 0) {
        // Runs flushed earlier and the opening quote are dropped too, so the caller's second
        // attempt starts at the same place.
        out.resize(start);
        return false;
      }
      i += len;
      continue;
    }
    // For the bytes a, b, newline, c this copies "ab" at i = 2, moves run to 3 and writes the
    // escape; the last flush then copies "c".
    flush(i);
    run = ++i;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  flush(n);
  out.push_back('"');
  return true;
}

template <class Json>
void write_value(TextWriter& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      out.begin_object();
      for (const auto& [key, item] : value.template get_ref<const typename Json::object_t&>()) {
        // The key must be announced before its value, since this call also writes the comma
        // between members.
        out.key(key);
        write_value(out, item);
      }
      out.end_object();
      return;
    case Json::value_t::array:
      out.begin_array();
      for (const Json& item : value.template get_ref<const typename Json::array_t&>()) {
        out.element();
        write_value(out, item);
      }
      out.end_array();
      return;
    case Json::value_t::string:
      out.string(value.template get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out.boolean(value.template get<bool>());
      return;
    case Json::value_t::number_unsigned:
      out.number(value.template get<std::uint64_t>());
      return;
    case Json::value_t::number_integer:
      out.number(value.template get<std::int64_t>());
      return;
    case Json::value_t::null:
      out.null();
      return;
    default:  // floating point and the rest: nlohmann's own form
      out.raw(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

}  // namespace

void TextWriter::text(std::string_view s) {
  if (!append_string(out_, s)) append_string(out_, text::lossy_utf8(s));
}

void TextWriter::string(std::string_view s) {
  if (!append_string(out_, s)) {
    // The dump brings its own quotation marks, so it is appended as it stands.
    out_.append(nlohmann::ordered_json(s).dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace));
  }
}

std::string compact_text(const nlohmann::ordered_json& value) {
  std::string out;
  append_compact_text(out, value);
  return out;
}

std::string compact_text(const nlohmann::json& value) {
  std::string out;
  TextWriter writer(out, false);
  write_value(writer, value);
  return out;
}

void append_compact_text(std::string& out, const nlohmann::ordered_json& value) {
  TextWriter writer(out, false);
  write_value(writer, value);
}

}  // namespace corvale::json_write
