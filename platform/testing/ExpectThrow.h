#pragma once
// Test helpers shared by every test executable.

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace orvek::testing {

// Expects `f` to throw exactly type E (or a subclass) whose what() is `text`, byte for byte.
template <class E, class F>
void expectThrowWhat(F&& f, const std::string& text) {
  try {
    std::forward<F>(f)();
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw another exception type: " << e.what();
    return;
  } catch (...) {
    ADD_FAILURE() << "threw a non-standard exception";
    return;
  }
  ADD_FAILURE() << "did not throw; expected: " << text;
}

}  // namespace orvek::testing
