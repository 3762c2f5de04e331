#pragma once
// The prompt input, chat messages and message generators the text models use are the
// generation runtime's own (lm/common); this header keeps the text models' include path.

#include "lm/common/MessageGenerator.h"
#include "lm/common/UserInput.h"
