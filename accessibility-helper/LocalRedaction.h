#pragma once
// Local redaction of personal data in text that leaves the helper for Process Memory: personal
// names (NameTagger), e-mail addresses, telephone numbers and long account or card numbers are
// replaced by fixed placeholders; a short text can be classified by the first kind it holds.
// Stateless; the patterns are compiled afresh for each call.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvek {

// Protected-field keywords, matched in lower-cased attribute text ("privateInsert" and the
// sensitive-field test of "elementAtPoint").
inline constexpr const char* kProtectedFieldKeywords[] = {
    "secure", "password", "passcode", "one-time code", "verification code", "cvv", "cvc"};
bool containsProtectedKeyword(const std::string& lowerCasedText);

// Names, then e-mail addresses, telephone numbers and account numbers replaced. Never fails.
std::string sanitiseProcessTextLocally(const std::string& text);
// "email", "phone", "account-number", "personal-name" or none. Never fails.
std::optional<std::string> processSensitiveKind(const std::string& text);

// The "redactProcessText" command: {"text": redacted}. Throws ProtocolFailure "invalid_request".
nlohmann::json redactProcessText(const nlohmann::json& request);

}  // namespace orvek
