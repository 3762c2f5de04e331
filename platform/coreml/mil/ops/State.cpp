#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerStateOps(OpTable&) {}

}  // namespace coreml::mil
