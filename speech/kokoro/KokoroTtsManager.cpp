/*
 * Prepares everything Kokoro synthesis needs, then runs requests through KokoroSynthesizer with
 * this manager's model cache, lexicon assets and custom lexicon bound to the context.
 * Initialisation has to succeed first; until then requests fail with modelNotFound. Each request
 * picks a voice, normalises and sanitises the text, makes sure of the voice's embedding and only
 * then synthesises. Flags and a set of voices already ensured spare repeated asset work, and
 * cleanup resets them. File output goes through a temporary file that replaces the target.
 */
#include "speech/kokoro/KokoroTtsManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/detail/KokoroFiles.h"
#include "speech/synthesis-text/TtsTextPreprocessor.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {

// Strips ASCII white space only, so "  af_heart\n" gives "af_heart" while a Unicode space stays.
// Text that is all white space gives an empty string.
std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Writes `bytes` to a new file beside `target` and renames it over the target.
void writeReplacing(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  // A bare name such as "out.wav" has no parent path, so the current folder stands in. The
  // temporary file must share the target's folder, because rename cannot move a file across file
  // systems.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp overwrites the X's in `pattern` with the name it chose, which is why the temporary
  // path is taken from `pattern` afterwards.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a file beside " + target.string());
  const fs::path temporary = pattern;
  auto fail = [&](const std::string& what) {
    // Saved first, because close and remove may change errno before it is reported.
    const int error = errno;
    ::close(fd);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::system_error(error, std::generic_category(), what + " " + target.string());
  };
  std::size_t written = 0;
  // write may take only part of the bytes, so the loop continues from the count reached; an
  // interrupted call is simply repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write");
    }
    written += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file 0600; a written audio file gets the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Applies the process's umask to the usual 0666: a mask of 022 gives 0644.
  if (::fchmod(fd, 0666 & ~mask) != 0) fail("Cannot set the mode of");
  // close can report a write error that was held back, so its result counts. This path does not
  // use `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::error_code ignored;
    const int error = errno;
    fs::remove(temporary, ignored);
    throw std::system_error(error, std::generic_category(), "Cannot write " + target.string());
  }
  std::error_code ec;
  // The rename swaps the finished file in as one step, so a reader finds the old audio or the new,
  // not half a file.
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw fs::filesystem_error("Cannot replace", target, ec);
  }
}

}  // namespace

KokoroTtsManager::KokoroTtsManager() : KokoroTtsManager(Options{}) {}

// Members are initialised in the order the class declares them, so modelCache_ must be declared
// before directory_; otherwise the cache would be built from a path already moved away.
KokoroTtsManager::KokoroTtsManager(Options options)
    : modelCache_(options.modelCache ? std::move(options.modelCache)
                                     : std::make_shared<KokoroModelCache>(options.directory, options.computeUnits)),
      lexiconAssets_(options.lexiconAssets ? std::move(options.lexiconAssets) : std::make_shared<LexiconAssetManager>()),
      directory_(std::move(options.directory)),
      computeUnits_(options.computeUnits),
      defaultVoice_(normalizeVoice(options.defaultVoice)),
      defaultSpeakerId_(options.defaultSpeakerId),
      customLexicon_(std::move(options.customLexicon)) {}

std::string KokoroTtsManager::normalizeVoice(const std::string& voice) {
  std::string v = trimmed(voice);
  return v.empty() ? TtsConstants::recommendedVoice : v;
}

// Order of choice: a voice name that is not blank, then the default voice for the default speaker
// id, then the voice list by id. The list index wraps, so with 10 voices both 23 and -23 give
// index 3. The list must not be empty, as the remainder divides by its size.
std::string KokoroTtsManager::chooseVoice(const std::optional<std::string>& voice, std::int64_t speakerId) const {
  if (voice) {
    std::string v = trimmed(*voice);
    if (!v.empty()) return v;
  }
  if (speakerId == defaultSpeakerId_) return defaultVoice_;
  // The magnitude taken unsigned, so the most negative id has one too.
  const std::uint64_t magnitude =
      speakerId < 0 ? 0 - static_cast<std::uint64_t>(speakerId) : static_cast<std::uint64_t>(speakerId);
  const auto& voices = TtsConstants::availableVoices();
  return voices[magnitude % voices.size()];
}

void KokoroTtsManager::ensureVoice(const std::string& voice) {
  if (ensuredVoices_.count(voice)) return;
  TtsResourceDownloader::ensureVoiceEmbedding(voice);
  // Recorded only after the call returns, so a voice whose download throws is tried again next
  // time.
  ensuredVoices_.insert(voice);
}

void KokoroTtsManager::preloadVoices(const std::optional<std::set<std::string>>& voices) {
  std::vector<std::string> all;
  if (voices) all.assign(voices->begin(), voices->end());
  // The default voice is added whether or not the caller names others. A duplicate costs nothing,
  // since ensureVoice skips voices it has already recorded.
  all.push_back(defaultVoice_);
  for (const auto& voice : all) ensureVoice(normalizeVoice(voice));
}

// The steps depend on their order: the given models are registered before the cache is asked to
// load, and the assets are ensured before the dictionary, which throws if its file is missing.
void KokoroTtsManager::initialize(const TtsModels& models, const std::optional<std::set<std::string>>& voices) {
  ttsModels_ = models;
  modelCache_->registerPreloadedModels(models);
  if (!assetsReady_) {
    lexiconAssets_->ensureCoreAssets();
    assetsReady_ = true;
  }
  preloadVoices(voices);
  KokoroSynthesizer::loadSimplePhonemeDictionary();
  modelCache_->loadModelsIfNeeded(models.availableVariants());
  // Set last, so a first initialisation that throws midway leaves the manager refusing requests.
  isInitialized_ = true;
  logger_.notice("KokoroTtsManager initialized with provided models");
}

void KokoroTtsManager::initialize(const std::optional<std::set<std::string>>& voices,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const TtsModels models =
      TtsModels::download(std::nullopt, TtsConstants::defaultRepository, directory_, computeUnits_, progressHandler);
  initialize(models, voices);
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeDetailed(const Request& request) {
  if (!isInitialized_) throw TTSError::modelNotFound("Kokoro model not initialized");
  const std::string voice = chooseVoice(request.voice, request.speakerId);
  // Checked before ensureVoice, so a name rejected here does not reach the download.
  kokoro::detail::checkFileName(voice, "voice identifier");
  if (!assetsReady_) {
    lexiconAssets_->ensureCoreAssets();
    assetsReady_ = true;
  }
  const TtsPreprocessingResult normalized = TtsTextPreprocessor::preprocessDetailed(request.text);
  // Sanitising throws on text with nothing left to speak, and doing it before ensureVoice avoids
  // fetching a voice for such a request.
  const std::string text = KokoroSynthesizer::sanitizeInput(normalized.text);
  ensureVoice(voice);
  const KokoroSynthesizer::Request inner{.text = text,
                                         .voice = voice,
                                         .voiceSpeed = request.voiceSpeed,
                                         .variantPreference = request.variantPreference,
                                         .phoneticOverrides = normalized.phoneticOverrides,
                                         .deEss = request.deEss};
  // Each binder copies the context it receives and adds one value, so the innermost call sees all
  // three. The context holds plain pointers to objects this manager owns, so the manager must stay
  // alive until the call returns.
  return KokoroSynthesizer::withLexiconAssets({}, *lexiconAssets_, [&](const KokoroSynthesizer::Context& withAssets) {
    return KokoroSynthesizer::withModelCache(withAssets, *modelCache_, [&](const KokoroSynthesizer::Context& withCache) {
      return KokoroSynthesizer::withCustomLexicon(withCache, customLexicon_, [&](const KokoroSynthesizer::Context& context) {
        return KokoroSynthesizer::synthesizeDetailed(context, inner);
      });
    });
  });
}

std::vector<std::uint8_t> KokoroTtsManager::synthesize(const Request& request) {
  return std::move(synthesizeDetailed(request).audio);
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeToFile(const Request& request, const fs::path& outputURL) {
  auto result = synthesizeDetailed(request);
  // Reached only after synthesis has succeeded, so a failed request leaves an existing output file
  // untouched.
  writeReplacing(outputURL, result.audio);
  logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
  return result;
}

void KokoroTtsManager::setDefaultVoice(const std::string& voice, std::int64_t speakerId) {
  const std::string normalized = normalizeVoice(voice);
  kokoro::detail::checkFileName(normalized, "voice identifier");
  // Runs before the two assignments, so if the voice cannot be obtained the previous default voice
  // and speaker id both stay in force.
  ensureVoice(normalized);
  defaultVoice_ = normalized;
  defaultSpeakerId_ = speakerId;
}

// Afterwards requests throw modelNotFound until initialize runs again, which ensures the assets
// and voices anew. The default voice, the custom lexicon and the process-wide lexicon cache are
// kept.
void KokoroTtsManager::cleanup() {
  ttsModels_.reset();
  isInitialized_ = false;
  assetsReady_ = false;
  ensuredVoices_.clear();
}

}  // namespace kelmora
