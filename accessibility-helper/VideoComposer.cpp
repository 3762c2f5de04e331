// The video composer over FFmpeg's libraries. Segments are stream-copied into one QuickTime movie
// when their codec parameters match the first used segment's; otherwise every segment is decoded
// and re-encoded (H.264 video at the first segment's size, AAC audio at its rate) so that no
// segment is refused for its format. The first segment's rotation is kept.
//
// Inputs are opened as local files only (the file protocol; "concat:" or an address is a file
// name) with container demuxers only. The movie is written to a private temporary name beside
// OUTPUT and renamed over it when complete; only a regular file or a link is ever unlinked.
#include "accessibility-helper/VideoComposer.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace orvek {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsageLine = "Usage: --compose-video OUTPUT INPUT...";
constexpr const char* kNoTrackLine = "Could not create the output video track.";
constexpr const char* kJoinPrefix = "Could not join recording segments: ";
constexpr const char* kNoSegmentsLine = "No usable recording segments were found.";
constexpr const char* kOutputIsInputLine =
    "The output must be a file path that is not one of the inputs.";
// Containers a recording segment may come in; playlist and concatenation demuxers, which open
// further files or addresses named inside the input, are not among them.
constexpr const char* kSegmentFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";

// A failure that ends the run with a status and one standard-error line.
struct Stop {
  // Status 2 marks refused arguments, 3 a failed output set-up, 4 a segment that cannot be read or
  // converted, 5 no usable segment, 6 a failure to encode or write. Compose tells 6 apart from the
  // rest when it cleans up, so the numbers steer behaviour as well as the exit status.
  int status;
  std::string line;
};

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Sole owner of an open input. Segment keeps it behind a unique_ptr, so moving a Segment into the
// vector never leaves two objects closing the same context.
struct FormatIn {
  AVFormatContext* p = nullptr;
  ~FormatIn() { avformat_close_input(&p); }
};
struct CodecCtx {
  AVCodecContext* p = nullptr;
  CodecCtx() = default;
  CodecCtx(CodecCtx&& o) noexcept : p(o.p) { o.p = nullptr; }
  // The swap hands the old context to the moved-from object, whose destructor frees it. Assigning
  // the result of openDecoder to an empty CodecCtx relies on this.
  CodecCtx& operator=(CodecCtx&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~CodecCtx() { avcodec_free_context(&p); }
};
struct Packet {
  Packet() = default;
  Packet(const Packet&) = delete;
  AVPacket* p = av_packet_alloc();
  ~Packet() { av_packet_free(&p); }
};
struct Frame {
  Frame() = default;
  Frame(const Frame&) = delete;
  AVFrame* p = av_frame_alloc();
  ~Frame() { av_frame_free(&p); }
};

// A Segment returned by openSegment has a valid video index and a positive duration; only audio
// may be missing, shown by -1. The streams belong to `format` and live as long as it does.
struct Segment {
  std::unique_ptr<FormatIn> format;
  int video = -1;
  int audio = -1;
  std::int64_t startUs = 0;     // the container's start time
  std::int64_t durationUs = 0;  // the asset's whole duration
  AVStream* videoStream() const { return format->p->streams[video]; }
  AVStream* audioStream() const { return audio < 0 ? nullptr : format->p->streams[audio]; }
};

// Opens one input as a local file; none when it is unreadable, not a regular file, empty or has
// no video.
std::optional<Segment> openSegment(const std::string& path) {
  // Only regular files (also through links): a pipe or a device could block the run for good.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto format = std::make_unique<FormatIn>();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kSegmentFormats, 0);
  std::string url = "file:" + fs::absolute(path).string();
  int rc = avformat_open_input(&format->p, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  // On failure avformat_open_input frees the context and nulls the pointer, so the FormatIn
  // destructor has nothing left to close.
  if (rc < 0) return std::nullopt;
  // Reads ahead in the file to fill in codec parameters that the header may lack; the choice
  // between copying and re-encoding compares them later.
  if (avformat_find_stream_info(format->p, nullptr) < 0) return std::nullopt;
  Segment s;
  for (unsigned i = 0; i < format->p->nb_streams; ++i) {
    AVStream* st = format->p->streams[i];
    // Cover art is exposed as a video stream holding one picture, and without this test it could
    // be taken for the recording.
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    // The first stream of each kind wins. With audio in streams 1 and 2, stream 1 is used and the
    // packets of stream 2 are dropped later.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && s.video < 0) s.video = static_cast<int>(i);
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s.audio < 0) s.audio = static_cast<int>(i);
  }
  std::int64_t duration = format->p->duration;
  // The duration, in microseconds (2.5 s is 2500000), decides where the next segment starts, so an
  // unknown or zero one would leave that segment without a place of its own.
  if (s.video < 0 || duration == AV_NOPTS_VALUE || duration <= 0) return std::nullopt;
  s.durationUs = duration;
  s.startUs = format->p->start_time == AV_NOPTS_VALUE ? 0 : format->p->start_time;
  s.format = std::move(format);
  return s;
}

// Extradata carries decoder set-up such as H.264 parameter sets. A copied track is given one such
// block for all segments, so differing bytes force a re-encode. The size test keeps memcmp away
// from null pointers when both are empty.
bool sameExtradata(const AVCodecParameters* a, const AVCodecParameters* b) {
  return a->extradata_size == b->extradata_size &&
         (a->extradata_size == 0 || std::memcmp(a->extradata, b->extradata, a->extradata_size) == 0);
}
bool sameVideo(const AVCodecParameters* a, const AVCodecParameters* b) {
  return a->codec_id == b->codec_id && a->width == b->width && a->height == b->height &&
         a->format == b->format && sameExtradata(a, b);
}
bool sameAudio(const AVCodecParameters* a, const AVCodecParameters* b) {
  return a->codec_id == b->codec_id && a->sample_rate == b->sample_rate &&
         a->ch_layout.nb_channels == b->ch_layout.nb_channels && a->format == b->format &&
         sameExtradata(a, b);
}

void copyRotation(const AVStream* from, AVStream* to) {
  std::size_t size = 0;
  const uint8_t* matrix = av_stream_get_side_data(from, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // A display matrix is nine 32-bit integers, 36 bytes; a missing or shorter one leaves the output
  // unrotated.
  if (!matrix || size < 9 * sizeof(int32_t)) return;
  if (uint8_t* dst = av_stream_new_side_data(to, AV_PKT_DATA_DISPLAYMATRIX, size))
    std::memcpy(dst, matrix, size);
}

// Keeps decode timestamps strictly increasing on one output stream across segment joins.
struct Monotonic {
  std::int64_t last = AV_NOPTS_VALUE;
  // Works in the output stream's time base, so timestamps must be rescaled first. With last = 100,
  // a packet with dts 98 and pts 99 becomes dts 101 and pts 101: dts has to rise for the muxer,
  // and pts may not precede it. Audio and video each need their own instance, as their ticks
  // differ.
  void fix(AVPacket* p) {
    if (p->dts == AV_NOPTS_VALUE) p->dts = p->pts;
    if (last != AV_NOPTS_VALUE && p->dts <= last) p->dts = last + 1;
    if (p->pts != AV_NOPTS_VALUE && p->pts < p->dts) p->pts = p->dts;
    last = p->dts;
  }
};

// Owns the output movie. The order of calls is fixed: construct, optionally addAudio, fill in the
// streams' codec parameters, open, write packets, finish. Destroying it before finish closes the
// file without a trailer, and compose then unlinks that file.
class Writer {
 public:
  explicit Writer(const std::string& tempPath) : path_(tempPath) {
    // The container is named outright because the temporary file name ends in random characters,
    // from which no format could be guessed.
    if (avformat_alloc_output_context2(&out_, nullptr, "mov", nullptr) < 0 || !out_)
      throw Stop{3, kNoTrackLine};
    videoOut = avformat_new_stream(out_, nullptr);
    if (!videoOut) throw Stop{3, kNoTrackLine};
  }
  ~Writer() {
    if (out_ && out_->pb) avio_closep(&out_->pb);
    avformat_free_context(out_);
  }
  // Gives null when the stream cannot be made; both callers then go on with video alone.
  AVStream* addAudio() { return audioOut = avformat_new_stream(out_, nullptr); }
  bool globalHeader() const { return out_->oformat->flags & AVFMT_GLOBALHEADER; }
  void open() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = avio_open2(&out_->pb, ("file:" + path_).c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) throw Stop{6, avError(rc)};
    // Writing the header may replace a stream's time base with one the muxer prefers. Packets must
    // therefore be rescaled to the value read from the stream after open, not to the one set
    // before it.
    if ((rc = avformat_write_header(out_, nullptr)) < 0) throw Stop{6, avError(rc)};
  }
  // The input's stream index is replaced by the output's, since audio may be stream 0 in a segment
  // but comes after video here. The muxer takes over the packet's reference and leaves it blank,
  // so the callers' later unref does no harm.
  void write(AVPacket* p, AVStream* stream, Monotonic& order) {
    p->stream_index = stream->index;
    order.fix(p);
    int rc = av_interleaved_write_frame(out_, p);
    if (rc < 0) throw Stop{6, avError(rc)};
  }
  void finish() {
    // Flushes packets still queued for interleaving and completes the movie's index, without which
    // players cannot read it.
    int rc = av_write_trailer(out_);
    if (rc < 0) throw Stop{6, avError(rc)};
    // Buffered data may only reach the disk here, so a full disk can first show up as a close
    // error.
    if ((rc = avio_closep(&out_->pb)) < 0) throw Stop{6, avError(rc)};
  }
  AVStream* videoOut = nullptr;
  AVStream* audioOut = nullptr;

 private:
  std::string path_;
  AVFormatContext* out_ = nullptr;
};

// ---- stream copy ----

void copySegments(std::vector<Segment>& segments, Writer& w) {
  const Segment& first = segments.front();
  if (avcodec_parameters_copy(w.videoOut->codecpar, first.videoStream()->codecpar) < 0)
    throw Stop{3, kNoTrackLine};
  // A tag from another container, such as Matroska, may not be valid in QuickTime; zero lets the
  // muxer choose its own.
  w.videoOut->codecpar->codec_tag = 0;
  w.videoOut->time_base = first.videoStream()->time_base;
  copyRotation(first.videoStream(), w.videoOut);
  // The audio track takes its parameters from the first segment that has audio, which need not be
  // the first segment. Compose measures the other segments' audio against that same one.
  for (const auto& s : segments)
    if (s.audioStream()) {
      if (AVStream* a = w.addAudio()) {
        avcodec_parameters_copy(a->codecpar, s.audioStream()->codecpar);
        a->codecpar->codec_tag = 0;
        a->time_base = s.audioStream()->time_base;
      }
      break;
    }
  w.open();
  Monotonic videoOrder, audioOrder;
  std::int64_t cursorUs = 0;
  Packet pkt;
  for (auto& s : segments) {
    AVFormatContext* in = s.format->p;
    while (true) {
      int rc = av_read_frame(in, pkt.p);
      if (rc == AVERROR_EOF) break;
      if (rc < 0) throw Stop{4, kJoinPrefix + avError(rc)};
      // A segment without audio has index -1, which matches no packet. When the output has no
      // audio track, audio packets also end up with a null stream and are skipped.
      AVStream* outStream = pkt.p->stream_index == s.video ? w.videoOut
                            : pkt.p->stream_index == s.audio ? w.audioOut
                                                             : nullptr;
      if (!outStream) {
        av_packet_unref(pkt.p);
        continue;
      }
      AVRational tb = in->streams[pkt.p->stream_index]->time_base;
      // Used only for the end cut, which excludes the end itself: with start 0 and duration
      // 2000000, a packet at 2.0 s is dropped. A packet without either timestamp is kept.
      std::int64_t ts = pkt.p->pts != AV_NOPTS_VALUE ? pkt.p->pts : pkt.p->dts;
      // The range runs from the asset's start for its whole duration.
      if (ts != AV_NOPTS_VALUE &&
          av_rescale_q(ts, tb, AV_TIME_BASE_Q) - s.startUs >= s.durationUs) {
        av_packet_unref(pkt.p);
        continue;
      }
      // Moves the segment's start to the cursor. With the cursor at 5000000, a start of 200000 and
      // a 1/90000 time base, the offset is 4800000 microseconds or 432000 ticks. Adding the same
      // offset to pts and dts keeps the distance between them that reordered frames need.
      std::int64_t offset = av_rescale_q(cursorUs - s.startUs, AV_TIME_BASE_Q, tb);
      if (pkt.p->pts != AV_NOPTS_VALUE) pkt.p->pts += offset;
      if (pkt.p->dts != AV_NOPTS_VALUE) pkt.p->dts += offset;
      av_packet_rescale_ts(pkt.p, tb, outStream->time_base);
      // The byte position refers to the input file and means nothing in the output.
      pkt.p->pos = -1;
      w.write(pkt.p, outStream, outStream == w.videoOut ? videoOrder : audioOrder);
      av_packet_unref(pkt.p);
    }
    // Advances by the container's duration, not by the last packet written, so audio and video of
    // the next segment share one starting point.
    cursorUs += s.durationUs;
  }
  w.finish();
}

// ---- re-encode ----

CodecCtx openDecoder(const AVStream* st) {
  CodecCtx c;
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec || !(c.p = avcodec_alloc_context3(codec)) ||
      avcodec_parameters_to_context(c.p, st->codecpar) < 0 || avcodec_open2(c.p, codec, nullptr) < 0)
    throw Stop{4, std::string(kJoinPrefix) + "a segment's codec cannot be decoded."};
  c.p->pkt_timebase = st->time_base;
  return c;
}

// Decodes the segments one after another into a single pair of encoders that stays open across
// joins. Video frames are scaled and encoded at once; audio passes through a resampler and a FIFO
// that cuts it into encoder-sized frames. Use it for one run only, as the encoders are flushed at
// the end.
class Reencoder {
 public:
  Reencoder(std::vector<Segment>& segments, Writer& w) : segments_(segments), w_(w) {}

  void run() {
    const Segment& first = segments_.front();
    const AVCodecParameters* v = first.videoStream()->codecpar;
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!h264) throw Stop{6, "No H.264 encoder is available."};
    video_.p = avcodec_alloc_context3(h264);
    video_.p->width = v->width;
    video_.p->height = v->height;
    video_.p->pix_fmt = AV_PIX_FMT_YUV420P;
    // Fine ticks let segments of different frame rates share one timeline with little rounding: a
    // frame at 30 per second lasts 3000 ticks.
    video_.p->time_base = {1, 90000};
    AVRational rate = first.videoStream()->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0) video_.p->framerate = rate;
    // Must be set before the encoder is opened, because that is when it puts its parameter sets
    // into extradata, where the movie header needs them.
    if (w_.globalHeader()) video_.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The result is ignored on purpose of fallback: an H.264 encoder that lacks this option keeps
    // its defaults.
    av_opt_set(video_.p->priv_data, "preset", "veryfast", 0);
    int rc = avcodec_open2(video_.p, h264, nullptr);
    if (rc < 0) throw Stop{6, avError(rc)};
    avcodec_parameters_from_context(w_.videoOut->codecpar, video_.p);
    w_.videoOut->time_base = video_.p->time_base;
    // Frames are encoded as stored, not turned, so the matrix has to travel along for the picture
    // to show upright.
    copyRotation(first.videoStream(), w_.videoOut);

    for (const auto& s : segments_)
      if (s.audioStream()) {
        openAudioEncoder(s.audioStream()->codecpar);
        break;
      }
    w_.open();
    std::int64_t cursorUs = 0;
    for (auto& s : segments_) {
      segment(s, cursorUs);
      cursorUs += s.durationUs;
    }
    // A null frame makes the encoder give up the frames it holds back for reordering. For audio
    // the FIFO's remainder goes in first, since a flushed encoder takes no more input. Both must
    // be done before the trailer.
    encodeVideo(nullptr);
    if (audio_.p) {
      drainFifo(true);
      encodeAudio(nullptr);
    }
    w_.finish();
  }

 private:
  void openAudioEncoder(const AVCodecParameters* a) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac || !w_.addAudio()) return;
    audio_.p = avcodec_alloc_context3(aac);
    audio_.p->sample_rate = a->sample_rate > 0 ? a->sample_rate : 48000;
    // Only the channel count is carried over, with FFmpeg's default layout for it; the resampler
    // maps each segment's own layout to this one.
    if (a->ch_layout.nb_channels > 0) av_channel_layout_default(&audio_.p->ch_layout, a->ch_layout.nb_channels);
    else av_channel_layout_default(&audio_.p->ch_layout, 2);
    audio_.p->sample_fmt = AV_SAMPLE_FMT_FLTP;
    // One tick is one sample, so nextSample_ can serve directly as a frame's pts.
    audio_.p->time_base = {1, audio_.p->sample_rate};
    audio_.p->bit_rate = 128000;
    if (w_.globalHeader()) audio_.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(audio_.p, aac, nullptr) < 0) {
      avcodec_free_context(&audio_.p);
      return;
    }
    avcodec_parameters_from_context(w_.audioOut->codecpar, audio_.p);
    w_.audioOut->time_base = audio_.p->time_base;
    // This is only the initial room, 4096 samples for a frame size of 1024; the FIFO grows when a
    // write needs more.
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audio_.p->ch_layout.nb_channels, audio_.p->frame_size * 4);
  }

  void segment(Segment& s, std::int64_t cursorUs) {
    CodecCtx vdec = openDecoder(s.videoStream());
    CodecCtx adec;
    SwrContext* swr = nullptr;
    if (audio_.p && s.audioStream()) {
      adec = openDecoder(s.audioStream());
      if (swr_alloc_set_opts2(&swr, &audio_.p->ch_layout, AV_SAMPLE_FMT_FLTP, audio_.p->sample_rate,
                              &adec.p->ch_layout, adec.p->sample_fmt, adec.p->sample_rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0) {
        swr_free(&swr);
        throw Stop{4, std::string(kJoinPrefix) + "a segment's audio cannot be converted."};
      }
      // The segment's audio begins at the cursor; a gap before it is filled with silence.
      std::int64_t at = av_rescale(cursorUs, audio_.p->sample_rate, AV_TIME_BASE);
      // The first segment with audio sets where the track begins. If it starts at 2 s and 48000
      // Hz, the first pts is 96000 and no silence is encoded before it.
      if (nextSample_ == AV_NOPTS_VALUE) nextSample_ = at;
      // nextSample_ counts only samples that have left the FIFO, so the waiting ones are added.
      // With 95232 sent and 268 waiting, the audio ends at 95500; a segment due at 96000 gets 500
      // samples of silence first.
      std::int64_t queued = nextSample_ + av_audio_fifo_size(fifo_);
      if (at > queued) silence(static_cast<int>(std::min<std::int64_t>(at - queued, INT32_MAX)));
      // Caps the audio at the segment's duration, so an overlong track cannot push later segments
      // out of step with their video.
      segmentSamplesLeft_ = av_rescale(s.durationUs, audio_.p->sample_rate, AV_TIME_BASE);
    }
    Packet pkt;
    Frame frame;
    AVFormatContext* in = s.format->p;
    auto drainDecoder = [&](AVCodecContext* dec, bool isVideo) {
      while (avcodec_receive_frame(dec, frame.p) == 0) {
        if (isVideo) videoFrame(s, frame.p, cursorUs);
        else audioFrame(swr, frame.p);
        av_frame_unref(frame.p);
      }
    };
    while (true) {
      int rc = av_read_frame(in, pkt.p);
      if (rc == AVERROR_EOF) break;
      if (rc < 0) {
        swr_free(&swr);
        throw Stop{4, kJoinPrefix + avError(rc)};
      }
      if (pkt.p->stream_index == s.video) {
        // A packet the decoder rejects is skipped and the run goes on, unlike a read error, which
        // ends it.
        if (avcodec_send_packet(vdec.p, pkt.p) >= 0) drainDecoder(vdec.p, true);
      } else if (adec.p && pkt.p->stream_index == s.audio) {
        if (avcodec_send_packet(adec.p, pkt.p) >= 0) drainDecoder(adec.p, false);
      }
      av_packet_unref(pkt.p);
    }
    // A null packet releases the frames the decoder still holds; without it the segment would lose
    // its last ones.
    avcodec_send_packet(vdec.p, nullptr);
    drainDecoder(vdec.p, true);
    if (adec.p) {
      avcodec_send_packet(adec.p, nullptr);
      drainDecoder(adec.p, false);
    }
    swr_free(&swr);
    sws_freeContext(sws_);
    // The pointer must be cleared, as the next segment passes it to sws_getCachedContext and the
    // destructor frees it again.
    sws_ = nullptr;
  }

  void videoFrame(const Segment& s, AVFrame* f, std::int64_t cursorUs) {
    AVRational tb = s.videoStream()->time_base;
    std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    // A frame without a timestamp counts as the segment's start; the check against lastVideoPts_
    // then places it just after the previous frame.
    std::int64_t relUs = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, tb, AV_TIME_BASE_Q) - s.startUs;
    if (relUs >= s.durationUs) return;
    // The context is reused until the frame's size or pixel format changes, even within a segment.
    // Frames are stretched to the output size without keeping their aspect ratio.
    sws_ = sws_getCachedContext(sws_, f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                video_.p->width, video_.p->height, AV_PIX_FMT_YUV420P,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) throw Stop{4, std::string(kJoinPrefix) + "a segment's frames cannot be scaled."};
    // A fresh frame each time, because the encoder may keep a reference to the picture after the
    // call returns.
    Frame out;
    out.p->format = AV_PIX_FMT_YUV420P;
    out.p->width = video_.p->width;
    out.p->height = video_.p->height;
    if (av_frame_get_buffer(out.p, 0) < 0) throw Stop{6, "Out of memory."};
    sws_scale(sws_, f->data, f->linesize, 0, f->height, out.p->data, out.p->linesize);
    // Frames from before the segment's start are clamped to it. A cursor of 3000000 plus 500000
    // gives 3.5 s, or pts 315000.
    std::int64_t pts = av_rescale_q(cursorUs + std::max<std::int64_t>(relUs, 0), AV_TIME_BASE_Q, video_.p->time_base);
    if (lastVideoPts_ != AV_NOPTS_VALUE && pts <= lastVideoPts_) pts = lastVideoPts_ + 1;
    lastVideoPts_ = pts;
    out.p->pts = pts;
    encodeVideo(out.p);
  }

  void audioFrame(SwrContext* swr, AVFrame* f) {
    if (!swr || segmentSamplesLeft_ <= 0) return;
    // An upper bound that includes samples held in the resampler; the true count comes from
    // swr_convert. 1024 samples at 44100 Hz become about 1115 at 48000 Hz.
    int capacity = swr_get_out_samples(swr, f->nb_samples);
    if (capacity <= 0) return;
    Frame conv;
    conv.p->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&conv.p->ch_layout, &audio_.p->ch_layout);
    conv.p->sample_rate = audio_.p->sample_rate;
    conv.p->nb_samples = capacity;
    if (av_frame_get_buffer(conv.p, 0) < 0) throw Stop{6, "Out of memory."};
    int n = swr_convert(swr, conv.p->data, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n <= 0) return;
    // With 300 samples left and 1024 converted, 300 are queued; the count reaches zero and the
    // segment's later frames are ignored.
    n = static_cast<int>(std::min<std::int64_t>(n, segmentSamplesLeft_));
    segmentSamplesLeft_ -= n;
    av_audio_fifo_write(fifo_, reinterpret_cast<void**>(conv.p->data), n);
    drainFifo(false);
  }

  // Works in blocks and drains after each, so a long gap does not pile up in memory: 10000 samples
  // go in as 4096, 4096 and 1808.
  void silence(int samples) {
    while (samples > 0) {
      int n = std::min(samples, 4096);
      Frame z;
      z.p->format = AV_SAMPLE_FMT_FLTP;
      av_channel_layout_copy(&z.p->ch_layout, &audio_.p->ch_layout);
      z.p->nb_samples = n;
      if (av_frame_get_buffer(z.p, 0) < 0) throw Stop{6, "Out of memory."};
      av_samples_set_silence(z.p->data, 0, n, audio_.p->ch_layout.nb_channels, AV_SAMPLE_FMT_FLTP);
      av_audio_fifo_write(fifo_, reinterpret_cast<void**>(z.p->data), n);
      samples -= n;
      drainFifo(false);
    }
  }

  // The AAC encoder wants full frames, with only the last one allowed to be short. Of 2500 queued
  // samples, two frames of 1024 leave and 452 wait for the next segment's audio; `all` sends such
  // a remainder and is meant for the end of the run.
  void drainFifo(bool all) {
    int size = audio_.p->frame_size > 0 ? audio_.p->frame_size : 1024;
    while (av_audio_fifo_size(fifo_) >= size || (all && av_audio_fifo_size(fifo_) > 0)) {
      int n = std::min(size, av_audio_fifo_size(fifo_));
      Frame f;
      f.p->format = AV_SAMPLE_FMT_FLTP;
      av_channel_layout_copy(&f.p->ch_layout, &audio_.p->ch_layout);
      f.p->sample_rate = audio_.p->sample_rate;
      f.p->nb_samples = n;
      if (av_frame_get_buffer(f.p, 0) < 0) throw Stop{6, "Out of memory."};
      av_audio_fifo_read(fifo_, reinterpret_cast<void**>(f.p->data), n);
      f.p->pts = nextSample_;
      nextSample_ += n;
      encodeAudio(f.p);
    }
  }

  void encodeVideo(AVFrame* f) { encode(video_.p, f, w_.videoOut, videoOrder_); }
  void encodeAudio(AVFrame* f) { encode(audio_.p, f, w_.audioOut, audioOrder_); }

  // Sends one frame, or null to flush, then takes packets until the encoder wants more input
  // (EAGAIN) or is drained (EOF). Emptying it on each call is what lets the next send be accepted.
  void encode(AVCodecContext* enc, AVFrame* f, AVStream* stream, Monotonic& order) {
    int rc = avcodec_send_frame(enc, f);
    if (rc < 0 && rc != AVERROR_EOF) throw Stop{6, avError(rc)};
    Packet pkt;
    while ((rc = avcodec_receive_packet(enc, pkt.p)) == 0) {
      av_packet_rescale_ts(pkt.p, enc->time_base, stream->time_base);
      w_.write(pkt.p, stream, order);
      av_packet_unref(pkt.p);
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) throw Stop{6, avError(rc)};
  }

 public:
  ~Reencoder() {
    sws_freeContext(sws_);
    if (fifo_) av_audio_fifo_free(fifo_);
  }

 private:
  std::vector<Segment>& segments_;
  Writer& w_;
  CodecCtx video_, audio_;
  SwsContext* sws_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  std::int64_t lastVideoPts_ = AV_NOPTS_VALUE;
  std::int64_t nextSample_ = AV_NOPTS_VALUE;
  std::int64_t segmentSamplesLeft_ = 0;
  Monotonic videoOrder_, audioOrder_;
};

// Unlinks `path` when it is a regular file or a link; anything else is left alone.
void removeFileOrLink(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, matching unlink, which removes the link and leaves its target
  // alone.
  if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    ::unlink(path.c_str());
}

int compose(const std::vector<std::string>& arguments) {
  std::string output = fs::absolute(arguments[1]).string();
  std::vector<std::string> inputs(arguments.begin() + 2, arguments.end());

  // An OUTPUT that is a folder, or the same file as an input, would be destroyed or unusable:
  // refused before anything is touched.
  struct stat out;
  if (::stat(output.c_str(), &out) == 0) {
    if (S_ISDIR(out.st_mode)) throw Stop{2, kOutputIsInputLine};
    for (const auto& in : inputs) {
      struct stat st;
      // Device and inode identify the file itself, so a link or a different spelling of the path
      // is recognised too.
      if (::stat(in.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino)
        throw Stop{2, kOutputIsInputLine};
    }
  }
  if (!output.empty() && output.back() == '/') throw Stop{2, kOutputIsInputLine};

  // A private temporary file beside OUTPUT, renamed over it when the movie is complete.
  fs::path target(output);
  // For clip.mov the pattern is .clip.mov.XXXXXX in the same folder, which keeps the final rename
  // within one file system.
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');

  std::vector<Segment> segments;
  // Unusable inputs are skipped without a message, and the movie is made from the rest in the
  // order given.
  for (const auto& in : inputs)
    if (auto s = openSegment(in)) segments.push_back(std::move(*s));

  int fd = ::mkstemp(name.data());
  if (fd < 0) throw Stop{6, std::string("Cannot create the output file: ") + std::strerror(errno)};
  // mkstemp creates the file readable by its owner only. The usual permissions are restored from
  // the umask, which can only be read by setting it: a mask of 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  std::string temp = name.data();
  try {
    // Declared inside the try block so that the writer has closed the file before the handler
    // unlinks it.
    Writer writer(temp);
    if (segments.empty()) throw Stop{5, kNoSegmentsLine};
    bool same = true;
    const AVCodecParameters* firstAudio = nullptr;
    for (const auto& s : segments) {
      if (!sameVideo(s.videoStream()->codecpar, segments.front().videoStream()->codecpar)) same = false;
      // A segment without audio does not prevent copying; the segments that have audio must agree
      // with each other.
      if (const AVStream* a = s.audioStream()) {
        if (!firstAudio) firstAudio = a->codecpar;
        else if (!sameAudio(a->codecpar, firstAudio)) same = false;
      }
    }
    if (same) {
      copySegments(segments, writer);
    } else {
      Reencoder(segments, writer).run();
    }
  } catch (const Stop& stop) {
    removeFileOrLink(temp);
    // A failed export leaves no file at the output path; earlier failures leave it as it was.
    if (stop.status == 6) removeFileOrLink(output);
    throw;
  }
  removeFileOrLink(output);
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    // Saved first, because the clean-up call may overwrite errno.
    std::string why = std::strerror(errno);
    removeFileOrLink(temp);
    throw Stop{6, "Cannot write the output file: " + why};
  }
  return 0;
}

}  // namespace

int runVideoComposer(const std::vector<std::string>& arguments) {
  // The first argument is the option itself, so three is the least that holds an output and one
  // input; compose indexes the list relying on this.
  if (arguments.size() < 3) {
    std::cerr << kUsageLine << "\n";
    return 2;
  }
  // Silences FFmpeg's own messages, which would otherwise mix with the single line printed on
  // failure.
  av_log_set_level(AV_LOG_QUIET);
  try {
    return compose(arguments);
  } catch (const Stop& stop) {
    std::cerr << stop.line << "\n";
    return stop.status;
  }
}

}  // namespace orvek
