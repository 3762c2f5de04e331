#pragma once
// The one writer of the helper's output lines: one JSON document, sorted keys, "/" unescaped,
// then a line feed, written straight to the file descriptor (no buffering). A non-finite number
// is written as null. A value that cannot be written (not an object, or holding text that is not
// UTF-8) becomes the "serialization_failed" line, which keeps the value's "id", "command" and
// "protocolVersion".
//
// Large answers (the inspect tree) are serialised while they are built: such a part is carried
// in the response as a fragment (jsonFragment), whose text the writer copies unchanged.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvek {

void writeJSONLine(const nlohmann::json& value, bool pretty, int fd);

// A value holding already serialised, compact JSON text (carried as a binary value).
nlohmann::json jsonFragment(std::string text);

// Appends the compact text of `value` as writeJSONLine writes it. Throws std::invalid_argument
// for text that is not UTF-8.
void appendJson(std::string& out, const nlohmann::json& value);
void appendJsonString(std::string& out, std::string_view text);
void appendJsonNumber(std::string& out, double value);

}  // namespace orvek
