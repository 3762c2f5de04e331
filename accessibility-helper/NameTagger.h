#pragma once
// Finds personal names in text for the local redaction. No library on this system tags names, so
// the tagger is our own: a run of capitalised words separated by spaces is checked against lists
// of given names and surnames kept in accessibility-helper/names/. Consecutive listed words form
// one joined range; a lone listed word that is also a common English word ("Will", "Grace") is
// not taken. Its limits: names missing from the lists, names written in lower case, and names
// of scripts without letter case are not found; a listed word used as an ordinary capitalised
// word ("Hall") is taken when it stands beside another listed word.

#include <cstddef>
#include <string>
#include <vector>

namespace orvek {

// A byte range [begin, end) of UTF-8 text.
struct TextRange {
  std::size_t begin = 0, end = 0;
};

class NameTagger {
 public:
  virtual ~NameTagger() = default;
  // The ranges of personal names, in text order, joined names as one range.
  virtual std::vector<TextRange> personalNames(const std::string& text) const = 0;
};

// The tagger over the repository's name lists (built into the program).
const NameTagger& listNameTagger();

}  // namespace orvek
