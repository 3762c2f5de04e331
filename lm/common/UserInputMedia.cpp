/*
 * Holds images and videos as tagged values and converts an image to RGBA pixels on request. Each
 * factory sets the kind together with the one field that kind reads, and does no checking itself.
 * Bad locations and array shapes therefore surface only in asRGBAImage(), as UserInputError.
 */
#include "lm/common/UserInputMedia.h"

#include "platform/mlx/Ops.h"

namespace lm {

UserInputError UserInputError::unableToLoad(const std::string& path) {
  return UserInputError(Case::unableToLoad, "Unable to load image from URL: " + path + ".");
}
UserInputError UserInputError::arrayError(const std::string& message) {
  return UserInputError(Case::arrayError, "Error processing image array: " + message + ".");
}
UserInputError UserInputError::notImplemented() {
  return UserInputError(Case::notImplemented, "This functionality is not implemented.");
}

UserInputImage UserInputImage::fromImage(RGBAImage image) {
  UserInputImage i;
  i.kind_ = Kind::image;
  i.image_ = std::move(image);
  return i;
}

UserInputImage UserInputImage::fromURL(std::string location) {
  UserInputImage i;
  i.kind_ = Kind::url;
  i.url_ = std::move(location);
  return i;
}

UserInputImage UserInputImage::fromArray(mx::Array pixels) {
  UserInputImage i;
  i.kind_ = Kind::array;
  i.array_ = std::move(pixels);
  return i;
}

std::filesystem::path localMediaPath(const std::string& location) {
  static const std::string kFile = "file://";
  if (location.rfind(kFile, 0) == 0) return location.substr(kFile.size());
  std::size_t scheme = location.find("://");
  if (scheme != std::string::npos) throw UserInputError::unableToLoad(location);
  return location;
}

namespace {
std::string shapeText(const mx::Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}
}  // namespace

RGBAImage UserInputImage::asRGBAImage() const {
  switch (kind_) {
    case Kind::image: return *image_;
    case Kind::url: {
      // No image decoder is linked into the runtime: a local file is checked and refused as
      // unloadable; a remote location never gets this far.
      auto path = localMediaPath(url_);
      throw UserInputError::unableToLoad(path.string());
    }
    case Kind::array: break;
  }
  mx::Array a = *array_;
  if (a.ndim() != 3) throw UserInputError::arrayError("array must have 3 dimensions: " + std::to_string(a.ndim()));
  a = mx::astype(a, mx::float32);
  // A maximum of at most 1 is read as the 0 to 1 range, so 0.5 becomes 127.5; larger values are
  // kept.
  if (mx::max(a).item<float>() <= 1.0f) a = mx::multiply(a, 255.0f);
  // A first dimension of 3 or 4 is taken as channels: {3, 224, 320} becomes {224, 320, 3}. Height
  // and width are read from the shape after this step.
  if (a.shape(0) == 3 || a.shape(0) == 4) a = mx::transpose(a, {1, 2, 0});
  const int channels = a.shape(2);
  if (channels == 3) {
    // Opaque alpha is joined after scaling; joined earlier, its 255 would raise the maximum and
    // stop the scaling.
    a = mx::concatenate({a, mx::full({a.shape(0), a.shape(1), 1}, 255.0f)}, 2);
  } else if (channels != 4) {
    throw UserInputError::arrayError("channel dimension must be last and 3/4: " + shapeText(a.shape()));
  }
  RGBAImage image;
  image.height = a.shape(0);
  image.width = a.shape(1);
  // Clipped before the cast, since values outside 0 to 255 do not fit a byte.
  image.pixels = mx::astype(mx::clip(a, 0.0f, 255.0f), mx::uint8).toVector<std::uint8_t>();
  return image;
}

UserInputVideo UserInputVideo::fromURL(std::string location) {
  UserInputVideo v;
  v.kind_ = Kind::url;
  v.url_ = std::move(location);
  return v;
}

UserInputVideo UserInputVideo::fromFrames(std::vector<UserInputVideoFrame> frames) {
  UserInputVideo v;
  v.kind_ = Kind::frames;
  v.frames_ = std::move(frames);
  return v;
}

}  // namespace lm
