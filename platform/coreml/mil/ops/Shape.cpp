#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerShapeOps(OpTable&) {}

}  // namespace coreml::mil
