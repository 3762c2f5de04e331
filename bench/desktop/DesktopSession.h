#pragma once
// The real-desktop benchmarks run themselves inside a private desktop session
// (scripts/desktop-session.sh, compiled in as DESKTOP_SESSION).
//
//   int main(int argc, char** argv) {
//     if (auto failed = orvek::bench::reenterDesktopSession(argc, argv)) return *failed;
//     ...  // inside the session from here on

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace orvek::bench {

// Inside the session: nothing. Outside: runs this program again inside one, with the same
// arguments, and returns (the exit code 2) only when that could not be started.
inline std::optional<int> reenterDesktopSession(int argc, char** argv) {
  if (std::getenv("ORVEK_BENCH_DESKTOP_SESSION")) return std::nullopt;
  setenv("ORVEK_BENCH_DESKTOP_SESSION", "1", 1);
  std::vector<char*> args{const_cast<char*>(DESKTOP_SESSION)};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(DESKTOP_SESSION, args.data());
  perror("desktop-session.sh");
  return 2;
}

}  // namespace orvek::bench
