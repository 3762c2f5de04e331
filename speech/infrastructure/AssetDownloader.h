#pragma once
// Makes sure one remote resource file exists at a local path, or fetches one into memory.
// Unlike DownloadUtils it takes full URLs: no listing, no progress, no retry.
//
//   AssetDownloader::Descriptor d{.description = "voice af", .remoteURL = url,
//                                 .destinationURL = folder / "af.bin", .skipIfExists = true,
//                                 .transferMode = AssetDownloader::TransferMode::data(
//                                     AssetDownloader::defaultDataWriter())};
//   auto path = AssetDownloader::ensure(d, DownloadUtils::sharedSession(), logger);
//
// Failures: the file system's errors, HttpSessionError (transport), tasks::CancellationError,
// AssetDownloader::Error for a completed answer outside 200...299, and whatever the writer or
// mover throws. The default writer and mover never leave a partial file at the destination.
// Stateless; calls for different destinations are independent.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/HttpSession.h"

namespace kelmora {

class AssetDownloader {
 public:
  AssetDownloader() = delete;

  using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
  using FileMover = std::function<void(const std::filesystem::path& temporaryFile,
                                       const std::filesystem::path& destination)>;

  struct TransferMode {
    enum class Kind { data, file };
    Kind kind = Kind::data;
    DataWriter writer;  // data: the fetched bytes go to it
    FileMover mover;    // file: the downloaded temporary file goes to it

    static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
    static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
  };

  struct Descriptor {
    std::string description;  // names the resource in log lines and errors
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = false;  // an existing file at the destination is accepted as it is
    TransferMode transferMode;
  };

  class Error : public std::runtime_error {
   public:
    // "Unexpected response (status " + statusCode + ") while downloading " + description.
    static Error invalidResponse(const std::string& description, long statusCode);
    long statusCode() const { return statusCode_; }

   private:
    Error(const std::string& text, long statusCode) : std::runtime_error(text), statusCode_(statusCode) {}
    long statusCode_;
  };

  // Writes the bytes to a temporary file beside the destination and renames it into place.
  static const DataWriter& defaultDataWriter();
  // Removes an existing destination file, then moves the temporary file there.
  static const FileMover& defaultFileMover();

  static std::filesystem::path ensure(const Descriptor& descriptor, const HttpSession& session,
                                      const AppLogger& logger);
  static std::string fetchData(const std::string& url, const std::string& description,
                               const HttpSession& session, const AppLogger& logger);
};

}  // namespace kelmora
