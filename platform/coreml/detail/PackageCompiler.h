#pragma once
// Compiles an uncompiled ML Program package (".mlpackage" folder, or a bare ".mlmodel" file)
// into a ".mlmodelc" bundle the loader runs unchanged:
//
//   Foo.mlpackage/Manifest.json        names the root item (the model file) and the weights
//   Foo.mlpackage/Data/<item paths>    -> <private folder>/Foo.mlmodelc/
//                                           model.mil         printed from the program messages
//                                           weights/<file>    each referenced file, byte for byte
//                                           coremldata.bin    the ModelDescription, as stored
//                                           metadata.json     features, shapes, flexibility
//
// The package is untrusted: manifest paths must stay inside it (no absolute paths, no "..", no
// links leading out), files are size-capped before they are read, every weight reference is
// checked against its record, and nothing is written outside a fresh private folder (0700).
// The bundle is built under a temporary name and renamed when complete. Throws MLModelError.

#include <filesystem>

namespace coreml::detail {

// Returns "<private folder>/<package stem>.mlmodelc". The caller owns the private folder.
std::filesystem::path compilePackage(const std::filesystem::path& package);

}  // namespace coreml::detail
