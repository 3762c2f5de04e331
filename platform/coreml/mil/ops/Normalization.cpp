#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerNormalizationOps(OpTable&) {}

}  // namespace coreml::mil
