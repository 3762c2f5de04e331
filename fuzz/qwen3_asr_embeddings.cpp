// The Qwen3-ASR token embedding table (qwen3_asr_embeddings.bin). The first byte chooses how the
// rest becomes the file: as it is (bit 0 clear), or padded with zeros to the table's full size
// (bit 0 set; a sparse file, so the header and the first rows come from the input and the table
// is accepted when the header is right). An accepted table is read at the first ids, ids the
// input names, the last id and ids outside it.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "speech/pipelines/Qwen3AsrModels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  if (size == 0) return 0;
  const bool pad = data[0] & 1;
  const auto path = scratch.write("qwen3_asr_embeddings.bin", data + 1, size - 1);
  if (pad && size - 1 < kelmora::EmbeddingWeights::expectedFileSize) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kelmora::EmbeddingWeights::expectedFileSize)) != 0)
      std::abort();
    ::close(fd);
  }
  try {
    const kelmora::EmbeddingWeights table(path);
    std::vector<std::int32_t> ids = {0, 1, -1, static_cast<std::int32_t>(table.vocabSize() - 1),
                                     static_cast<std::int32_t>(table.vocabSize())};
    for (std::size_t at = 9; at + 4 <= size && ids.size() < 16; at += 4) {
      std::int32_t id;
      std::memcpy(&id, data + at, 4);
      ids.push_back(id);
    }
    const auto rows = table.embeddings(ids);
    volatile float sink = 0;
    for (float v : rows) sink = sink + v;
    table.embedding(INT64_MIN);
    table.embedding(INT64_MAX);
  } catch (const std::exception&) {
  }
  return 0;
}
