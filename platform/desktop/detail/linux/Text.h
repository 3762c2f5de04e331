#pragma once
// What every part of the Linux backend reads from others as text: strings other programs hand
// over (window titles, element names, paths), which need not be UTF-8, and whole small files.
// Holds no state.

#include <fstream>
#include <sstream>
#include <string>

#include "platform/text/Utf8.h"

namespace desktop::detail::linux_backend {

// The text as UTF-8 (ill-formed sequences repaired); empty for none.
inline std::string clean(const char* text) {
  if (!text) return {};
  std::string s(text);
  return utf8::isValid(s) ? s : utf8::repair(s);
}

// A file's whole content; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace desktop::detail::linux_backend
