#pragma once
// The table of MIL operations the runtime knows. Each entry pairs the op's name, spelled as in
// "model.mil", with a typer and a runner:
//   - the typer runs when the program is planned at load (and again per prediction for
//     programs whose shapes depend on their inputs). It checks every input, constant, rank and
//     shape, and sets the output types and the op's parameters. A failure throws OpError.
//   - the runner computes the outputs from the inputs with pointer-level kernels; it checks
//     nothing (the typer did) and must not throw for inputs the typer accepted, except
//     OpError for run-time values a typer left to it (a slice position read from an input).
// Family files under mil/ops/ register their ops; registerAllOps() calls them from one list.

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/detail/Tensor.h"
#include "platform/coreml/mil/Ast.h"

namespace coreml::mil {

using detail::Shape;
using detail::Tensor;

// A typer's complaint; the loader adds the bundle and op to it.
struct OpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a typer knows of one input.
struct ValueInfo {
  DType dtype = DType::F32;
  Shape shape;                       // kUnknownDim where unknown at load
  const Tensor* value = nullptr;     // the contents when known (constants; every input at run time)
  std::optional<std::string> text;   // a string constant
  std::string stateName;             // for state inputs
  bool isState = false;
  std::int64_t rank() const { return static_cast<std::int64_t>(shape.size()); }
};

struct TensorType {
  DType dtype = DType::F32;
  Shape shape;
};

class TypeContext {
 public:
  TypeContext(const std::string& opType, std::vector<std::pair<std::string, std::vector<const ValueInfo*>>> args)
      : opType_(opType), args_(std::move(args)) {}

  const std::string& opType() const { return opType_; }
  bool has(const std::string& arg) const { return find(arg) != nullptr; }
  // A required single input; throws when missing.
  const ValueInfo& in(const std::string& arg) const;
  const ValueInfo* opt(const std::string& arg) const;
  // A variadic (tuple) input.
  const std::vector<const ValueInfo*>& tuple(const std::string& arg) const;

  // Constant parameters. Absent: the default (or a failure when none is given); present but not
  // known at this point (a value computed at run time): nullopt from ints(), a failure elsewhere.
  std::optional<std::vector<std::int64_t>> ints(const std::string& arg) const;
  std::vector<std::int64_t> constInts(const std::string& arg) const;
  std::vector<std::int64_t> constInts(const std::string& arg, std::vector<std::int64_t> fallback) const;
  std::int64_t constInt(const std::string& arg) const;
  std::int64_t constInt(const std::string& arg, std::int64_t fallback) const;
  double constFloat(const std::string& arg, double fallback) const;
  double constFloat(const std::string& arg) const;
  bool constBool(const std::string& arg, bool fallback) const;
  std::string constString(const std::string& arg, const std::string& fallback) const;
  std::vector<bool> constBools(const std::string& arg, std::size_t count, bool fallback) const;

  // Checks that `arg` holds a float tensor (fp16/fp32) or, with `allowInt`, int32 too.
  const ValueInfo& floatInput(const std::string& arg, bool allowInt = false) const;
  std::int64_t axis(std::int64_t axis, std::int64_t rank) const;  // normalises, checks range

  [[noreturn]] void fail(const std::string& message) const;

  std::vector<TensorType> outputs;
  std::any params;
  // Set when output 0 is input `aliasOf` with a new shape (no data is moved).
  std::optional<std::string> aliasOf;
  // Set by a typer that needs values only known at prediction time (then it runs again
  // before every prediction's run of the op).
  bool needsRuntimeValues = false;
  // When typing again at prediction time: the parameters made at load, so a typer can reuse
  // work done there (packed weights). Null at load.
  const std::any* planned = nullptr;
  // Constant inputs whose contents the runner no longer reads (the typer kept a converted
  // copy in its parameters); the planner frees them when no other op reads them.
  std::vector<std::string> releasedConstants;

 private:
  const std::vector<const ValueInfo*>* find(const std::string& arg) const;
  const ValueInfo& constant(const std::string& arg) const;

  std::string opType_;
  std::vector<std::pair<std::string, std::vector<const ValueInfo*>>> args_;
};

// State storage a runner reads and writes (read_state / write_state).
struct StateAccess {
  virtual ~StateAccess() = default;
  virtual coreml::MLMultiArray& state(const std::string& name) = 0;
};

class RunContext {
 public:
  using Args = std::vector<std::pair<std::string, std::vector<const Tensor*>>>;
  // Borrows `args` and `outs` (the planner keeps them per step, so a step allocates nothing
  // to start): both must outlive the context.
  RunContext(const Args& args, const std::vector<Tensor*>& outs, const std::any& params, StateAccess* states)
      : args_(args), outs_(outs), params_(params), states_(states) {}

  const Tensor& in(const std::string& arg) const;
  const Tensor* opt(const std::string& arg) const;
  const std::vector<const Tensor*>& tuple(const std::string& arg) const;
  Tensor& out(std::size_t i) const { return *outs_[i]; }
  std::size_t outputCount() const { return outs_.size(); }
  template <class P>
  const P& params() const { return *std::any_cast<P>(&params_); }
  StateAccess& states() const;
  // The state name bound to `arg` (set by the planner for state inputs).
  std::string stateName(const std::string& arg) const;
  // Borrowed as well.
  void setStateNames(const std::map<std::string, std::string>& names) { stateNames_ = &names; }

 private:
  const Args& args_;
  const std::vector<Tensor*>& outs_;
  const std::any& params_;
  StateAccess* states_;
  const std::map<std::string, std::string>* stateNames_ = nullptr;
};

using Typer = void (*)(TypeContext&);
using Runner = void (*)(RunContext&);

// What the planner may fold into a product's runner (detail/Fusion.cpp), applied to each
// result in this order while it is still in cache: an activation, a scale, then the addition
// of a value of the result's shape, read from the step's argument "residual".
struct Epilogue {
  std::string activation;  // empty, or one of epilogueActivations()
  float scale = 1.0f;
  bool residual = false;
  bool empty() const { return activation.empty() && scale == 1.0f && !residual; }
};
// The activation ops an epilogue can apply.
const std::vector<std::string>& epilogueActivations();
// In place over n values, exactly as the activation's own op computes them.
void applyEpilogueActivation(const std::string& activation, float* values, std::int64_t n);
// The op's parameters with the epilogue added; an empty result when the op cannot take it.
using EpilogueFuser = std::any (*)(const std::any& params, const Epilogue& epilogue);

// The op's parameters when it reads x as the transpose [0, 2, 1] of what it declares
// (`input`) and writes its result transposed [0, 2, 1] (`output`); empty when it cannot.
using TransposeFolder = std::any (*)(const std::any& params, bool input, bool output);

// The op's parameters when it reads x through a leaky ReLU of slope `alpha` (x < 0: alpha x,
// as the leaky_relu op computes it), applied as x is read; empty when it cannot.
using InputLeakyFolder = std::any (*)(const std::any& params, float alpha);

// Whether the op's result, typed with `params` from x of shape `x`, is the leading rows of each
// of x's matrices (the last two dims), whole rows, every matrix of x in order: a cache's first
// positions. Then a product that reads the result can read x where it lies, matrix by matrix.
using LeadingRowsTest = bool (*)(const std::any& params, const Shape& x);

// The op's parameters when it reads its input `arg` as stored with the two dims before the
// last swapped ([..., S, H, E] for a declared [..., H, S, E]: the transpose [.., 2, 1, 3] of a
// cache laid out position by position), so the transpose that made it need not run; empty
// when it cannot.
using HeadsTransposeFolder = std::any (*)(const std::any& params, const std::string& arg);

struct OpDef {
  std::string name;
  Typer typer;
  Runner runner;
  bool foldable = true;  // may run at load when every input is constant
  EpilogueFuser fuseEpilogue = nullptr;
  TransposeFolder foldTransposes = nullptr;
  InputLeakyFolder foldInputLeaky = nullptr;
  LeadingRowsTest leadingRows = nullptr;
  HeadsTransposeFolder foldHeadsTranspose = nullptr;
};

class OpTable {
 public:
  void add(const std::string& name, Typer typer, Runner runner, bool foldable = true);
  void setEpilogueFuser(const std::string& name, EpilogueFuser fuser);
  void setTransposeFolder(const std::string& name, TransposeFolder folder);
  void setInputLeakyFolder(const std::string& name, InputLeakyFolder folder);
  void setLeadingRowsTest(const std::string& name, LeadingRowsTest test);
  void setHeadsTransposeFolder(const std::string& name, HeadsTransposeFolder folder);
  const OpDef* find(const std::string& name) const;
  std::vector<std::string> names() const;
  // Every op, registered once.
  static const OpTable& instance();

 private:
  std::map<std::string, OpDef> ops_;
};

// Family registration functions, called from registerAllOps().
void registerElementwiseOps(OpTable& t);
void registerActivationOps(OpTable& t);
void registerLinearOps(OpTable& t);
void registerConvolutionOps(OpTable& t);
void registerPoolingOps(OpTable& t);
void registerResamplingOps(OpTable& t);
void registerNormalizationOps(OpTable& t);
void registerReductionOps(OpTable& t);
void registerShapeOps(OpTable& t);
void registerGatherOps(OpTable& t);
void registerTensorOps(OpTable& t);
void registerRecurrentOps(OpTable& t);
void registerAttentionOps(OpTable& t);
void registerConstexprOps(OpTable& t);
void registerStateOps(OpTable& t);

// Helpers shared by the family files.
Shape broadcastShapes(const TypeContext& ctx, const Shape& a, const Shape& b);
bool sameDims(const Shape& a, const Shape& b);  // equal where both are known

}  // namespace coreml::mil
