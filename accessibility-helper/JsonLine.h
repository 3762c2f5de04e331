#pragma once
// The one writer of the helper's output lines: one JSON document, sorted keys, "/" unescaped,
// then a line feed, written straight to the file descriptor (no buffering). A non-finite number
// is written as null. A value that cannot be written (not an object, or holding text that is not
// UTF-8) becomes the "serialization_failed" line, which keeps the value's "id", "command" and
// "protocolVersion".

#include <nlohmann/json.hpp>

namespace orvek {

void writeJSONLine(const nlohmann::json& value, bool pretty, int fd);

}  // namespace orvek
