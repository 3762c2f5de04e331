#pragma once
// A program function planned once at load: every op looked up in the op table and typed,
// constants (and constexpr ops) turned into tensors, constant sub-expressions folded, the last
// use of every value found so buffers go back to a per-prediction pool as early as possible.
// Predictions run on execution contexts taken from a free list, so several threads may
// predict at once and each context keeps its buffers for the next prediction.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coreml/detail/ModelRuntime.h"
#include "platform/coreml/detail/Tensor.h"
#include "platform/coreml/mil/Ast.h"
#include "platform/coreml/mil/OpTable.h"

namespace coreml::detail {

class ConstantReader;
struct ExecContext;

// Whether programs loaded from now on fold op chains into one step (on by default); tests turn
// it off to get the unfused program as the reference. Set it while no model loads.
void setFusionForTesting(bool enabled);
// Whether predictions keep states in the program's storage and update them in place (on by
// default); off, every state is read from and written to its array, as a reference for tests
// and benchmarks. Takes effect from the next prediction.
void setStatesInPlaceForTesting(bool enabled);

class PlannedProgram : public ModelRuntime {
 public:
  // Throws MLModelError naming the bundle.
  PlannedProgram(const mil::Function& function, ConstantReader& constants, const std::string& bundle);
  ~PlannedProgram() override;

  std::map<std::string, MLFeatureValue> predict(const MLFeatureProvider& inputs, MLState* state,
                                                std::map<std::string, std::shared_ptr<MLMultiArray>>* states,
                                                const MLPredictionOptions& options) const override;

  // The function's inputs and outputs as typed at load (dims -1 where flexible).
  struct Port {
    std::string name;
    mil::Type type;
    int value = -1;
  };
  const std::vector<Port>& inputs() const { return inputs_; }
  const std::vector<Port>& states() const { return states_; }
  const std::vector<Port>& outputs() const { return outputs_; }
  // Limits for flexible input dims (inclusive, -1 = unbounded), set by the loader.
  void setInputRanges(const std::string& name, std::vector<std::pair<std::int64_t, std::int64_t>> ranges);
  void setEnumeratedShapes(const std::string& name, std::vector<Shape> shapes);

 private:
  struct Slot {
    std::string name;
    mil::TensorType type;
    bool isConst = false;
    Tensor constant;
    std::optional<std::string> text;
    bool isState = false;
    std::string stateName;
    int lastUse = -1;  // step index; INT32_MAX for function outputs
  };
  struct Step {
    const mil::OpDef* def = nullptr;
    std::string opType;
    std::vector<std::pair<std::string, std::vector<int>>> args;
    std::vector<int> outputs;
    std::vector<mil::TensorType> types;  // as typed at load
    std::any params;
    int aliasValue = -1;
    std::vector<int> release;  // values whose last use is this step
    std::map<std::string, std::string> stateNames;
    std::vector<std::string> releasedConstants;  // arguments whose constant contents the runner does not read
    int inPlaceValue = -1;  // slice_update whose x is not read again: the result may take x's buffer
    // Where x is a function input and the result is returned as this one output: when the caller
    // backs that output with the very array it passed as x, the update writes into that array.
    std::string inPlaceOutput;
    // A state read, updated and written back where it lies: read_state gives the state's own
    // buffer, the one slice_update that reads it writes into it, and write_state of that result
    // has nothing to copy.
    bool stateInPlace = false;
    // A slice whose every reader is a product reading it as y, given x as "y_source" too: where
    // the slice is the leading rows of x's matrices (a cache's first positions), its result is x's
    // buffer itself, which the products read matrix by matrix, and nothing is copied.
    bool leadingRowsView = false;
    std::size_t line = 0;
  };

  // The typing of every step for one set of input shapes (a shape class): steps whose types
  // follow from the shapes alone are typed once per class; the others (results that depend on
  // input values) are typed again before every run.
  // Small results that follow from the shapes alone (shape() of a flexible input and the
  // integer arithmetic on it: a cache position, a slice end) are computed once per class, so
  // the steps that read them are typed once too.
  struct ShapeClass {
    struct Typed {
      bool fixed = false;
      bool precomputed = false;  // `values` are the results
      std::vector<mil::TensorType> types;
      std::any params;
      int aliasValue = -1;
      std::vector<Tensor> values;
    };
    std::vector<std::shared_ptr<const Typed>> steps;
  };
  std::shared_ptr<const ShapeClass> shapeClass(const std::vector<Shape>& inputShapes) const;
  // The typing of one step for what its arguments are in a class (shapes, and the values of
  // those computed for the class): most steps type alike in many classes (a decode step's
  // products at every cache length), so each step keeps the last few.
  struct StepTypings {
    std::vector<std::pair<std::vector<std::int64_t>, std::shared_ptr<const ShapeClass::Typed>>> recent;
  };

  int addSlot(Slot slot);
  // Folds chains into the steps before them (detail/Fusion.cpp): a product followed by an
  // activation, a scale by a constant and the addition of a residual, each read only there; a
  // convolution followed by a batch norm.
  void fuseChains();
  // A batch norm with constant statistics folded into the convolution before it.
  // Transposes [0, 2, 1] before and after a product that can read and write those layouts.
  void foldTransposes(std::vector<std::vector<int>>& readers, std::vector<int>& producer, const std::vector<bool>& returned,
                      std::vector<bool>& removed);
  // The one value bound to a step's argument `name`, or -1.
  static int singleArg(const Step& s, const char* name);
  // The step that produces each value, among the steps not removed (-1 for none).
  std::vector<int> producers(const std::vector<bool>& removed) const;
  void foldBatchNorms(std::vector<std::vector<int>>& readers, const std::vector<bool>& returned, std::vector<bool>& removed);
  // A leaky ReLU read only by a convolution, applied by the convolution as it reads its input.
  void foldInputLeakyRelus(std::vector<std::vector<int>>& readers, const std::vector<bool>& returned, std::vector<bool>& removed);
  // An ELU read only by a conv, conv_transpose or concat, applied by that op as it reads its input.
  void foldInputElus(std::vector<std::vector<int>>& readers, const std::vector<bool>& returned, std::vector<bool>& removed);
  void planOperation(const mil::Operation& op, ConstantReader& constants, std::map<std::string, int>& scope);
  // Returns whether the typer needs values known only at prediction time.
  bool typeStep(const Step& step, const std::vector<mil::ValueInfo>& infos, std::vector<mil::TensorType>& types,
                std::any& params, int& aliasValue, const std::any* planned = nullptr,
                std::vector<std::string>* released = nullptr) const;
  void runStep(const Step& step, ExecContext& ctx, const std::any& params, int aliasValue,
               const std::vector<mil::TensorType>& types) const;
  void releaseConvertedConstants();
  // Marks the read / update / write chains of states that can run in place (see Step).
  void planStatesInPlace();
  // Marks the slices that products may read where they lie (see Step::leadingRowsView).
  void planLeadingRowViews();
  // Drops the transposes [.., 2, 1, 3] whose one reader can read their input as it lies
  // (OpDef::foldHeadsTranspose): attention over a cache kept position by position.
  void foldHeadsTransposes();
  bool adoptable(const Port& port, const Tensor& t) const;
  double stepWork(const Step& step) const;  // multiply-adds or elements touched, from the planned shapes
  std::unique_ptr<ExecContext> acquire() const;
  void release(std::unique_ptr<ExecContext> ctx) const;
  [[noreturn]] void fail(const std::string& detail) const;

  std::string bundle_;
  std::string function_;
  std::vector<Slot> slots_;
  std::vector<Step> steps_;
  std::vector<Port> inputs_, states_, outputs_;
  std::vector<std::size_t> backedUpdates_;  // the steps with an inPlaceOutput
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges_;
  std::map<std::string, std::vector<Shape>> enumerated_;
  bool dynamic_ = false;  // some shape is only known at prediction time
  bool small_ = false;    // little enough work to run all of it on the calling thread
  mutable std::mutex classMutex_;
  mutable std::map<std::vector<Shape>, std::shared_ptr<const ShapeClass>> classes_;
  mutable std::mutex typingMutex_;  // held while a class is typed
  mutable std::vector<StepTypings> typings_;
  mutable std::mutex poolMutex_;
  mutable std::vector<std::unique_ptr<ExecContext>> free_;
};

}  // namespace coreml::detail
