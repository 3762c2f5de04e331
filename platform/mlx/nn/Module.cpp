/*
 * Keeps the registered slots of a module in entries_ and walks them recursively to list, load,
 * replace and freeze what lies below it. Slots refer to arrays and children through pointers or
 * accessor functions, so a walk sees their current values. Keys are joined with dots and list
 * elements add their index, as in "layers.0.weight", and these paths are what update and
 * updateModule match against. Freezing is stored per module as a set of its own keys, which only
 * the trainable walk consults.
 */
#include "platform/mlx/nn/Module.h"

#include <algorithm>
#include <cstdlib>

#include "platform/mlx/Error.h"
#include "platform/mlx/detail/OpsCommon.h"

namespace mx::nn {

namespace {
std::string join(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}
// Keys with a leading underscore are hidden from the parameter walks only. collectModules does not
// test for them, so modules under such keys are still reached by freeze, train and leafModules.
bool isPrivate(const std::string& key) { return !key.empty() && key[0] == '_'; }
}  // namespace

void Module::parameter(const std::string& key, Array& slot) {
  Entry e;
  e.key = key;
  // Only the address is kept, so the array must stay where it is for as long as the module is
  // walked.
  e.param = &slot;
  entries_.push_back(std::move(e));
}

void Module::parameter(const std::string& key, std::optional<Array>& slot) {
  Entry e;
  e.key = key;
  e.optional = &slot;
  entries_.push_back(std::move(e));
}

void Module::child(const std::string& key, Module& module) {
  Entry e;
  e.key = key;
  e.plain = &module;
  entries_.push_back(std::move(e));
}

void Module::visitParameters(const std::string& prefix, bool trainableOnly,
                             const std::function<void(const std::string&, Array&)>& f) {
  for (auto& e : entries_) {
    if (isPrivate(e.key)) continue;
    std::string path = join(prefix, e.key);
    if (e.param || e.optional) {
      // The set holds plain keys, not paths, and is tested for array slots only; a child module
      // decides from its own set.
      if (trainableOnly && frozen_.count(e.key)) continue;
      if (e.param) f(path, *e.param);
      if (e.optional && e.optional->has_value()) f(path, **e.optional);
    } else if (e.plain) {
      e.plain->visitParameters(path, trainableOnly, f);
    } else if (e.get) {
      if (auto m = e.get()) m->visitParameters(path, trainableOnly, f);
    } else if (e.list) {
      auto l = e.list();
      // Null elements are skipped but still count: in a list whose element 1 is null, the others
      // keep the paths 0 and 2.
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i]) l[i]->visitParameters(join(path, std::to_string(i)), trainableOnly, f);
      }
    }
  }
}

void Module::collectSlots(const std::string& prefix, std::vector<Slot>& out) {
  for (auto& e : entries_) {
    if (isPrivate(e.key)) continue;
    std::string path = join(prefix, e.key);
    if (e.param) out.push_back({path, e.param, this, prefix, e.key});
    // An empty optional yields no slot, so update treats a value supplied for it as an unknown
    // key.
    if (e.optional && e.optional->has_value()) out.push_back({path, &**e.optional, this, prefix, e.key});
    if (e.plain) {
      e.plain->collectSlots(path, out);
    } else if (e.get) {
      if (auto m = e.get()) m->collectSlots(path, out);
    } else if (e.list) {
      auto l = e.list();
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i]) l[i]->collectSlots(join(path, std::to_string(i)), out);
      }
    }
  }
}

// Called by update on the module that owns the slot. Returning would let update go on to the next
// slot, but this implementation throws whatever the flags are.
void Module::updateMissing(const std::string& parameter, unsigned verify, const std::string& path,
                           const std::string& modulePath) {
  (void)parameter;
  (void)verify;
  (void)modulePath;
  throw missingParameter(path);
}

NamedArrays Module::parameters() const {
  NamedArrays out;
  // The walk is shared with callers that need mutable arrays, hence the cast; the lambda itself
  // only reads them.
  const_cast<Module*>(this)->visitParameters(
      "", false, [&](const std::string& p, Array& a) { out.emplace_back(p, a); });
  return out;
}

NamedArrays Module::trainableParameters() const {
  NamedArrays out;
  const_cast<Module*>(this)->visitParameters(
      "", true, [&](const std::string& p, Array& a) { out.emplace_back(p, a); });
  return out;
}

// Runs every check before the first assignment, so a missing, misshapen or unknown key throws
// while the slots still hold their old arrays.
Module& Module::update(const std::unordered_map<std::string, Array>& parameters, unsigned verify) {
  std::vector<Slot> slots;
  collectSlots("", slots);
  std::unordered_set<std::string> known;
  for (auto& s : slots) {
    known.insert(s.path);
    auto it = parameters.find(s.path);
    if (it == parameters.end()) {
      if (verify & allModelKeysSet) s.owner->updateMissing(s.key, verify, s.path, s.ownerPath);
      continue;
    }
    // A slot whose array is not valid yet has no shape to compare with and accepts any.
    if ((verify & shapeMismatch) && s.array->valid() && it->second.shape() != s.array->shape()) {
      throw parameterShapeMismatch(s.path, detail::shapeString(s.array->shape()),
                                   detail::shapeString(it->second.shape()));
    }
  }
  if (verify & noUnusedKeys) {
    // Report the first unknown key in a stable (sorted) order.
    std::vector<std::string> unknown;
    for (auto& [k, v] : parameters) {
      (void)v;
      if (!known.count(k)) unknown.push_back(k);
    }
    if (!unknown.empty()) {
      std::sort(unknown.begin(), unknown.end());
      throw unusedParameter(unknown.front());
    }
  }
  for (auto& s : slots) {
    auto it = parameters.find(s.path);
    if (it != parameters.end()) *s.array = it->second;
  }
  return *this;
}

std::vector<std::pair<std::string, ModulePtr>> Module::children() const {
  std::vector<std::pair<std::string, ModulePtr>> out;
  for (const auto& e : entries_) {
    if (e.get) {
      if (auto m = e.get()) out.emplace_back(e.key, m);
    } else if (e.list) {
      auto l = e.list();
      for (std::size_t i = 0; i < l.size(); ++i)
        out.emplace_back(e.key + "." + std::to_string(i), l[i]);
    } else if (e.plain) {
      // A shared_ptr with an empty owner never deletes its target, so it must not be used after
      // the module it points to is gone.
      out.emplace_back(e.key, ModulePtr(ModulePtr{}, e.plain));  // non-owning
    }
  }
  return out;
}

void Module::collectModules(const std::string& prefix,
                            std::vector<std::pair<std::string, Module*>>& out) {
  // A module comes before its children, and the root has the prefix it was called with, which is
  // empty for namedModules.
  out.emplace_back(prefix, this);
  for (auto& e : entries_) {
    std::string path = join(prefix, e.key);
    if (e.plain) {
      e.plain->collectModules(path, out);
    } else if (e.get) {
      if (auto m = e.get()) m->collectModules(path, out);
    } else if (e.list) {
      auto l = e.list();
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i]) l[i]->collectModules(join(path, std::to_string(i)), out);
      }
    }
  }
}

bool Module::hasChildModules() {
  for (auto& e : entries_) {
    if (e.plain) return true;
    if (e.get && e.get()) return true;
    // A list counts as soon as it has an element, even a null one, whereas an accessor that
    // returns null does not.
    if (e.list && !e.list().empty()) return true;
  }
  return false;
}

std::vector<std::pair<std::string, Module*>> Module::namedModules() {
  std::vector<std::pair<std::string, Module*>> out;
  collectModules("", out);
  return out;
}

std::vector<std::pair<std::string, Module*>> Module::leafModules() {
  std::vector<std::pair<std::string, Module*>> out;
  for (auto& [p, m] : namedModules()) {
    // A root without children is its own leaf, listed under the empty path.
    if (!m->hasChildModules()) out.emplace_back(p, m);
  }
  return out;
}

void Module::updateModule(const std::string& path, ModulePtr replacement) {
  // Walk to the parent, then swap the slot.
  auto dot = path.rfind('.');
  // The path is split for list elements: "layers.3" gives the parent "layers" and the index text
  // "3". Other slots are compared with the full path.
  std::string parentPath = dot == std::string::npos ? "" : path.substr(0, dot);
  std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
  for (auto& [p, m] : namedModules()) {
    for (auto& e : m->entries_) {
      std::string ep = join(p, e.key);
      if (e.get && ep == path) {
        if (!e.set(replacement)) throw cannotReplaceModule(path);
        // Returns at once because the setter may have released the old module, and the list being
        // iterated holds raw pointers into that subtree.
        return;
      }
      if (e.list && ep == parentPath) {
        char* end = nullptr;
        unsigned long idx = std::strtoul(last.c_str(), &end, 10);
        // The whole text must be a number, so "3x" is refused. The empty check is needed because
        // strtoul also stops at the terminator for an empty string.
        if (end && *end == '\0' && !last.empty()) {
          if (!e.setAt(idx, replacement)) throw cannotReplaceModule(path);
          return;
        }
      }
    }
  }
  throw cannotReplaceModule(path);
}

void Module::freeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  auto apply = [&](Module& m) {
    if (keys) {
      // Named keys are recorded without looking for a slot, so a key can be frozen before its
      // array is set.
      for (auto& k : *keys) m.frozen_.insert(k);
      return;
    }
    for (auto& e : m.entries_) {
      if (e.param || (e.optional && e.optional->has_value())) m.frozen_.insert(e.key);
    }
  };
  if (!recurse) {
    apply(*this);
    return;
  }
  for (auto& [p, m] : namedModules()) {
    (void)p;
    if (m == this) {
      apply(*m);
    } else {
      // Recursion is off here because namedModules already lists all descendants; turning it on
      // would visit deeper modules repeatedly.
      m->freeze(false, keys);
    }
  }
}

std::vector<std::string> Module::ownParameterKeys() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (e.param || (e.optional && e.optional->has_value())) out.push_back(e.key);
  }
  return out;
}

void Module::unfreeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  auto apply = [&](Module& m) {
    if (!keys) {
      // Without keys the whole set is dropped, including names that were frozen explicitly.
      m.frozen_.clear();
      return;
    }
    for (auto& k : *keys) m.frozen_.erase(k);
  };
  if (!recurse) {
    apply(*this);
    return;
  }
  for (auto& [p, m] : namedModules()) {
    (void)p;
    apply(*m);
  }
}

void Module::train(bool mode) {
  for (auto& [p, m] : namedModules()) {
    (void)p;
    m->training_ = mode;
  }
}

// Null means there is no quantized form, and quantize then leaves the module in place.
ModulePtr Module::toQuantized(int, int, QuantizationMode) const { return nullptr; }

}  // namespace mx::nn
