#pragma once
// Images and videos that go with a prompt, and the input error type.
//
//   UserInputImage image = UserInputImage::fromArray(pixels);   // [H, W, C] or [C, H, W]
//   RGBAImage rgba = image.asRGBAImage();                      // 8-bit RGBA, opaque alpha added
//
// Media are read from local files only: a location with a network scheme is refused, never
// fetched. Plain values; safe to send between threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mlx/Array.h"

namespace lm {

class UserInputError : public std::runtime_error {
 public:
  enum class Case { unableToLoad, arrayError, notImplemented };
  // "Unable to load image from URL: <path>."
  static UserInputError unableToLoad(const std::string& path);
  // "Error processing image array: <message>."
  static UserInputError arrayError(const std::string& message);
  // "This functionality is not implemented."
  static UserInputError notImplemented();
  Case errorCase() const { return case_; }

 private:
  UserInputError(Case c, const std::string& text) : std::runtime_error(text), case_(c) {}
  Case case_;
};

// Decoded pixels: rows of width * 4 bytes, RGBA, 8 bits per channel, sRGB.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

class UserInputImage {
 public:
  enum class Kind { image, url, array };
  static UserInputImage fromImage(RGBAImage image);
  // A local file: a plain path or a "file://" location.
  static UserInputImage fromURL(std::string location);
  static UserInputImage fromArray(mx::Array pixels);

  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }

  // The pixels as RGBA. An array must be 3-dimensional with 3 or 4 channels first or last;
  // values all at most 1 are scaled by 255. Throws UserInputError.
  RGBAImage asRGBAImage() const;

 private:
  Kind kind_ = Kind::image;
  std::optional<RGBAImage> image_;
  std::string url_;
  std::optional<mx::Array> array_;
};

struct UserInputVideoFrame {
  RGBAImage frame;
  double timeStamp = 0;  // seconds
};

class UserInputVideo {
 public:
  enum class Kind { url, frames };
  static UserInputVideo fromURL(std::string location);
  static UserInputVideo fromFrames(std::vector<UserInputVideoFrame> frames);
  Kind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  const std::vector<UserInputVideoFrame>& frames() const { return frames_; }

 private:
  Kind kind_ = Kind::url;
  std::string url_;
  std::vector<UserInputVideoFrame> frames_;
};

// The local file a media location names: "file://" is stripped; any other scheme
// ("http://", "https://", ...) throws UserInputError::unableToLoad.
std::filesystem::path localMediaPath(const std::string& location);

}  // namespace lm
