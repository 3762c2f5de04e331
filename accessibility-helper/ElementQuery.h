#pragma once
// The loose description of a control that "action" acts on, and the one text normaliser that
// every comparison of accessibility texts in the helper goes through (element matching, role
// keys, the meeting microphone-control texts).
//
//   ElementQuery::normalize("  Save…  As!")   // "save as"
//   roleKey("AXScrollBar")                     // "scrollbar"
//
// Texts are UTF-8; ill-formed bytes are read as U+FFFD. Pure functions, callable from any thread.

#include <string>
#include <string_view>

namespace orvek {

struct ElementQuery {
  // Case folded, width folded (full width to half width, half-width kana to full width), marks
  // removed after canonical decomposition, composed again; then every scalar that is not a
  // letter, mark or number becomes a space and the words are joined by single spaces. A text
  // without letters or digits gives the empty string.
  static std::string normalize(std::string_view text);
};

// The role key of a role name (a query's role or an element's AXRole): normalised, spaces
// removed, then a leading "ax" dropped. "AXButton", "button" and "Button" give "button"; an
// element without a role has the empty key.
std::string roleKey(std::string_view role);

}  // namespace orvek
