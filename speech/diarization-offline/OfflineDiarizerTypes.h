#pragma once
// The records that carry results from one offline stage to the next. Plain values.

#include <cstdint>
#include <optional>
#include <vector>

namespace kelmora {

// One analysis window of the segmentation model.
struct SegmentationChunk {
  std::int64_t chunkIndex = 0;            // from 0, in window order
  double chunkOffsetSeconds = 0;          // window start, seconds from the start of the audio
  double frameDuration = 0;               // seconds per output frame
  std::vector<std::vector<float>> logProbs;       // [frame][powerset class]
  std::vector<std::vector<float>> speakerWeights; // [frame][local speaker], 0 or 1
};

// The segmentation of a whole recording.
struct SegmentationOutput {
  std::vector<std::vector<std::vector<float>>> logProbs;       // [window][frame][class]
  std::vector<std::vector<std::vector<float>>> speakerWeights; // [window][frame][speaker]
  std::int64_t numChunks = 0;
  std::int64_t numFrames = 0;
  std::int64_t numSpeakers = 0;
  std::vector<double> chunkOffsets;       // seconds
  double frameDuration = 0;
};

// One local speaker's embedding in one window.
struct TimedEmbedding {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;            // inclusive
  std::int64_t endFrame = 0;              // inclusive
  std::vector<float> frameWeights;        // one per frame of the window
  double startTime = 0;                   // seconds from the start of the recording
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
};

// The result of the clustering refinement.
struct VBxOutput {
  std::vector<std::vector<double>> gamma;           // [embedding][cluster]
  std::vector<double> pi;                           // [cluster]
  std::vector<std::vector<std::int64_t>> hardClusters;  // one row: the cluster of each embedding
  std::vector<std::vector<double>> centroids;       // k-means centres; empty without re-clustering
  std::int64_t numClusters = 0;
  std::vector<double> elbos;                        // one per VBx iteration
  bool wasAdjusted = false;
  std::optional<std::int64_t> originalClusterCount;
};

}  // namespace kelmora
