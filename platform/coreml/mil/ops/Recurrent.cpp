#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerRecurrentOps(OpTable&) {}

}  // namespace coreml::mil
