#pragma once
// The offline pipeline's last stage: projects the windows' local speaker activity onto one
// global frame grid through the cluster assignments, turns runs of active frames into
// segments "S1", "S2", ..., joins short gaps, drops short segments, optionally makes them
// mutually exclusive, and builds the speaker database (each label's mean embedding).
// Pure functions of their arguments and the configuration.
//
//   OfflineReconstruction reconstruction{config};
//   auto segments = reconstruction.buildSegments(segmentation, hardClusters, centroids);
//   auto database = reconstruction.buildSpeakerDatabase(segments);

#include <map>
#include <string>
#include <vector>

#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/OfflineDiarizerTypes.h"
#include "speech/diarization/DiarizerTypes.h"
#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

struct OfflineReconstruction {
  OfflineDiarizerConfig config;
  AppLogger logger = AppLogger("OfflineReconstruction");

  // `hardClusters`: per window, the cluster of each local speaker (negative: unassigned).
  // Segments in start order. Runs closed at one frame are emitted by ascending cluster.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids) const;
  // Embeddings of another length than the label's first are left out of its mean (logged).
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;
};

}  // namespace kelmora
