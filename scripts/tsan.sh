#!/usr/bin/env bash
# Builds the concurrency-heavy tests with ThreadSanitizer into ${TSAN_BUILD_DIR:-build-tsan}
# and runs them: the task pool and cancellation, the request queue, the output writer and
# progress answers from several threads, serial access and the model container, predictions
# and evaluation from several threads, few-row products shared with helpers, long audio over
# the recognizer pool, cancelled downloads, chat templates and tokenizers used from several
# threads. Extra arguments go to ctest. Any report fails its test. scripts/test.sh runs this
# after the sanitizer suite when ORVEK_SANITIZE_STEP=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD_DIR:-$root/build-tsan}
"$root/scripts/install-deps.sh"
# -O1 with line tables only, as in scripts/sanitize.sh: the build is what this step costs, and
# reports still name files and lines.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_WERROR=ON \
  -DORVEK_SANITIZE=thread -DORVEK_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}" --target platform_tasks_tests \
  speech_helper_tests coreml_tests mlx_tests lm_common_tests lm_tokenizers_tests \
  speech_infrastructure_tests speech_recognition_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
cd "$build"
ctest --output-on-failure --parallel "${JOBS:-$(nproc)}" -R \
  '^(CancellationTest|WorkerPoolTest|SerialQueueTest|RequestTasksTest|OutputWriterTest|ReporterTest|SerialAccessTest|FixtureProtocolTest|ConformerStackTest|ProgressEmitterTest|GemvTest|LstmStepTest)\.|^(ModelTest\.(FourThreadsPredictOnOneModel|AsyncAndBatchPredictions)|LazyTest\.AsyncEvalOverlapsAndReadsWait|OpsTest\.LargeElementwiseOpsSplitAcrossThreads|ModelContainerTest\.PerformRunsActionsInCallOrder|ChatTemplateTest\.RendersConcurrently|EncodeReferenceTest\.EncodesConcurrently|AsrManagerTest\.(LongAudioIsChunkedAndMergedWithoutDuplicates|CancelledLongTranscriptionEndsWithTheCancellationError)|DownloadUtilsTest\.CancellationEndsTheTransferAtOnce|ModelCacheTest\.CancelledDownloadIsNeitherDeletedNorRetried|AudioStreamTest\.AWriterAndAPollerOnTwoThreadsLoseNothing)$' \
  "$@"
