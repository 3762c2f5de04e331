#pragma once
// Expected SHA-256 digests (64 lowercase hexadecimal characters) of the six files of the
// cleanup model that ships with the product. The table is generated at configure time from
// speech-helper/cleanup-model.digests (or the file named by ORVEK_CLEANUP_DIGESTS_FILE).

#include <map>
#include <string>

namespace orvek {

// File name -> digest; "config.json", "tokenizer_config.json", "tokenizer.json",
// "chat_template.jinja", "model.safetensors.index.json", "model.safetensors".
using CleanupModelDigests = std::map<std::string, std::string>;

// The shipped table, built once on first use (thread-safe).
const CleanupModelDigests& orvekFormattingHashes();

}  // namespace orvek
