// lm-tokenize FOLDER (--encode TEXT | --decode IDS | --chat FILE.json)
//
// A development tool over a model folder's tokenizer:
//   --encode TEXT    prints the token ids (special tokens added) as a JSON array
//   --decode IDS     prints the text of a JSON array of ids (special tokens kept)
//   --chat FILE      renders the chat template for a JSON object
//                    {"messages": [...], "tools": [...], "add_generation_prompt": bool}
//                    and prints the rendered text
// Errors go to standard error and the exit status is 1.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "lm/tokenizers/ModelTokenizer.h"

namespace {

int usage() {
  std::cerr << "usage: lm-tokenize FOLDER (--encode TEXT | --decode IDS | --chat FILE.json)\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string mode = argv[2], arg = argv[3];
  if (mode != "--encode" && mode != "--decode" && mode != "--chat") return usage();
  auto tokenizer = lm::tokenizers::ModelTokenizer::load(argv[1]);
  if (mode == "--encode") {
    std::cout << nlohmann::json(tokenizer->encode(arg, true)).dump() << "\n";
    return 0;
  }
  if (mode == "--decode") {
    nlohmann::json ids;
    try {
      ids = nlohmann::json::parse(arg);
    } catch (const nlohmann::json::exception&) {
      throw std::runtime_error("IDS must be a JSON array of integers");
    }
    if (!ids.is_array()) throw std::runtime_error("IDS must be a JSON array of integers");
    std::vector<int64_t> list;
    for (const auto& v : ids) {
      if (!v.is_number_integer()) throw std::runtime_error("IDS must be a JSON array of integers");
      list.push_back(v.get<int64_t>());
    }
    std::cout << tokenizer->decode(list, false) << "\n";
    return 0;
  }
  std::ifstream in(arg, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + arg);
  std::stringstream buffer;
  buffer << in.rdbuf();
  nlohmann::ordered_json request;
  try {
    request = nlohmann::ordered_json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(arg + " is not valid JSON: " + e.what());
  }
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array())
    throw std::runtime_error(arg + " must be an object with a \"messages\" array");
  lm::tokenizers::ChatTemplateInput input;
  input.messages = request["messages"];
  if (request.contains("tools") && !request["tools"].is_null()) input.tools = request["tools"];
  input.addGenerationPrompt = request.value("add_generation_prompt", false);
  for (auto it = request.begin(); it != request.end(); ++it) {
    if (it.key() == "messages" || it.key() == "tools" || it.key() == "add_generation_prompt") continue;
    if (!input.additionalContext) input.additionalContext = nlohmann::ordered_json::object();
    (*input.additionalContext)[it.key()] = it.value();
  }
  std::cout << tokenizer->renderChatTemplate(input);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lm-tokenize: " << e.what() << "\n";
    return 1;
  }
}
