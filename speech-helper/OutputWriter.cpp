/*
 * Turns key and value pairs into one line of JSON and writes it to a descriptor. Keys and text
 * values share one escaping routine, and other values are formatted by their kind. The line is
 * built before the lock is taken, so threads wait for each other only during the write itself.
 */
#include "speech-helper/OutputWriter.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "speech-helper/detail/Text.h"

namespace orvek {

void appendJsonString(std::string& out, const std::string& raw) {
  const std::string text = detail::isValidUtf8(raw) ? raw : detail::repairUtf8(raw);
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

namespace {

void appendValue(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::string: appendJsonString(out, value.string()); break;
    case JsonValue::Kind::boolean: out += value.boolean() ? "true" : "false"; break;
    case JsonValue::Kind::integer: out += std::to_string(value.integer()); break;
    case JsonValue::Kind::number: {
      double d = value.number();
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      // Whole values print without a fraction or exponent, 3.0 as 3. The bound also keeps the cast
      // within 64 bits.
      if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        out += std::to_string(static_cast<std::int64_t>(d));
        break;
      }
      char buffer[32];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
      // to_chars adds no terminating null, so the end comes from the returned pointer.
      out.append(buffer, result.ptr);
      break;
    }
  }
}

std::atomic<int> sharedDescriptor{STDOUT_FILENO};

}  // namespace

std::string serializeJsonLine(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendValue(out, value);
  }
  out += '}';
  return out;
}

OutputWriter& OutputWriter::shared() {
  static OutputWriter writer(sharedDescriptor.load());
  return writer;
}

void OutputWriter::setSharedDescriptor(int fd) { sharedDescriptor.store(fd); }

void OutputWriter::write(const JsonObject& object) {
  std::string line = serializeJsonLine(object);
  line += '\n';
  // Held across the loop, since one line may need several partial writes.
  std::lock_guard guard(lock_);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace orvek
