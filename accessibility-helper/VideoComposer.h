#pragma once
// The video-composer mode: `--compose-video OUTPUT INPUT...` joins recording segments, in order,
// into one QuickTime movie. Exit statuses: 0 written; 2 usage (or an OUTPUT that is a folder or
// one of the inputs); 3 no video track could be made; 4 a segment could not be joined; 5 no
// usable segment; 6 the export failed. At most one line on standard error.

#include <string>
#include <vector>

namespace orvek {

// `arguments` without the program name, the first being "--compose-video".
int runVideoComposer(const std::vector<std::string>& arguments);

}  // namespace orvek
