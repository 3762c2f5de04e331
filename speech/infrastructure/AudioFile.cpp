/*
 * Opens a local audio file with FFmpeg, decodes its best audio stream and hands it out as planar
 * float frames. The work sits in Impl: open sets up demuxer and decoder and decodes a first frame
 * to learn the format, and read then copies from a queue of decoded frames, calling decodeMore
 * when that queue runs dry. decodeMore moves packets from demuxer to decoder, and takeFrame
 * converts each decoded frame and appends it to the queue. These methods share the queue, the
 * counters and the library handles without a lock. Library failures are thrown as AudioFileError.
 */
#include "speech/infrastructure/AudioFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelmora {

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Demuxers for the audio containers we accept; anything else (playlists, image and video
// formats, concatenation lists) is refused before it can reach other files.
constexpr const char* kFormatWhitelist =
    "wav,w64,flac,mp3,aac,mov,mp4,m4a,3gp,3g2,mj2,ogg,caf,aiff,matroska,webm";

// Codecs whose container states the exact frame count, so a shortfall means a cut-off file.
bool declaresExactLength(AVCodecID id) {
  // The PCM codecs take the audio ids from the first one up to the ADPCM group, so the range test
  // covers PCM without listing each codec.
  return id == AV_CODEC_ID_FLAC || (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT);
}

}  // namespace

AudioFileError AudioFileError::cannotOpen(const std::filesystem::path& path,
                                          const std::string& reason) {
  return AudioFileError("Cannot open audio file " + path.string() + ": " + reason);
}
AudioFileError AudioFileError::noAudioStream(const std::filesystem::path& path) {
  return AudioFileError("No audio stream in " + path.string());
}
AudioFileError AudioFileError::unsupportedFormat(const std::filesystem::path& path,
                                                 const std::string& reason) {
  return AudioFileError("Unsupported audio in " + path.string() + ": " + reason);
}
AudioFileError AudioFileError::readFailed(const std::filesystem::path& path,
                                          const std::string& reason) {
  return AudioFileError("Cannot read audio from " + path.string() + ": " + reason);
}
AudioFileError AudioFileError::truncated(const std::filesystem::path& path) {
  return AudioFileError("Truncated audio file " + path.string());
}
AudioFileError AudioFileError::wrongBufferFormat() {
  return AudioFileError("The read buffer is not in the file's processing format");
}

// Owns the library handles, which all start as null. Because the AudioFile constructor stores the
// Impl before it calls open, a throw halfway through open still runs the destructor, and the free
// functions there accept handles that were never allocated.
struct AudioFile::Impl {
  std::filesystem::path path;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  AudioFormat processing;
  std::int64_t declaredFrames = 0;
  bool exactLength = false;
  int streamRate = 0;         // set by the first decoded frame
  std::int64_t position = 0;  // frames handed out
  std::int64_t decoded = 0;   // frames decoded
  bool demuxEnded = false;
  bool decoderEnded = false;
  // Decoded frames not yet handed out: one planar array per channel, from `pendingStart`.
  std::vector<std::vector<float>> pending;
  // Index of the first frame not yet handed out, the same for each channel. Reads only advance it,
  // and takeFrame later drops the used part in one step.
  std::size_t pendingStart = 0;

  ~Impl() {
    swr_free(&swr);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  std::size_t pendingFrames() const {
    return pending.empty() ? 0 : pending[0].size() - pendingStart;
  }

  void open() {
    // Failures are reported through AudioFileError; the library's own messages would only
    // repeat them on standard error.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    // The explicit prefix keeps a colon in the path from being taken for the end of another
    // protocol name.
    const std::string url = "file:" + path.string();
    int rc = avformat_open_input(&format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) throw AudioFileError::cannotOpen(path, avError(rc));
    rc = avformat_find_stream_info(format, nullptr);
    if (rc < 0) throw AudioFileError::cannotOpen(path, avError(rc));
    const AVCodec* decoder = nullptr;
    streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (streamIndex == AVERROR_STREAM_NOT_FOUND) throw AudioFileError::noAudioStream(path);
    if (streamIndex < 0 || decoder == nullptr) {
      throw AudioFileError::unsupportedFormat(path, "no decoder for its codec");
    }
    AVStream* stream = format->streams[streamIndex];
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      if (int(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    }
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) throw AudioFileError::unsupportedFormat(path, "out of memory");
    rc = avcodec_parameters_to_context(codec, stream->codecpar);
    if (rc >= 0) rc = avcodec_open2(codec, decoder, nullptr);
    if (rc < 0) throw AudioFileError::unsupportedFormat(path, avError(rc));
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr) {
      throw AudioFileError::unsupportedFormat(path, "out of memory");
    }
    exactLength = declaresExactLength(stream->codecpar->codec_id);

    // The decoder's first frame fixes the format: containers may state another rate than the
    // codec produces.
    decodeMore();
    // When no frame could be decoded streamRate is still 0, and the rate and channel count come
    // from the decoder, then from the container's parameters.
    int rate = streamRate != 0 ? streamRate : codec->sample_rate;
    int channels = streamRate != 0 ? int(pending.size()) : codec->ch_layout.nb_channels;
    if (rate <= 0) rate = stream->codecpar->sample_rate;
    if (channels <= 0) channels = stream->codecpar->ch_layout.nb_channels;
    checkFormat(rate, channels);
    processing = *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, rate, channels, false);
    // Durations are turned into frames at the decoded rate: a duration of 10,000 in a time base of
    // 1/1,000 s is 441,000 frames at 44,100 Hz. The container's overall duration, in microseconds,
    // is used only when the stream has none.
    if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) {
      declaredFrames = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
    } else if (format->duration > 0 && format->duration != AV_NOPTS_VALUE) {
      declaredFrames = av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE},
                                    AVRational{1, rate});
    }
    if (declaredFrames < 0) declaredFrames = 0;
  }

  void checkFormat(int rate, int channels) const {
    if (rate < minSampleRate || rate > maxSampleRate) {
      throw AudioFileError::unsupportedFormat(path,
                                              "sample rate " + std::to_string(rate) + " Hz");
    }
    if (channels < 1 || channels > AudioFormat::maxChannelCount) {
      throw AudioFileError::unsupportedFormat(path, std::to_string(channels) + " channels");
    }
  }

  // Appends one decoded frame, converted to planar float, to `pending`.
  void takeFrame() {
    const int channels = frame->ch_layout.nb_channels;
    // Checked for each frame and before anything is sized by it; it also guarantees at least one
    // channel, so pending[0] below exists.
    checkFormat(frame->sample_rate, channels);
    if (streamRate != 0 && (int(pending.size()) != channels || frame->sample_rate != streamRate)) {
      throw AudioFileError::unsupportedFormat(path, "the format changes within the stream");
    }
    if (streamRate == 0) {
      streamRate = frame->sample_rate;
      pending.resize(std::size_t(channels));
    }
    if (swr == nullptr) {
      AVChannelLayout layout;
      av_channel_layout_default(&layout, channels);
      // Both sides have the same layout and rate, so the converter only changes the sample
      // representation to planar float. It neither mixes channels nor resamples.
      int rc = swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                   &layout, AVSampleFormat(frame->format), frame->sample_rate,
                                   0, nullptr);
      if (rc >= 0) rc = swr_init(swr);
      av_channel_layout_uninit(&layout);
      if (rc < 0) throw AudioFileError::unsupportedFormat(path, avError(rc));
    }
    if (frame->format != codec->sample_fmt && frame->format != AV_SAMPLE_FMT_NONE &&
        codec->sample_fmt != AV_SAMPLE_FMT_NONE) {
      throw AudioFileError::unsupportedFormat(path, "the format changes within the stream");
    }
    const int n = frame->nb_samples;
    if (n <= 0) return;
    // Frames already handed out are dropped before new ones are appended, which keeps the queue
    // from growing with the file. The number of pending frames stays the same through this step.
    if (pendingStart > 0) {
      for (auto& ch : pending) ch.erase(ch.begin(), ch.begin() + std::ptrdiff_t(pendingStart));
      pendingStart = 0;
    }
    const std::size_t old = pending[0].size();
    std::vector<std::uint8_t*> out(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      pending[std::size_t(c)].resize(old + std::size_t(n));
      out[std::size_t(c)] = reinterpret_cast<std::uint8_t*>(pending[std::size_t(c)].data() + old);
    }
    const int got = swr_convert(swr, out.data(), n, const_cast<const std::uint8_t**>(frame->extended_data), n);
    if (got < 0) throw AudioFileError::readFailed(path, avError(got));
    for (auto& ch : pending) ch.resize(old + std::size_t(got));
    decoded += got;
  }

  // Decodes until at least one more frame is pending or the stream ends.
  void decodeMore() {
    const std::size_t before = pendingFrames();
    // Compares counts rather than testing for a received frame, because takeFrame adds nothing for
    // a frame without samples and the loop must then go on.
    while (!decoderEnded && pendingFrames() == before) {
      // The decoder is emptied before it is fed: only when it answers EAGAIN is another packet
      // read, and by then it has room for that packet.
      int rc = avcodec_receive_frame(codec, frame);
      if (rc == 0) {
        takeFrame();
        av_frame_unref(frame);
        continue;
      }
      if (rc == AVERROR_EOF) {
        decoderEnded = true;
        break;
      }
      if (rc != AVERROR(EAGAIN)) throw AudioFileError::readFailed(path, avError(rc));
      // Once the input has ended there is nothing left to feed, so a decoder that still asks for
      // more is an error; without this check the loop would try to read past the end again.
      if (demuxEnded) throw AudioFileError::readFailed(path, "the decoder stalled");
      rc = av_read_frame(format, packet);
      if (rc == AVERROR_EOF) {
        demuxEnded = true;
        // A null packet starts the draining: the decoder gives out the frames it still holds and
        // then reports EOF, which ends the loop above.
        rc = avcodec_send_packet(codec, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) throw AudioFileError::readFailed(path, avError(rc));
        continue;
      }
      if (rc < 0) throw AudioFileError::readFailed(path, avError(rc));
      if (packet->stream_index == streamIndex && (packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
        av_packet_unref(packet);
        throw AudioFileError::truncated(path);
      }
      if (packet->stream_index == streamIndex) {
        rc = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (rc < 0 && rc != AVERROR(EAGAIN)) throw AudioFileError::readFailed(path, avError(rc));
      } else {
        av_packet_unref(packet);
      }
    }
    // For PCM and FLAC, a stream that ends at 90,000 of 100,000 declared frames throws here; for
    // other codecs the declared length may be an estimate, so falling short of it is accepted.
    if (decoderEnded && exactLength && declaredFrames > 0 && decoded < declaredFrames) {
      throw AudioFileError::truncated(path);
    }
  }
};

AudioFile::AudioFile(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->open();
}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
AudioFile::~AudioFile() = default;

const AudioFormat& AudioFile::processingFormat() const { return impl_->processing; }
std::int64_t AudioFile::length() const { return impl_->declaredFrames; }
std::int64_t AudioFile::framePosition() const { return impl_->position; }

std::uint32_t AudioFile::read(AudioPcmBuffer& buffer, std::uint32_t frames) {
  Impl& d = *impl_;
  if (!(buffer.format() == d.processing)) throw AudioFileError::wrongBufferFormat();
  const std::uint32_t wanted = std::min(frames, buffer.frameCapacity());
  std::uint32_t filled = 0;
  while (filled < wanted) {
    // One read may span several decoded frames: a request for 4,096 with decoded frames of 1,152
    // takes three whole ones and 640 samples per channel of a fourth, and the other 512 stay
    // pending for the next call.
    if (d.pendingFrames() == 0) {
      if (d.decoderEnded) break;
      d.decodeMore();
      continue;
    }
    const std::size_t take = std::min<std::size_t>(wanted - filled, d.pendingFrames());
    for (int c = 0; c < d.processing.channelCount; ++c) {
      const float* from = d.pending[std::size_t(c)].data() + d.pendingStart;
      std::memcpy(buffer.floatChannelData(c) + filled, from, take * sizeof(float));
    }
    d.pendingStart += take;
    filled += std::uint32_t(take);
  }
  buffer.setFrameLength(filled);
  d.position += filled;
  return filled;
}

}  // namespace kelmora
