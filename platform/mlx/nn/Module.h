#pragma once
// mx::nn::Module: a tree of layers whose parameters are named by dotted paths, as in MLX
// checkpoints ("model.layers.0.self_attn.q_proj.weight"; list positions are decimal).
//
//   class Block : public mx::nn::Module {
//    public:
//     Block() { child("q_proj", qProj_); parameter("scale", scale_); }
//     std::shared_ptr<mx::nn::Linear> qProj_ = std::make_shared<mx::nn::Linear>(64, 64);
//     mx::Array scale_ = mx::ones({64});
//   };
//   model.update(weights);              // every parameter set, nothing left over, shapes equal
//   mx::nn::quantize(model, 64, 4);     // swaps Linear/Embedding leaves for quantized forms
//
// Members are registered by reference in the constructor, so a Module is neither copyable nor
// movable; hold modules in std::shared_ptr. Children held through std::shared_ptr<T> slots can
// be swapped (quantization); a child registered by reference cannot.
// Keys beginning with "_" are not parameters. Not thread-safe: one user at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/Quantized.h"

namespace mx::nn {

class Module;
using ModulePtr = std::shared_ptr<Module>;
using NamedArrays = std::vector<std::pair<std::string, Array>>;

// Checks that update() applies.
enum Verify : unsigned {
  verifyNone = 0,
  noUnusedKeys = 1,     // every key of the update names a parameter
  allModelKeysSet = 2,  // every parameter receives a value
  shapeMismatch = 4,    // every value has its parameter's shape
  verifyAll = 7,
};

class Module {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Every parameter by dotted path, in registration order (children after own arrays).
  NamedArrays parameters() const;
  // parameters() without frozen ones.
  NamedArrays trainableParameters() const;
  // Replaces parameters by dotted path; throws mx::Error naming the path when a check of
  // `verify` fails (before anything is replaced).
  Module& update(const std::unordered_map<std::string, Array>& parameters,
                 unsigned verify = verifyAll);

  // Direct children by key (list entries as "key.i").
  std::vector<std::pair<std::string, ModulePtr>> children() const;
  // Every module below this one with its dotted path (this one as "").
  std::vector<std::pair<std::string, Module*>> namedModules();
  // Modules that contain no modules, with their paths.
  std::vector<std::pair<std::string, Module*>> leafModules();
  // Replaces the module at `path` (it must sit in a shared_ptr slot of a compatible type).
  void updateModule(const std::string& path, ModulePtr replacement);

  // Freezes (excludes from trainableParameters) this module's own arrays, or `keys` of them;
  // with recurse, every sub-module's too, each through its own freeze (a layer may keep some
  // of its arrays trainable).
  virtual void freeze(bool recurse = true,
                      const std::optional<std::vector<std::string>>& keys = std::nullopt);
  // The keys of this module's own arrays (not its children's), present ones only.
  std::vector<std::string> ownParameterKeys() const;
  void unfreeze(bool recurse = true,
                const std::optional<std::vector<std::string>>& keys = std::nullopt);
  void train(bool mode = true);
  bool training() const { return training_; }

  // Whether toQuantized() gives a quantized form (false for layers already quantized).
  virtual bool hasQuantizedForm() const { return false; }
  // The quantized form of this layer, or null when it has none (or already is quantized).
  virtual ModulePtr toQuantized(int groupSize, int bits, QuantizationMode mode) const;
  // A short description, for messages.
  virtual std::string name() const { return "Module"; }

  // Offered by update(), while it checks allModelKeysSet, each parameter of this module (its
  // own key `parameter`, full dotted path `path`, this module's path `modulePath`) that the
  // update holds no value for, before anything is replaced. The default fails with the
  // missing-parameter error naming `path`; returning accepts the absence, and the parameter
  // keeps its value.
  virtual void updateMissing(const std::string& parameter, unsigned verify,
                             const std::string& path, const std::string& modulePath);

 protected:
  void parameter(const std::string& key, Array& slot);
  // Present only while the optional holds a value.
  void parameter(const std::string& key, std::optional<Array>& slot);
  template <class T>
  void child(const std::string& key, std::shared_ptr<T>& slot) {
    Entry e;
    e.key = key;
    e.get = [&slot]() -> ModulePtr { return slot; };
    e.set = [&slot](ModulePtr m) {
      auto t = std::dynamic_pointer_cast<T>(m);
      if (!t) return false;
      slot = std::move(t);
      return true;
    };
    entries_.push_back(std::move(e));
  }
  template <class T>
  void children(const std::string& key, std::vector<std::shared_ptr<T>>& list) {
    Entry e;
    e.key = key;
    e.list = [&list]() {
      std::vector<ModulePtr> v(list.begin(), list.end());
      return v;
    };
    e.setAt = [&list](std::size_t i, ModulePtr m) {
      auto t = std::dynamic_pointer_cast<T>(m);
      if (!t || i >= list.size()) return false;
      list[i] = std::move(t);
      return true;
    };
    entries_.push_back(std::move(e));
  }
  // A child held by value; it cannot be swapped.
  void child(const std::string& key, Module& module);

 private:
  struct Entry {
    std::string key;
    Array* param = nullptr;
    std::optional<Array>* optional = nullptr;
    Module* plain = nullptr;
    std::function<ModulePtr()> get;
    std::function<bool(ModulePtr)> set;
    std::function<std::vector<ModulePtr>()> list;
    std::function<bool(std::size_t, ModulePtr)> setAt;
  };
  // Visits parameters as (path, slot).
  void visitParameters(const std::string& prefix, bool trainableOnly,
                       const std::function<void(const std::string&, Array&)>& f);
  // Every parameter slot with its path, its owning module, the owner's path and its own key.
  struct Slot {
    std::string path;
    Array* array;
    Module* owner;
    std::string ownerPath;
    std::string key;
  };
  void collectSlots(const std::string& prefix, std::vector<Slot>& out);
  void collectModules(const std::string& prefix, std::vector<std::pair<std::string, Module*>>& out);
  bool hasChildModules();

  std::vector<Entry> entries_;
  std::unordered_set<std::string> frozen_;
  bool training_ = true;
};

}  // namespace mx::nn
