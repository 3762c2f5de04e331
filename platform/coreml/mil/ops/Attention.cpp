#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerAttentionOps(OpTable&) {}

}  // namespace coreml::mil
