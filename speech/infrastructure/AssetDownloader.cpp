/*
 * Fetches a remote asset over HTTP and puts it in place on disk, or returns its bytes. In ensure,
 * the descriptor's transfer mode picks the path: the body is collected in memory and given to a
 * writer, or downloaded to a file and given to a mover. On both paths the status is checked before
 * the writer or mover runs, so a refused response does not replace the destination. Failures
 * surface as exceptions, and "Cached" is logged only once the writer or mover has returned.
 */
#include "speech/infrastructure/AssetDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelmora {

namespace fs = std::filesystem;

AssetDownloader::Error AssetDownloader::Error::invalidResponse(const std::string& description,
                                                               long statusCode) {
  return Error("Unexpected response (status " + std::to_string(statusCode) +
                   ") while downloading " + description,
               statusCode);
}

namespace {

// Reads errno on entry, so a caller must not let another call overwrite it first.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void writeAtomically(const std::string& bytes, const fs::path& destination) {
  // The temporary file is made in the destination's own folder, which lets the final rename
  // replace the target in one step on the same file system. A bare file name has no parent, so the
  // current folder is used.
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::string pattern = (folder / ".asset-XXXXXX").string();
  // mkstemp replaces the X characters in the string itself, so pattern holds the real name
  // afterwards.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throwErrno("Cannot create a temporary file", folder);
  TemporaryFile temporary{fs::path(pattern)};
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may accept fewer bytes than asked or be interrupted by a signal, so the loop advances
    // by what was written and retries on EINTR.
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close can change errno, so the cause of the failed write is kept for the exception.
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwErrno("Cannot write the temporary file", temporary.path());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some write errors are reported only at close, so this is checked before the rename puts the
  // file in place.
  if (::close(fd) != 0) throwErrno("Cannot write the temporary file", temporary.path());
  fs::rename(temporary.path(), destination);
  // Released only after the rename has succeeded; until then the guard still holds the temporary
  // path.
  temporary.release();
}

void moveReplacing(const fs::path& temporaryFile, const fs::path& destination) {
  // symlink_status does not follow links, so a dangling link counts as present, and remove deletes
  // the link and not its target.
  if (fs::exists(fs::symlink_status(destination))) fs::remove(destination);
  fs::rename(temporaryFile, destination);
}

}  // namespace

const AssetDownloader::DataWriter& AssetDownloader::defaultDataWriter() {
  static const DataWriter writer = writeAtomically;
  return writer;
}

const AssetDownloader::FileMover& AssetDownloader::defaultFileMover() {
  static const FileMover mover = moveReplacing;
  return mover;
}

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const HttpSession& session,
                                 const AppLogger& logger) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code ec;
  // Only presence is tested, not content. With the error code overload a failed lookup does not
  // throw but counts as absent, so the download goes ahead.
  if (descriptor.skipIfExists && fs::exists(destination, ec)) return destination;
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  fs::create_directories(folder);
  logger.info("Downloading " + descriptor.description + "\u2026");

  HttpRequest request;
  request.url = descriptor.remoteURL;
  if (descriptor.transferMode.kind == TransferMode::Kind::data) {
    std::string bytes;
    const HttpResponse response = session.data(request, bytes);
    if (response.statusCode < 200 || response.statusCode > 299)
      throw Error::invalidResponse(descriptor.description, response.statusCode);
    descriptor.transferMode.writer(bytes, destination);
  } else {
    // The temporary file sits beside the destination, so the move is a rename.
    DownloadedFile downloaded = session.download(request, folder);
    if (downloaded.response.statusCode < 200 || downloaded.response.statusCode > 299)
      throw Error::invalidResponse(descriptor.description, downloaded.response.statusCode);
    descriptor.transferMode.mover(downloaded.file.path(), destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       const HttpSession& session, const AppLogger& logger) {
  logger.debug("Fetching " + description + " from " + url);
  HttpRequest request;
  request.url = url;
  std::string bytes;
  const HttpResponse response = session.data(request, bytes);
  // Anything outside 200 to 299 throws, a 304 included, so the bytes returned come from a
  // successful response.
  if (response.statusCode < 200 || response.statusCode > 299)
    throw Error::invalidResponse(description, response.statusCode);
  return bytes;
}

}  // namespace kelmora
