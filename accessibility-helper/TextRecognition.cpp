#include "accessibility-helper/TextRecognition.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "accessibility-helper/LocalRedaction.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/Workspace.h"

namespace orvek {

namespace {

constexpr std::size_t kMaximumBase64 = 1000000;
constexpr off_t kMaximumFileBytes = 64 << 20;
constexpr double kMaximumPixels = 100e6;
constexpr int kMargin = 24;

double floor4(double v) { return std::trunc(v * 10000.0) / 10000.0; }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
double centre(const NormalisedRect& r) { return r.y + r.height / 2; }

// Standard alphabet with padding; anything else (line breaks included) fails.
bool decodeBase64(const std::string& in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      int v = value(c);
      if (v < 0 || pad) return false;
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return true;
}

// Reads a regular file of at most 64 MiB; never blocks on a FIFO or a device.
bool readImageFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaximumFileBytes;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return ok;
}

// BCP-47 language tags to Tesseract's data names.
std::optional<std::string> tesseractLanguage(const std::string& tag) {
  static const std::map<std::string, std::string> table = {
      {"ar", "ara"},     {"cs", "ces"},     {"da", "dan"},     {"de", "deu"},     {"el", "ell"},
      {"en", "eng"},     {"es", "spa"},     {"fi", "fin"},     {"fr", "fra"},     {"he", "heb"},
      {"hi", "hin"},     {"hu", "hun"},     {"id", "ind"},     {"it", "ita"},     {"ja", "jpn"},
      {"ko", "kor"},     {"nb", "nor"},     {"nl", "nld"},     {"no", "nor"},     {"pl", "pol"},
      {"pt", "por"},     {"ro", "ron"},     {"ru", "rus"},     {"sv", "swe"},     {"th", "tha"},
      {"tr", "tur"},     {"uk", "ukr"},     {"vi", "vie"},     {"zh-hans", "chi_sim"},
      {"zh-hant", "chi_tra"}, {"zh-cn", "chi_sim"}, {"zh-tw", "chi_tra"}, {"zh-hk", "chi_tra"},
      {"zh", "chi_sim"}, {"yue", "chi_tra"}};
  std::string t = tag;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(c));
  });
  // The longest prefix that the table knows, by subtags.
  while (!t.empty()) {
    if (auto it = table.find(t); it != table.end()) return it->second;
    auto dash = t.rfind('-');
    if (dash == std::string::npos) break;
    t.resize(dash);
  }
  return std::nullopt;
}

ProtocolFailure languageUnavailable(const std::string& tag, const std::string& code) {
  return ProtocolFailure::recognitionFailed(
      {{"visionError", "No recognition data is installed for the language \"" + tag + "\"."},
       {"domain", "tesseract"},
       {"code", 1},
       {"userInfo", {{"language", tag}, {"tesseractLanguage", code}}}});
}

void silenceLibraries() {
  static bool done = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler([](const char*) {});
    return true;
  }();
  (void)done;
}

struct PixDeleter {
  void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// One engine per language set, made on first use and kept.
tesseract::TessBaseAPI& engine(const std::vector<std::string>& tags) {
  static std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines;
  std::string key;
  for (const auto& tag : tags) {
    auto code = tesseractLanguage(tag);
    if (!code) throw languageUnavailable(tag, "");
    if (key.find(*code) == std::string::npos) key += (key.empty() ? "" : "+") + *code;
  }
  if (key.empty()) key = "eng";
  if (auto it = engines.find(key); it != engines.end()) return *it->second;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  api->SetVariable("debug_file", "/dev/null");
  if (api->Init(nullptr, key.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
    for (const auto& tag : tags) {
      std::string code = *tesseractLanguage(tag);
      tesseract::TessBaseAPI probe;
      probe.SetVariable("debug_file", "/dev/null");
      if (probe.Init(nullptr, code.c_str(), tesseract::OEM_LSTM_ONLY) != 0) throw languageUnavailable(tag, code);
    }
    throw languageUnavailable(tags.empty() ? "en" : tags.front(), key);
  }
  api->SetVariable("debug_file", "/dev/null");
  api->SetPageSegMode(tesseract::PSM_AUTO);
  return *engines.emplace(key, std::move(api)).first->second;
}

}  // namespace

std::string arrangeRecognisedText(const std::vector<RecognisedText>& fragments) {
  if (fragments.empty()) return "";
  std::vector<const RecognisedText*> order;
  for (const auto& f : fragments) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(), [](const RecognisedText* a, const RecognisedText* b) {
    return centre(a->bounds) > centre(b->bounds);
  });
  std::vector<std::vector<const RecognisedText*>> lines;
  for (const auto* f : order) {
    if (!lines.empty()) {
      const auto* first = lines.back().front();
      if (std::abs(centre(first->bounds) - centre(f->bounds)) <=
          0.85 * std::max(first->bounds.height, f->bounds.height)) {
        lines.back().push_back(f);
        continue;
      }
    }
    lines.push_back({f});
  }
  std::string text;
  for (auto& line : lines) {
    std::stable_sort(line.begin(), line.end(), [](const RecognisedText* a, const RecognisedText* b) {
      return a->bounds.x < b->bounds.x;
    });
    if (!text.empty()) text += '\n';
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i) text += ' ';
      text += line[i]->text;
    }
  }
  return text;
}

std::vector<RecognisedText> recogniseText(const std::string& encoded, const std::vector<std::string>& languages,
                                          bool fromFile) {
  silenceLibraries();
  auto unreadable = [&] {
    return fromFile ? ProtocolFailure::imageUnreadable() : ProtocolFailure::imageUndecodable();
  };
  const auto* bytes = reinterpret_cast<const l_uint8*>(encoded.data());
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (encoded.empty() || pixReadHeaderMem(bytes, encoded.size(), &format, &w, &h, &bps, &spp, &cmap) != 0 ||
      w <= 0 || h <= 0 || static_cast<double>(w) * h > kMaximumPixels)
    throw unreadable();
  PixPtr source(pixReadMem(bytes, encoded.size()));
  if (!source) throw unreadable();
  // Transparent parts are drawn over white, as on a white page.
  if (pixGetDepth(source.get()) == 32 && pixGetSpp(source.get()) == 4) {
    PixPtr blended(pixAlphaBlendUniform(source.get(), 0xFFFFFF00));
    if (!blended) throw ProtocolFailure::bitmapUnavailable();
    source = std::move(blended);
  }
  // Decoding from memory can leave the unused alpha byte of RGB pixels at 0; the recogniser reads
  // it, so it is made opaque.
  if (pixGetDepth(source.get()) == 32) {
    pixSetSpp(source.get(), 3);
    pixSetComponentArbitrary(source.get(), L_ALPHA_CHANNEL, 255);
  }
  PixPtr padded(pixAddBlackOrWhiteBorder(source.get(), kMargin, kMargin, kMargin, kMargin, L_GET_WHITE_VAL));
  PIX* image = padded ? padded.get() : source.get();
  double sw = pixGetWidth(source.get()), sh = pixGetHeight(source.get());
  double pw = pixGetWidth(image), ph = pixGetHeight(image);

  tesseract::TessBaseAPI& api = engine(languages);
  api.SetImage(image);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    throw ProtocolFailure::recognitionFailed({{"visionError", "The recogniser could not read the image."},
                                              {"domain", "tesseract"},
                                              {"code", 2},
                                              {"userInfo", nlohmann::json::object()}});
  }
  std::vector<RecognisedText> out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      int l = 0, t = 0, r = 0, b = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
      // The padded image's box with the origin at the bottom left, then mapped to the source.
      NormalisedRect box{l / pw, (ph - b) / ph, (r - l) / pw, (b - t) / ph};
      if (padded) {
        double x = clamp01((box.x * pw - kMargin) / sw), y = clamp01((box.y * ph - kMargin) / sh);
        box = {x, y, std::max(0.0, std::min(box.width * pw / sw, 1 - x)),
               std::max(0.0, std::min(box.height * ph / sh, 1 - y))};
      }
      out.push_back({trimmed(text.get()), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0, box});
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  it.reset();
  api.Clear();
  return out;
}

nlohmann::json recognizeText(const nlohmann::json& request) {
  const nlohmann::json* b64 = member(request, "imageBase64");
  const nlohmann::json* path = member(request, "imagePath");
  std::string encoded;
  bool fromFile = false;
  if (b64 && b64->is_string()) {
    const auto& text = b64->get_ref<const std::string&>();
    if (text.size() > kMaximumBase64 || !decodeBase64(text, encoded)) throw ProtocolFailure::imageUndecodable();
  } else if (path && path->is_string() && !path->get_ref<const std::string&>().empty() &&
             path->get_ref<const std::string&>()[0] == '/') {
    fromFile = true;
    if (!readImageFile(path->get<std::string>(), encoded)) throw ProtocolFailure::imageUnreadable();
  } else {
    throw ProtocolFailure::ocrRequiresImage();
  }
  return recognitionAnswer(recogniseText(encoded, strings(member(request, "languages")), fromFile));
}

nlohmann::json recognitionAnswer(std::vector<RecognisedText> fragments) {
  fragments.erase(std::remove_if(fragments.begin(), fragments.end(),
                                 [](const RecognisedText& f) { return f.text.empty(); }),
                  fragments.end());
  std::string text = arrangeRecognisedText(fragments);
  if (text.empty()) throw ProtocolFailure::noTextFound();
  nlohmann::json observations = nlohmann::json::array();
  double sum = 0;
  for (const auto& f : fragments) {
    sum += f.confidence;
    const auto& r = f.bounds;
    nlohmann::json o = {{"text", f.text},
                        {"confidence", floor4(f.confidence)},
                        {"bounds",
                         {{"x", clamp01(r.x)},
                          {"y", clamp01(1 - (r.y + r.height))},
                          {"width", clamp01(r.width)},
                          {"height", clamp01(r.height)}}}};
    if (auto kind = processSensitiveKind(f.text)) o["sensitiveKind"] = *kind;
    observations.push_back(std::move(o));
  }
  return {{"text", text},
          {"observationCount", fragments.size()},
          {"averageConfidence", floor4(sum / static_cast<double>(fragments.size()))},
          {"observations", observations}};
}

}  // namespace orvek
