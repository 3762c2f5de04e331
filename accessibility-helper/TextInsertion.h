#pragma once
// "privateInsert": puts text into the focused field of the foreground application by setting its
// selected text, by typing it in chunks of Unicode key events, or by pasting it with the user's
// pasteboard saved and put back; each method re-checks that the target has not changed.
// Also the pasteboard snapshot shared with "selection".

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "platform/desktop/Desktop.h"

namespace orvek {

// Copies of every item on the general pasteboard with every type it lists, in order. Throws
// `failure` when a listed type cannot be read or the copies would pass kPasteboardSnapshotCap.
inline constexpr std::size_t kPasteboardSnapshotCap = 64u << 20;  // bytes of data in all
std::vector<desktop::NSPasteboardItem> pasteboardSnapshot(const std::exception_ptr& failure);

// True when handed to the application, false when a method started but could not finish.
// Throws ProtocolFailure.
bool insertPrivateText(const std::string& text);
bool pasteIntoForegroundApp(const std::string& text, pid_t pid,
                            const std::function<bool()>& stillTarget);

// The "privateInsert" command after its permission gate: {"inserted": bool}.
nlohmann::json privateInsert(const nlohmann::json& request);

}  // namespace orvek
