#pragma once
// Models from a local path. A compiled bundle loads as it is. An ML Program package is
// compiled once into a private per-user cache ($XDG_CACHE_HOME, else ~/.cache, then
// "kelmora/CompiledModels", mode 0700), under a name made from the package's fingerprint: the
// type, size and modification time of every file and folder in it, links not followed. A
// package that changes gets a new entry. Entries are built beside the cache and renamed into
// place; an entry that fails to load is compiled once more.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace kelmora::CompiledModelCache {

// The cache folder, created with mode 0700 when missing. Fails (std::runtime_error) when
// there is no home folder, or when the folder is a link, not a folder or not the user's own.
std::filesystem::path directory();
// The fingerprint of a package, as hexadecimal text.
std::string fingerprint(const std::filesystem::path& source);
// The model at `source`: a bundle loaded in place, or a package through the cache.
std::shared_ptr<coreml::MLModel> loadCompiled(const std::filesystem::path& source,
                                              const coreml::MLModelConfiguration& configuration);

}  // namespace kelmora::CompiledModelCache
