#pragma once
// "ocr": the text of a screen image read in lines. Images are decoded by Leptonica, given a white
// 24-pixel margin and read by Tesseract, one engine per language set, kept for later requests.
// Fragments are text lines; boxes are normalised to the source image with the origin at the
// bottom left, as the host's recogniser reports them.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek {

struct NormalisedRect {
  double x = 0, y = 0, width = 0, height = 0;  // 0..1 of the image, origin bottom left
};

struct RecognisedText {
  std::string text;
  double confidence = 0;  // 0..1
  NormalisedRect bounds;
};

// Lines in reading order: fragments sorted by vertical centre (top first), grouped into a line
// while their centre is within 0.85 of the larger height of the line's first fragment, each line
// left to right; fragments joined by a space, lines by a line feed.
std::string arrangeRecognisedText(const std::vector<RecognisedText>& fragments);

// The recogniser's fragments of an encoded image (PNG, JPEG, TIFF, BMP, ...), with their boxes
// mapped back to the unpadded image. Throws ProtocolFailure "image_unavailable" (with
// `unreadable` as its failure) or "recognition_failed".
std::vector<RecognisedText> recogniseText(const std::string& encodedImage,
                                          const std::vector<std::string>& languages,
                                          bool fromFile);

// The answer's data for the recogniser's fragments: those with empty text dropped, the rest
// arranged and listed in the recogniser's order. Throws ProtocolFailure "no_text_found".
nlohmann::json recognitionAnswer(std::vector<RecognisedText> fragments);

// The command, without a permission gate. Throws ProtocolFailure.
nlohmann::json recognizeText(const nlohmann::json& request);

}  // namespace orvek
