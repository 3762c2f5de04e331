// A low-rank adapter folder: "adapter_config.json", a "====" line, "adapters.safetensors". The
// folder is read as the adapter factory reads one, put into a small float model and a 4-bit
// one, run, and taken out again; then fused into a fresh float model.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "lm/common/LoRAContainer.h"
#include "platform/mlx/MLX.h"

namespace {

constexpr int kWidth = 32;

// Two blocks of the shape the model architectures have: attention and feed-forward projections.
class Block : public mx::nn::Module {
 public:
  struct Attention : mx::nn::Module {
    Attention() {
      child("q_proj", q);
      child("v_proj", v);
    }
    std::shared_ptr<mx::nn::Linear> q = std::make_shared<mx::nn::Linear>(kWidth, kWidth);
    std::shared_ptr<mx::nn::Linear> v = std::make_shared<mx::nn::Linear>(kWidth, kWidth);
  };
  struct Mlp : mx::nn::Module {
    Mlp() { child("up_proj", up); }
    std::shared_ptr<mx::nn::Linear> up = std::make_shared<mx::nn::Linear>(kWidth, kWidth);
  };

  Block() {
    child("self_attn", attention);
    child("mlp", mlp);
  }
  mx::Array operator()(const mx::Array& x) const {
    mx::Array h = x + (*attention->q)(x) + (*attention->v)(x);
    return h + (*mlp->up)(h);
  }

 private:
  std::shared_ptr<Attention> attention = std::make_shared<Attention>();
  std::shared_ptr<Mlp> mlp = std::make_shared<Mlp>();
};

class SmallModel : public lm::LanguageModel, public lm::LoRAModel {
 public:
  explicit SmallModel(bool quantized) {
    for (int i = 0; i < 2; ++i) blocks.push_back(std::make_shared<Block>());
    children("layers", blocks);
    if (quantized) mx::nn::quantize(*this, kWidth, 4);
  }
  lm::PrepareResult prepare(const lm::LMInput& input, lm::KVCacheList&, std::optional<int>) override {
    return input.text;
  }
  mx::Array operator()(const mx::Array& x, lm::KVCacheList*) override {
    mx::Array h = x;
    for (auto& b : blocks) h = (*b)(h);
    return h;
  }
  std::vector<mx::nn::Module*> loraLayers() override { return {blocks[0].get(), blocks[1].get()}; }

 private:
  std::vector<std::shared_ptr<Block>> blocks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  static SmallModel plain(false), quantized(true);
  static const mx::Array x = mx::ones({1, 2, kWidth});
  const auto parts = orvek::fuzz::splitParts(data, size, 2);
  scratch.write("adapter/adapter_config.json", parts[0]);
  scratch.write("adapter/adapters.safetensors", parts[1]);
  try {
    const auto adapter = lm::LoRAContainer::fromDirectory(scratch.path() / "adapter");
    for (SmallModel* model : {&plain, &quantized})
      mx::eval(lm::perform(*model, adapter, [&] { return (*model)(x, nullptr); }));
    SmallModel fresh(false);
    lm::fuse(fresh, adapter);
    mx::eval(fresh(x, nullptr));
  } catch (const std::exception&) {
  }
  return 0;
}
