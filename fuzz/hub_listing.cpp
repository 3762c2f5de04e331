// A model hub listing body read into its file and folder entries, as the downloader reads
// each listing it fetches: the first line names the folder listed, the rest is the body.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "speech/infrastructure/DownloadUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string folder = newline == std::string::npos ? std::string() : input.substr(0, newline);
  const std::string body = newline == std::string::npos ? input : input.substr(newline + 1);
  try {
    kelmora::DownloadUtils::readListing(body, folder);
  } catch (const std::exception&) {
  }
  return 0;
}
