/*
 * Turns a JSON value into text and writes it to a file descriptor as one line. appendJson walks
 * the value recursively and hands strings and floating-point numbers to their own functions, while
 * a binary value made by jsonFragment is copied in as ready text. writeJSONLine builds the whole
 * text before it writes the first byte, so a value that fails halfway leaves no partial line
 * behind and can still be replaced by an error object. No state is kept between calls.
 */
#include "accessibility-helper/JsonLine.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "platform/text/Utf8.h"

namespace orvek {

namespace {

// write may take fewer bytes than offered, as on a pipe, so the loop goes on from `done`: if 4096
// of 10000 bytes were taken, the next call offers the remaining 5904. An interrupted call is
// repeated without moving on; another error, or a result of 0, ends the loop with false.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string serialise(const nlohmann::json& value, bool pretty) {
  std::string text;
  // Pretty output is made by parsing the compact text again, which turns fragments into ordinary
  // values so that they are indented like the rest. It also means a fragment that is not valid
  // JSON throws here, whereas compact output copies it unexamined.
  appendJson(text, value);
  if (!pretty) return text;
  return nlohmann::json::parse(text).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

// The binary type is the mark by which appendJson knows a fragment. nlohmann's own dump would
// write such a value as an object listing its bytes, so a response holding one has to go through
// appendJson.
nlohmann::json jsonFragment(std::string text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Escapes as nlohmann's writer does without ASCII-only output: the two-character escapes, other
// control characters as \u00xx, everything else (non-ASCII and "/" included) as it is.
void appendJsonString(std::string& out, std::string_view text) {
  // One check from the first non-ASCII byte covers the rest of the text, and an ASCII prefix
  // always ends between characters, so the cut cannot split one. It runs before the opening quote
  // is appended, so a throw adds nothing to `out` from this call.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) {  // ASCII needs no check
      if (!utf8::isValid(text.substr(i))) throw std::invalid_argument("text that is not UTF-8");
      break;
    }
  out.push_back('"');
  // Start of the bytes not yet copied; plain stretches are appended in one piece when an escape or
  // the end is reached. For a"b the quote at index 1 copies "a", appends the escape and sets run
  // to 2, and the final append adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    char buf[8];
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default:
        if (c < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          escape = buf;
        }
    }
    if (!escape) continue;
    out.append(text.data() + run, i - run);
    out.append(escape);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Whole numbers below 10^15 as nlohmann writes them ("600.0", "-0.0"); the rest through it.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    char buf[32];
    // The cast to long long below would drop the sign of a negative zero, so it is written out
    // first.
    if (value == 0 && std::signbit(value)) {
      out += "-0.0";
      return;
    }
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
    out.append(buf, r.ptr);
    out += ".0";
    return;
  }
  // Reached by fractions such as 0.5 and by magnitudes from 10^15 up.
  out += nlohmann::json(value).dump();
}

void appendJson(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  char buf[32];
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float:
      appendJsonNumber(out, value.get<double>());
      return;
    case T::string:
      appendJsonString(out, value.get_ref<const std::string&>());
      return;
    // The bytes go out without quotes, escapes or any check, so they must already be complete JSON
    // text.
    case T::binary: {
      const auto& bytes = value.get_binary();
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& m : value) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, m);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, m] : value.items()) {  // std::map: sorted by key bytes
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, k);
        out.push_back(':');
        appendJson(out, m);
      }
      out.push_back('}');
      return;
    }
  }
}

void writeJSONLine(const nlohmann::json& value, bool pretty, int fd) {
  std::string text;
  try {
    // Thrown only to reach the handler below, so that a non-object and a failed serialisation end
    // in the same error line.
    if (!value.is_object()) throw std::invalid_argument("not an object");
    text = serialise(value, pretty);
  } catch (const std::exception&) {
    nlohmann::json fallback = {
        {"ok", false},
        {"error",
         {{"code", "serialization_failed"},
          {"message", "The accessibility helper produced a non-JSON response."}}}};
    if (value.is_object())
      for (const char* key : {"id", "command", "protocolVersion"})
        if (auto it = value.find(key); it != value.end()) {
          try {
            // A trial run for this one key: a value that cannot be written is left out without
            // costing the others. With an "id" that is not UTF-8, for example, the line still
            // carries "command" and "protocolVersion".
            serialise(nlohmann::json{{key, *it}}, false);
            fallback[key] = *it;
          } catch (const std::exception&) {
          }
        }
    try {
      // Compact even when pretty output was asked for.
      text = serialise(fallback, false);
    } catch (const std::exception&) {
      return;
    }
  }
  writeAll(fd, text + "\n");
}

}  // namespace orvek
