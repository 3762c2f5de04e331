#pragma once
// The tool-call format inference the factory calls lives with the parsers in lm/common.

#include "lm/common/ToolCallParser.h"
