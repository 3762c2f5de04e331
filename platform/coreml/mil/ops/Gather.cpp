#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerGatherOps(OpTable&) {}

}  // namespace coreml::mil
