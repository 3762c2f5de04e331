#pragma once
// Turns literal values of a program (inline or stored in weight blobs) into tensors, once, at
// load. Blob paths must start with "@model_path/" and stay inside the bundle folder.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreml/detail/BlobFile.h"
#include "platform/coreml/detail/Tensor.h"
#include "platform/coreml/mil/Ast.h"

namespace coreml::detail {

struct Constant {
  Tensor tensor;
  std::optional<std::string> text;  // a string constant (tensor unused)
};

class ConstantReader {
 public:
  explicit ConstantReader(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}
  // Throws std::runtime_error describing the problem.
  Constant read(const mil::Value& value);

 private:
  const BlobFile& file(const std::string& path);
  std::filesystem::path bundle_;
  std::map<std::string, std::unique_ptr<BlobFile>> files_;
};

// The record of a weight-file value at `offset`, checked against the value's type (element type
// code, payload size). Throws std::runtime_error describing the problem.
BlobView checkedBlob(const BlobFile& file, std::uint64_t offset, const mil::Type& type);

// Checks a declared type: known rank, dims either unknown or within the element cap.
void checkDeclaredType(const mil::Type& type);

}  // namespace coreml::detail
