// orvek-local-speech: the speech helper. Reads JSON request lines on standard input and writes
// answers and progress events on standard output; see OrvekLocalSpeech.h.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "speech-helper/CleanupRuntime.h"
#include "speech-helper/LocalCleanupEngine.h"
#include "speech-helper/OrvekLocalSpeech.h"
#include "speech-helper/OutputWriter.h"
#include "speech-helper/SpeechEngine.h"

int main() {
  // A host that closes its end must not kill the helper mid-request.
  ::signal(SIGPIPE, SIG_IGN);
  // Standard output carries protocol lines only: the writer keeps a private copy of it, and
  // descriptor 1 becomes standard error, so whatever else prints there cannot reach the host.
  int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protocol >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
    orvek::OutputWriter::setSharedDescriptor(protocol);
  }
  orvek::SpeechEngine engine;
  orvek::LocalCleanupEngine cleanupEngine(orvek::runtimeCleanupBackend());
  orvek::OrvekLocalSpeech::main(STDIN_FILENO, engine, cleanupEngine);
  return 0;
}
