#pragma once
// The one writer of the speech helper's standard output: every answer and event is one JSON
// object on one line, written whole under one lock, so lines from the reader, request tasks and
// progress threads never interleave.
//
//   OutputWriter::shared().write({{"id", id}, {"ok", true}});
//
// Serialisation is compact JSON: keys in the order given, a slash written as "\/", control
// characters as \uXXXX, everything else outside ASCII as UTF-8. Text that is not valid UTF-8 is
// repaired with U+FFFD, and a non-finite number is written as null, so a line is never dropped
// and no request is left without its answer. A failed write is not reported.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvek {

class JsonValue {
 public:
  enum class Kind { string, boolean, integer, number };

  JsonValue(std::string value) : kind_(Kind::string), string_(std::move(value)) {}
  JsonValue(const char* value) : kind_(Kind::string), string_(value) {}
  JsonValue(bool value) : kind_(Kind::boolean), boolean_(value) {}
  JsonValue(int value) : kind_(Kind::integer), integer_(value) {}
  JsonValue(std::int64_t value) : kind_(Kind::integer), integer_(value) {}
  JsonValue(double value) : kind_(Kind::number), number_(value) {}

  Kind kind() const { return kind_; }
  const std::string& string() const { return string_; }
  bool boolean() const { return boolean_; }
  std::int64_t integer() const { return integer_; }
  double number() const { return number_; }

 private:
  Kind kind_;
  std::string string_;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  double number_ = 0;
};

using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// Appends `text` as a JSON string with the writer's escaping (invalid UTF-8 repaired).
void appendJsonString(std::string& out, const std::string& text);

// The compact JSON text of `object`, without a line end.
std::string serializeJsonLine(const JsonObject& object);

class OutputWriter {
 public:
  // Writes to `fd` (standard output for the shared writer).
  explicit OutputWriter(int fd) : fd_(fd) {}

  // The process's writer, made on first use. setSharedDescriptor() before that first use
  // chooses the descriptor (the program keeps the real standard output apart, see main.cpp).
  static OutputWriter& shared();
  static void setSharedDescriptor(int fd);

  void write(const JsonObject& object);

 private:
  int fd_;
  std::mutex lock_;
};

}  // namespace orvek
