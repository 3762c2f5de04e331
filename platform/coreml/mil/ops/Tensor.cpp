#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerTensorOps(OpTable&) {}

}  // namespace coreml::mil
