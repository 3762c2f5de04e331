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

namespace orvek {

// The file manager whose selection "finderSelection" reads, by identifier (lower-cased): the
// macOS Finder, then the Linux file managers' desktop-entry ids.
inline constexpr std::array<std::string_view, 12> kFileManagerIdentifiers = {
    "com.apple.finder", "org.gnome.nautilus", "nautilus", "org.kde.dolphin", "dolphin",
    "thunar", "org.xfce.thunar", "nemo", "caja", "pcmanfm", "pcmanfm-qt", "org.gnome.files"};

// Terminals, by identifier (lower-cased): a copy keystroke there would interrupt the program
// running in it, so "selection" reads the PRIMARY selection instead. Linux desktop-entry ids,
// then the macOS bundle identifiers.
inline constexpr std::array<std::string_view, 14> kTerminalIdentifiers = {
    "org.gnome.terminal", "gnome-terminal", "org.gnome.console", "org.kde.konsole", "konsole",
    "xterm", "xfce4-terminal", "com.gexperts.tilix", "alacritty", "kitty", "terminator",
    "org.wezfurlong.wezterm", "com.apple.terminal", "com.googlecode.iterm2"};

}  // namespace orvek
