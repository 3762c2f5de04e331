#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerReductionOps(OpTable&) {}

}  // namespace coreml::mil
