#pragma once
// Outside applications the helper recognises, in one table. On macOS they are known by bundle
// identifier; on Linux by desktop-entry id, listed beside them. Matching is on lower-cased text.

#include <array>
#include <string_view>

namespace orvek {

// The product's own host application, which is never a target: identifiers equal to one of
// these, or containing one of the fragments, and localized names equal to one of the names.
inline constexpr std::array<std::string_view, 1> kOwnApplicationIdentifiers = {
    "com.pallandrix.orvek",  // macOS bundle identifier; also the Linux desktop-entry id
};
inline constexpr std::array<std::string_view, 1> kOwnApplicationIdentifierFragments = {"quiven"};
inline constexpr std::array<std::string_view, 2> kOwnApplicationNames = {"orvek", "quiven"};

// Browsers, by a word found anywhere in "identifier name". The Linux desktop-entry ids of the
// same browsers (firefox, firefox-esr, org.mozilla.firefox, google-chrome, chromium,
// org.chromium.Chromium, microsoft-edge, brave-browser, com.brave.Browser) contain these words.
inline constexpr std::array<std::string_view, 7> kBrowserWords = {
    "safari", "chrome", "chromium", "edge", "brave", "arc", "firefox"};

}  // namespace orvek
