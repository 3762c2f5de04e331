#pragma once
// Prints a parsed program back as "model.mil" text in the layout Apple's compiler writes
// for a program: parameters, arguments and attributes sorted by name, floats as
// C hexadecimal floats, scalars and strings in the dialect's spelling. parseProgram() of the
// text gives the same program back.

#include <string>

#include "platform/coreml/mil/Ast.h"

namespace coreml::mil {

enum class TextDialect { program10, program13 };

std::string printProgram(const Program& program, TextDialect dialect);
// Pieces, for messages and tests.
std::string printType(const Type& type, TextDialect dialect);
std::string printValue(const Value& value, TextDialect dialect);

// Whether `name` can be printed as an identifier ([A-Za-z_][A-Za-z0-9_@]*, not a word the
// lexer reads as a number).
bool isIdentifier(const std::string& name);

}  // namespace coreml::mil
