#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

void registerConstexprOps(OpTable&) {}

}  // namespace coreml::mil
