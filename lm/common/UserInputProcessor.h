#pragma once
// Turns the generation runtime's user input (a prompt, messages, images, tools) into model
// input. The text models' implementation belongs to the text-model side; the model container
// holds one per loaded model.

#include "lm/common/LanguageModel.h"

namespace lm {

struct UserInput;  // the generation runtime's user input

class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  virtual LMInput prepare(const UserInput& input) = 0;
};

}  // namespace lm
