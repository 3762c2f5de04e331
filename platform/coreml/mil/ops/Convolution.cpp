#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerConvolutionOps(OpTable&) {}

}  // namespace coreml::mil
