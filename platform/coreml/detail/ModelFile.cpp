/*
 * Decodes a serialized model in protobuf wire format into a ModelFile, accepting only ML programs.
 * decodeModelFile scans the top-level fields, checks type and version, then runs one Decoder over
 * the description and the program. The Decoder's methods follow the message nesting from program
 * through function, block and operation to values and types. They usually gather a message's
 * fields before interpreting them, since fields may come in any order. Nesting depth, the inline
 * element total and the weight references are shared across the run. Errors are thrown with the
 * path to the faulty item.
 */
#include "platform/coreml/detail/ModelFile.h"

#include <cstring>
#include <optional>
#include <set>

#include "platform/coreml/detail/Half.h"
#include "platform/coreml/detail/Tensor.h"

namespace coreml::detail {

namespace {

using mil::DType;
using mil::Literal;
using proto::ProtoError;
using proto::WireField;
using proto::WireReader;

// Decoding is recursive, so this bounds the stack a file can use. One container value inside
// another costs two levels, one in value and one in immediate.
constexpr int kMaxDepth = 48;                                   // nested messages
constexpr std::size_t kMaxRank = 16;
constexpr std::uint64_t kMaxDim = std::uint64_t{1} << 31;
// 4,194,304 elements. Each is expanded into a Literal object, which takes far more memory than its
// bytes in the file.
constexpr std::size_t kMaxInlineElements = std::size_t{1} << 22;  // over the whole program
constexpr std::size_t kMaxShapes = 1024;                          // enumerated shapes of one feature

// field is the number under which the model body sits at the top level of the file; kind carries
// its article so that it can be put straight into a sentence.
struct ModelType {
  std::uint32_t field;
  const char* name;
  const char* kind;
};
// Entries are found by linear search, so their order does not matter. All of them are recognised,
// but only 502 is decoded; the others serve to name what was found.
constexpr ModelType kModelTypes[] = {
    {200, "pipelineClassifier", "a pipeline"}, {201, "pipelineRegressor", "a pipeline"}, {202, "pipeline", "a pipeline"},
    {300, "glmRegressor", "a linear regressor"}, {301, "supportVectorRegressor", "a support vector regressor"},
    {302, "treeEnsembleRegressor", "a tree ensemble"}, {303, "neuralNetworkRegressor", "a neural network"},
    {304, "bayesianProbitRegressor", "a Bayesian probit regressor"}, {400, "glmClassifier", "a linear classifier"},
    {401, "supportVectorClassifier", "a support vector classifier"}, {402, "treeEnsembleClassifier", "a tree ensemble"},
    {403, "neuralNetworkClassifier", "a neural network"}, {404, "kNearestNeighborsClassifier", "a nearest-neighbours classifier"},
    {500, "neuralNetwork", "a neural network"}, {501, "itemSimilarityRecommender", "a recommender"},
    {502, "mlProgram", "an ML program"}, {555, "customModel", "a custom model"}, {556, "linkedModel", "a linked model"},
    {560, "classConfidenceThresholding", "a confidence threshold"}, {600, "oneHotEncoder", "a feature transformer"},
    {601, "imputer", "a feature transformer"}, {602, "featureVectorizer", "a feature transformer"},
    {603, "dictVectorizer", "a feature transformer"}, {604, "scaler", "a feature transformer"},
    {606, "categoricalMapping", "a feature transformer"}, {607, "normalizer", "a feature transformer"},
    {609, "arrayFeatureExtractor", "a feature transformer"}, {610, "nonMaximumSuppression", "a non-maximum suppression"},
    {900, "identity", "an identity model"}, {2000, "textClassifier", "a text classifier"}, {2001, "wordTagger", "a word tagger"},
    {2002, "visionFeaturePrint", "a vision feature extractor"}, {2003, "soundAnalysisPreprocessing", "a sound preprocessor"},
    {2004, "gazetteer", "a gazetteer"}, {2005, "wordEmbedding", "a word embedding"},
    {2006, "audioFeaturePrint", "an audio feature extractor"}, {3000, "serializedModel", "a serialized model"},
};

// Null means the number is no model type. decodeModelFile relies on this to pass over top-level
// fields it does not know.
const ModelType* modelType(std::uint32_t field) {
  for (const auto& t : kModelTypes)
    if (t.field == field) return &t;
  return nullptr;
}

// Maps the element type code of the file to the type used in the syntax tree.
struct DataTypeCode {
  std::uint64_t code;
  DType type;
  const char* name;
};
constexpr DataTypeCode kDataTypes[] = {
    {1, DType::Bool, "BOOL"},    {2, DType::String, "STRING"}, {10, DType::F16, "FLOAT16"}, {11, DType::F32, "FLOAT32"},
    {12, DType::F64, "FLOAT64"}, {13, DType::BF16, "BFLOAT16"}, {21, DType::I8, "INT8"},     {22, DType::I16, "INT16"},
    {23, DType::I32, "INT32"},   {24, DType::I64, "INT64"},    {25, DType::I4, "INT4"},     {31, DType::U8, "UINT8"},
    {32, DType::U16, "UINT16"},  {33, DType::U32, "UINT32"},   {34, DType::U64, "UINT64"},  {35, DType::U4, "UINT4"},
    {36, DType::U2, "UINT2"},    {37, DType::U1, "UINT1"},     {38, DType::U6, "UINT6"},    {39, DType::U3, "UINT3"},
};

// proto is the spelling in the file, text the one stored in the decoded function, and dialect13
// tells whether the opset needs the 1.3 text form.
struct Opset {
  const char* proto;
  const char* text;
  bool dialect13;
};
constexpr Opset kOpsets[] = {
    {"CoreML5", "ios15", false}, {"CoreML6", "ios16", false}, {"CoreML7", "ios17", false},
    {"CoreML8", "ios18", true},  {"CoreML9", "ios26", true},
};

// Being noreturn, it may end a switch default or a function with a result without a return
// statement after it.
[[noreturn]] void fail(const std::string& message) { throw ProtoError(message); }

// Names from the file may be long or hold control bytes. At most 64 characters are shown and
// unprintable ones become '?', so a name of 70 characters prints its first 64 and then "...".
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s.substr(0, 64)) out += (c >= 32 && c < 127) ? c : '?';
  if (s.size() > 64) out += "...";
  return out + "'";
}

// Use one Decoder per file, as its counters cover the whole of it. The string views it passes
// around point into the input bytes, which must stay alive while it runs.
class Decoder {
 public:
  explicit Decoder(std::vector<BlobReference>& blobs) : blobs_(blobs) {}

  // --- types ---------------------------------------------------------------------------

  mil::Type valueType(std::string_view m, const std::string& where) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    std::uint32_t member = 0;
    std::string_view body;
    while (r.next(f)) {
      // The members exclude one another and the last one present wins, so only its body is kept
      // and decoded after the loop.
      if (f.number >= 1 && f.number <= 5) {
        member = f.number;
        body = f.bytes("ValueType member");
      }
    }
    mil::Type t;
    switch (member) {
      case 1: return tensorType(body, where);
      case 2: {  // ListType: 1 type, 2 length
        t.kind = mil::Type::Kind::List;
        // A list without a length field has an unknown length. The length is stored as the list
        // type's single shape entry.
        std::int64_t length = mil::kUnknownDim;
        WireReader lr(body);
        bool haveType = false;
        while (lr.next(f)) {
          if (f.number == 1) {
            t.elements.assign(1, valueType(f.bytes("ListType.type"), where));
            haveType = true;
          } else if (f.number == 2) {
            length = dimension(f.bytes("ListType.length"), where);
          }
        }
        if (!haveType) fail(where + ": list type without an element type");
        t.shape = {length};
        return t;
      }
      case 3: {  // TupleType: 1 types
        t.kind = mil::Type::Kind::Tuple;
        WireReader tr(body);
        while (tr.next(f))
          if (f.number == 1) t.elements.push_back(valueType(f.bytes("TupleType.types"), where));
        return t;
      }
      case 4: {  // DictionaryType: 1 keyType, 2 valueType
        t.kind = mil::Type::Kind::Dict;
        mil::Type key, value;
        bool haveKey = false, haveValue = false;
        WireReader dr(body);
        while (dr.next(f)) {
          if (f.number == 1) key = valueType(f.bytes("DictionaryType.keyType"), where), haveKey = true;
          else if (f.number == 2) value = valueType(f.bytes("DictionaryType.valueType"), where), haveValue = true;
        }
        if (!haveKey || !haveValue) fail(where + ": dictionary type without its key and value types");
        // The order is fixed: elements[0] is the key type and elements[1] the value type.
        t.elements = {std::move(key), std::move(value)};
        return t;
      }
      case 5: {  // StateType: 1 wrappedType
        WireReader sr(body);
        bool have = false;
        while (sr.next(f)) {
          if (f.number == 1) {
            mil::Type inner = valueType(f.bytes("StateType.wrappedType"), where);
            // The tensor's element type and shape are copied onto the state type itself, so they
            // can be read without unwrapping; the full tensor type stays in elements[0].
            if (inner.kind != mil::Type::Kind::Tensor) fail(where + ": a state must wrap a tensor type");
            t.kind = mil::Type::Kind::State;
            t.dtype = inner.dtype;
            t.shape = inner.shape;
            t.elements.assign(1, std::move(inner));
            have = true;
          }
        }
        if (!have) fail(where + ": state type without its tensor type");
        return t;
      }
      default: fail(where + ": value type without a type");
    }
  }

  mil::Type tensorType(std::string_view m, const std::string& where) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    mil::Type t;
    std::uint64_t code = 0;
    std::int64_t rank = 0;
    while (r.next(f)) {
      if (f.number == 1) {
        code = f.varint("TensorType.dataType");
      } else if (f.number == 2) {
        rank = f.int64("TensorType.rank");
      } else if (f.number == 3) {
        // Tested before the push, so a long list of dimensions stops at the seventeenth.
        if (t.shape.size() >= kMaxRank) fail(where + ": tensor type has more than " + std::to_string(kMaxRank) + " dimensions");
        t.shape.push_back(dimension(f.bytes("TensorType.dimensions"), where));
      }
    }
    t.dtype = dataType(code, where);
    // A negative rank must be caught before the cast below, which would turn -1 into a huge
    // unsigned number. After that the rank has to equal the number of dimensions listed; a scalar
    // has rank 0 and lists none.
    if (rank < 0) fail(where + ": tensor type of unknown rank, which the runtime does not support");
    if (static_cast<std::uint64_t>(rank) != t.shape.size())
      fail(where + ": tensor type of rank " + std::to_string(rank) + " lists " + std::to_string(t.shape.size()) + " dimensions");
    return t;
  }

  std::int64_t dimension(std::string_view m, const std::string& where) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    int member = 0;
    std::uint64_t size = 0;
    bool variadic = false;
    while (r.next(f)) {
      if (f.number == 1) {  // constant {1 size}
        member = 1;
        // The encoding leaves out fields that are zero, so a constant dimension without a size
        // field means size 0 and not an error.
        size = 0;
        WireReader c(f.bytes("Dimension.constant"));
        WireField g;
        while (c.next(g))
          if (g.number == 1) size = g.varint("ConstantDimension.size");
      } else if (f.number == 2) {  // unknown {1 variadic}
        member = 2;
        variadic = false;
        WireReader u(f.bytes("Dimension.unknown"));
        WireField g;
        while (u.next(g))
          if (g.number == 1) variadic = g.boolean("UnknownDimension.variadic");
      }
    }
    if (member == 0) fail(where + ": dimension that is neither constant nor unknown");
    if (member == 2) {
      if (variadic) fail(where + ": variadic dimension, which the runtime does not support");
      return mil::kUnknownDim;
    }
    // Compared while still unsigned, so a size above the signed range cannot pass as a negative,
    // that is unknown, dimension.
    if (size > kMaxDim) fail(where + ": dimension " + std::to_string(size) + " is too large");
    return static_cast<std::int64_t>(size);
  }

  static DType dataType(std::uint64_t code, const std::string& where) {
    // Codes 40 and 41 are known but unsupported and get a message of their own. Every path that
    // finds no match ends in fail, which does not return.
    for (const auto& d : kDataTypes)
      if (d.code == code) return d.type;
    if (code == 40 || code == 41) fail(where + ": 8-bit float element type, which the runtime does not support");
    fail(where + ": unknown element type code " + std::to_string(code));
  }

  // --- values --------------------------------------------------------------------------

  mil::Value value(std::string_view m, const std::string& where) {
    // Decodes a type together with its contents. The contents are set aside as raw bytes until the
    // loop ends, because they can be checked and read only with the type at hand and the type may
    // follow them.
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    mil::Value v;
    bool haveType = false;
    int member = 0;
    std::string_view body;
    while (r.next(f)) {
      if (f.number == 2) {
        v.type = valueType(f.bytes("Value.type"), where);
        haveType = true;
      } else if (f.number == 3 || f.number == 5) {
        member = static_cast<int>(f.number);
        body = f.bytes("Value contents");
      }
    }
    if (!haveType) fail(where + ": value without a type");
    if (member == 0) fail(where + ": value without contents");
    if (member == 5) {
      if (v.type.kind != mil::Type::Kind::Tensor) fail(where + ": a weight-file value must be a tensor");
      WireReader br(body);
      v.payload.kind = Literal::Kind::Blob;
      bool haveName = false;
      while (br.next(f)) {
        if (f.number == 1) v.payload.text = f.string("BlobFileValue.fileName"), haveName = true;
        else if (f.number == 2) v.payload.blobOffset = f.varint("BlobFileValue.offset");
      }
      if (!haveName) fail(where + ": weight-file value without a file name");
      // With an unknown dimension the type would not tell how many elements to take from the
      // weight file.
      for (auto d : v.type.shape)
        if (d < 0) fail(where + ": weight-file value of a type with unknown dimensions");
      // The payload holds just the file name and offset. This list also records the type and the
      // place in the program, so that a problem with the weights can be traced to the value that
      // uses them.
      blobs_.push_back({v.payload.text, v.payload.blobOffset, v.type, where});
      return v;
    }
    v.payload = immediate(body, v.type, where);
    return v;
  }

  Literal immediate(std::string_view m, const mil::Type& type, const std::string& where) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    std::uint32_t member = 0;
    std::string_view body;
    while (r.next(f)) {
      // As in valueType, the last member present wins. Its number then has to agree with the kind
      // of the declared type, or the value is refused.
      if (f.number >= 1 && f.number <= 4) {
        member = f.number;
        body = f.bytes("ImmediateValue member");
      }
    }
    Literal l;
    switch (member) {
      case 1:
        if (type.kind != mil::Type::Kind::Tensor) fail(where + ": a tensor value for a type that is not a tensor");
        return tensorValue(body, type, where);
      case 2:
      case 3: {  // TupleValue / ListValue: 1 values
        const bool tuple = member == 2;
        if (type.kind != (tuple ? mil::Type::Kind::Tuple : mil::Type::Kind::List))
          fail(where + (tuple ? ": a tuple value for a type that is not a tuple" : ": a list value for a type that is not a list"));
        l.kind = tuple ? Literal::Kind::Tuple : Literal::Kind::Array;
        WireReader vr(body);
        while (vr.next(f))
          if (f.number == 1) l.items.push_back(element(f.bytes("values"), where));
        // A tuple type lists one element type per value, so the counts must agree. A list type has
        // a single element type and gives no such count.
        if (tuple && l.items.size() != type.elements.size())
          fail(where + ": tuple value holds " + std::to_string(l.items.size()) + " values, its type " +
               std::to_string(type.elements.size()));
        return l;
      }
      case 4: {  // DictionaryValue: 1 values {1 key, 2 value}
        if (type.kind != mil::Type::Kind::Dict) fail(where + ": a dictionary value for a type that is not a dictionary");
        l.kind = Literal::Kind::Dict;
        WireReader vr(body);
        while (vr.next(f)) {
          if (f.number != 1) continue;
          WireReader kv(f.bytes("DictionaryValue.values"));
          WireField g;
          std::optional<Literal> key, val;
          while (kv.next(g)) {
            if (g.number == 1) key = element(g.bytes("KeyValuePair.key"), where);
            else if (g.number == 2) val = element(g.bytes("KeyValuePair.value"), where);
          }
          // Key and value may come in either order but both must be there. They are stored as two
          // neighbouring items, the layout that readFlexibleShapes in Loader.cpp walks in steps of
          // two.
          if (!key || !val) fail(where + ": dictionary entry without its key or value");
          l.items.push_back(std::move(*key));
          l.items.push_back(std::move(*val));
        }
        return l;
      }
      default: fail(where + ": immediate value without contents");
    }
  }

  // An element of a container value: printed without its own type.
  Literal element(std::string_view m, const std::string& where) {
    // The type is still decoded and checked before it is dropped. Weight-file values are refused
    // here, so a container holds only literals.
    mil::Value v = value(m, where);
    if (v.payload.kind == Literal::Kind::Blob) fail(where + ": a weight-file value inside a container value");
    return std::move(v.payload);
  }

  Literal tensorValue(std::string_view m, const mil::Type& type, const std::string& where) {
    // Works in stages: find the member that holds the data, derive the element count from the
    // type, turn the data into a flat list of literals, check its length, then fold it into nested
    // arrays.
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    std::uint32_t member = 0;
    std::string_view body;
    while (r.next(f)) {
      if (f.number >= 1 && f.number <= 7) {
        member = f.number;
        body = f.bytes("TensorValue member");
      }
    }
    if (member == 0) fail(where + ": tensor value without contents");
    // The element count the type asks for; one unknown dimension takes what the value holds.
    std::size_t known = 1;
    int unknown = 0;
    for (auto d : type.shape) {
      if (d < 0) {
        ++unknown;
        continue;
      }
      // Dividing the limit avoids an overflow in the product. For the shape [2048, 4096], known is
      // 2048 when the second size arrives, the quotient is 1024, and the value is refused. A size
      // of 0 skips the division and makes the count 0.
      if (d != 0 && known > kMaxInlineElements / static_cast<std::size_t>(d)) fail(where + ": immediate value is too large");
      known *= static_cast<std::size_t>(d);
    }
    // One unknown size can be worked out from the number of values, two cannot.
    if (unknown > 1) fail(where + ": immediate value of a type with several unknown dimensions");
    // What is left of the budget for the whole program. Each member below has to stay within it,
    // otherwise the subtraction would wrap around for the next value.
    const std::size_t room = kMaxInlineElements - inlineElements_;
    const DType dt = type.dtype;
    const bool isFloatType = mil::isFloat(dt);
    // Whatever is not float, bool or string counts as an integer, the sub-byte types included.
    const bool isIntType = !isFloatType && dt != DType::Bool && dt != DType::String;
    std::vector<Literal> items;
    auto number = [](double x) {
      Literal l;
      l.kind = Literal::Kind::Float;
      l.number = x;
      return l;
    };
    // Sets number as well as integer, so a reader that wants a double finds the value there too.
    auto integer = [](std::int64_t x) {
      Literal l;
      l.kind = Literal::Kind::Integer;
      l.integer = x;
      l.number = static_cast<double>(x);
      return l;
    };
    auto mismatch = [&](const char* memberName) {
      fail(where + ": a tensor of " + mil::dtypeName(dt) + " holds its values as " + memberName);
    };
    WireReader wr(body);
    switch (member) {
      case 1: {  // floats
        // Any float type may come as floats or doubles; a half-precision tensor listed as floats
        // keeps the listed values without rounding.
        if (!isFloatType) mismatch("floats");
        std::vector<std::uint32_t> raw;
        while (wr.next(f))
          if (f.number == 1) proto::appendFixed32(f, raw, room, "FloatVector.values");
        // The field delivers raw bits. memcpy reinterprets them as a float without breaking the
        // aliasing rules.
        for (auto bits : raw) {
          float x;
          std::memcpy(&x, &bits, 4);
          items.push_back(number(x));
        }
        break;
      }
      case 6: {  // doubles
        if (!isFloatType) mismatch("doubles");
        std::vector<std::uint64_t> raw;
        while (wr.next(f))
          if (f.number == 1) proto::appendFixed64(f, raw, room, "DoubleVector.values");
        for (auto bits : raw) {
          double x;
          std::memcpy(&x, &bits, 8);
          items.push_back(number(x));
        }
        break;
      }
      case 2:    // ints (int32)
      case 5: {  // longInts
        if (!isIntType) mismatch(member == 2 ? "ints" : "longInts");
        std::vector<std::uint64_t> raw;
        while (wr.next(f))
          if (f.number == 1) proto::appendVarints(f, raw, room, member == 2 ? "Int32Vector.values" : "Int64Vector.values");
        // A negative int32 is sent as a 64-bit varint with its sign extended. Taking the low 32
        // bits as signed gives the value back: all ones becomes -1.
        for (auto v : raw)
          items.push_back(integer(member == 2 ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v)));
        break;
      }
      case 3: {  // bools
        if (dt != DType::Bool) mismatch("bools");
        std::vector<std::uint64_t> raw;
        while (wr.next(f))
          if (f.number == 1) proto::appendVarints(f, raw, room, "BoolVector.values");
        for (auto v : raw) {
          Literal l;
          l.kind = Literal::Kind::Bool;
          l.boolean = v != 0;
          l.integer = l.boolean ? 1 : 0;
          l.number = static_cast<double>(l.integer);
          items.push_back(l);
        }
        break;
      }
      case 4: {  // strings
        if (dt != DType::String) mismatch("strings");
        while (wr.next(f)) {
          if (f.number != 1) continue;
          // Strings are added here one by one and not through a bulk append, so the budget is
          // tested before each of them.
          if (items.size() >= room) fail(where + ": immediate value is too large");
          Literal l;
          l.kind = Literal::Kind::String;
          l.text = f.string("StringVector.values");
          items.push_back(std::move(l));
        }
        break;
      }
      case 7: {  // bytes: raw little-endian elements, sub-byte types packed LSB first
        // Strings have no fixed width, so raw bytes cannot be split into them.
        if (dt == DType::String) mismatch("bytes");
        std::string_view raw;
        while (wr.next(f))
          if (f.number == 1) raw = f.bytes("BytesVector.values");
        // A bool takes a whole byte in this form, whatever width dtypeBits gives for it.
        const int bits = dt == DType::Bool ? 8 : mil::dtypeBits(dt);
        std::size_t n = 0;
        if (bits % 8 == 0) {
          if (raw.size() % static_cast<std::size_t>(bits / 8) != 0)
            fail(where + ": " + std::to_string(raw.size()) + " bytes do not hold whole " + mil::dtypeName(dt) + " values");
          n = raw.size() / static_cast<std::size_t>(bits / 8);
        } else {
          // Packed data may end in padding bits, so its byte count does not fix the number of
          // values; the type has to give it.
          if (unknown) fail(where + ": packed " + mil::dtypeName(dt) + " value of a type with an unknown dimension");
          n = known;
          // Rounds up to whole bytes: five 3-bit values need 15 bits, and (15 + 7) / 8 gives 2
          // bytes.
          if (raw.size() != (n * static_cast<std::size_t>(bits) + 7) / 8)
            fail(where + ": " + std::to_string(raw.size()) + " bytes for " + std::to_string(n) + " " + mil::dtypeName(dt) + " values");
        }
        if (n > room) fail(where + ": immediate value is too large");
        const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
        for (std::size_t k = 0; k < n; ++k) {
          // Cleared for each element, because the copy below fills only the low bytes and the rest
          // must read as zero.
          std::uint64_t u = 0;
          if (bits % 8 == 0) {
            std::memcpy(&u, p + k * static_cast<std::size_t>(bits / 8), static_cast<std::size_t>(bits / 8));
          } else {
            for (int b = 0; b < bits; ++b) {
              // s is the bit position in the whole buffer, so a value may straddle two bytes. With
              // 3-bit values, element 2 takes bits 6 and 7 of byte 0 and bit 0 of byte 1.
              const std::size_t s = k * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
              u |= static_cast<std::uint64_t>((p[s / 8] >> (s % 8)) & 1u) << b;
            }
          }
          switch (dt) {
            case DType::F16: items.push_back(number(halfToFloat(static_cast<std::uint16_t>(u)))); break;
            case DType::BF16: {
              // A BF16 value is the upper half of a 32-bit float: 0x3F80 becomes 0x3F800000, which
              // is 1.0.
              const std::uint32_t w = static_cast<std::uint32_t>(u) << 16;
              float x;
              std::memcpy(&x, &w, 4);
              items.push_back(number(x));
              break;
            }
            case DType::F32: {
              const auto w = static_cast<std::uint32_t>(u);
              float x;
              std::memcpy(&x, &w, 4);
              items.push_back(number(x));
              break;
            }
            case DType::F64: {
              double x;
              std::memcpy(&x, &u, 8);
              items.push_back(number(x));
              break;
            }
            case DType::Bool: {
              Literal l;
              l.kind = Literal::Kind::Bool;
              l.boolean = u != 0;
              l.integer = l.boolean ? 1 : 0;
              l.number = static_cast<double>(l.integer);
              items.push_back(l);
              break;
            }
            // Narrowing to the signed type of the same width restores the sign: the byte 0xFF
            // becomes -1, not 255.
            case DType::I8: items.push_back(integer(static_cast<std::int8_t>(u))); break;
            case DType::I16: items.push_back(integer(static_cast<std::int16_t>(u))); break;
            case DType::I32: items.push_back(integer(static_cast<std::int32_t>(u))); break;
            // There is no 4-bit C++ type to cast to, so the sign is applied by hand: 7 stays 7,
            // while 15 has bit 3 set and becomes 15 - 16 = -1.
            case DType::I4: items.push_back(integer((u & 8) ? static_cast<std::int64_t>(u) - 16 : static_cast<std::int64_t>(u))); break;
            // I64 needs no sign extension, and the narrower unsigned types already have zeros
            // above their width.
            default: items.push_back(integer(static_cast<std::int64_t>(u))); break;
          }
        }
        break;
      }
      default: break;
    }
    // Added to the total for the whole program, so many small values are limited in the same way
    // as one large one.
    inlineElements_ += items.size();
    std::vector<std::int64_t> shape = type.shape;
    if (unknown) {
      // The test for 0 comes first because the remainder by 0 is undefined. It fails for a type
      // such as [-1, 0], whose unknown size no number of values could settle.
      if (known == 0 || items.size() % known != 0)
        fail(where + ": immediate value holds " + std::to_string(items.size()) + " values, which do not fill its type " +
             shapeText(type.shape));
      // For the type [-1, 3] and six values, known is 3 and the unknown size becomes 2.
      for (auto& d : shape)
        if (d < 0) d = static_cast<std::int64_t>(items.size() / known);
    } else if (items.size() != known) {
      fail(where + ": immediate value holds " + std::to_string(items.size()) + " values, its type " + shapeText(type.shape) +
           " needs " + std::to_string(known));
    }
    // A scalar has an empty shape. The count check above has made sure that exactly one item is
    // there, and it is returned without an array around it.
    if (shape.empty()) return std::move(items[0]);
    std::size_t at = 0;
    return nested(items, shape, 0, at);
  }

  // Builds the arrays in row-major order. at is shared by all levels and moves on by one per leaf:
  // for [2, 3] the first inner array takes items 0 to 2 and the second items 3 to 5. The sizes
  // must multiply to items.size(), which tensorValue has checked.
  static Literal nested(std::vector<Literal>& items, const std::vector<std::int64_t>& shape, std::size_t dim, std::size_t& at) {
    Literal l;
    l.kind = Literal::Kind::Array;
    l.items.reserve(static_cast<std::size_t>(shape[dim]));
    for (std::int64_t k = 0; k < shape[dim]; ++k) {
      if (dim + 1 == shape.size()) l.items.push_back(std::move(items[at++]));
      else l.items.push_back(nested(items, shape, dim + 1, at));
    }
    return l;
  }

  std::map<std::string, mil::Value> valueMap(const std::vector<std::string_view>& entries, const std::string& where,
                                             const char* what) {
    // Each entry is a small message with the key in field 1 and the value in field 2. If a key
    // occurs twice, the later entry replaces the earlier one.
    std::map<std::string, mil::Value> out;
    for (auto e : entries) {
      WireReader r(e);
      WireField f;
      std::string key;
      std::optional<mil::Value> v;
      while (r.next(f)) {
        // The key read so far goes into the error path of the value. Should the value come first,
        // only the message loses the name; the result is the same.
        if (f.number == 1) key = f.string("map key");
        else if (f.number == 2) v = value(f.bytes("map value"), where + ", " + what + " " + quote(key));
      }
      if (!mil::isIdentifier(key)) fail(where + ": " + what + " name " + quote(key) + " is not an identifier");
      if (!v) fail(where + ": " + what + " " + quote(key) + " without a value");
      out[key] = std::move(*v);
    }
    return out;
  }

  // --- program -------------------------------------------------------------------------

  std::pair<mil::Type, std::string> namedValueType(std::string_view m, const std::string& where) {
    // Reads a name with its type, as used for function inputs, block inputs and operation outputs.
    // It returns the type first, so the name is the second member of the pair.
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    std::string name;
    std::optional<mil::Type> type;
    while (r.next(f)) {
      if (f.number == 1) name = f.string("NamedValueType.name");
      else if (f.number == 2) type = valueType(f.bytes("NamedValueType.type"), where + ", " + quote(name));
    }
    if (!mil::isIdentifier(name)) fail(where + ": the name " + quote(name) + " is not an identifier");
    // The name has passed the identifier test by now, so it is printed without quote().
    if (!type) fail(where + ": '" + name + "' has no type");
    return {std::move(*type), name};
  }

  mil::Block block(std::string_view m, const std::string& where) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    mil::Block b;
    // Counts the operations of this block in file order, to name them in errors before their
    // outputs are known.
    std::size_t index = 0;
    while (r.next(f)) {
      if (f.number == 1) {
        b.parameters.push_back(namedValueType(f.bytes("Block.inputs"), where + ", block input"));
      } else if (f.number == 2) {
        std::string out = f.string("Block.outputs");
        if (!mil::isIdentifier(out)) fail(where + ": block output " + quote(out) + " is not an identifier");
        b.outputs.push_back(std::move(out));
      } else if (f.number == 3) {
        // operation decodes nested blocks by calling block again; the depth limit stops a file
        // that nests them too far.
        b.operations.push_back(operation(f.bytes("Block.operations"), where, index++));
      }
    }
    return b;
  }

  mil::Operation operation(std::string_view m, const std::string& where, std::size_t index) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    mil::Operation op;
    // Collected first and decoded after the loop, so that error messages can name the operation's
    // type and first output wherever those fields stand in the message.
    std::vector<std::string_view> inputs, attributes, blocks;
    std::vector<std::string_view> outputs;
    while (r.next(f)) {
      switch (f.number) {
        case 1: op.type = f.string("Operation.type"); break;
        case 2: inputs.push_back(f.bytes("Operation.inputs")); break;
        case 3: outputs.push_back(f.bytes("Operation.outputs")); break;
        case 4: blocks.push_back(f.bytes("Operation.blocks")); break;
        case 5: attributes.push_back(f.bytes("Operation.attributes")); break;
        default: break;
      }
    }
    if (!mil::isIdentifier(op.type)) fail(where + ", op " + std::to_string(index) + ": operation type " + quote(op.type) + " is not an identifier");
    std::string here = where + ", op " + std::to_string(index) + " (" + op.type + ")";
    for (auto o : outputs) op.outputs.push_back(namedValueType(o, here + ", output"));
    // From here on errors name the operation by its first output, which is easier to find in a
    // program than a running number.
    if (!op.outputs.empty()) here = where + ", op '" + op.outputs[0].second + "' (" + op.type + ")";
    // The map keeps one binding per argument name, the last one, and hands them over sorted by
    // name, so op.arguments does not depend on the order in the file.
    std::map<std::string, mil::Binding> args;
    for (auto e : inputs) {
      WireReader er(e);
      WireField g;
      std::string key;
      mil::Binding binding;
      bool haveValue = false;
      while (er.next(g)) {
        if (g.number == 1) {
          key = g.string("map key");
        } else if (g.number == 2) {  // Argument: 1 arguments (Binding: 1 name | 2 value)
          haveValue = true;
          // A repeated value field starts the binding afresh, so items of the earlier one do not
          // mix with it.
          binding = {};
          WireReader ar(g.bytes("Argument"));
          WireField h;
          while (ar.next(h)) {
            if (h.number != 1) continue;
            WireReader br(h.bytes("Argument.arguments"));
            WireField k;
            mil::BindingItem item;
            int member = 0;
            while (br.next(k)) {
              if (k.number == 1) {
                // A binding holds either a variable name or a literal. Setting one clears the
                // other, and checkBlock relies on this when it takes a missing literal to mean a
                // variable.
                item.variable = k.string("Binding.name");
                item.literal.reset();
                member = 1;
              } else if (k.number == 2) {
                item.literal = value(k.bytes("Binding.value"), here + ", argument " + quote(key));
                item.variable.clear();
                member = 2;
              }
            }
            if (member == 0) fail(here + ": argument " + quote(key) + " has an empty binding");
            if (member == 1 && !mil::isIdentifier(item.variable))
              fail(here + ": argument " + quote(key) + " binds " + quote(item.variable) + ", which is not an identifier");
            binding.items.push_back(std::move(item));
          }
        }
      }
      if (!mil::isIdentifier(key)) fail(here + ": argument name " + quote(key) + " is not an identifier");
      if (!haveValue || binding.items.empty()) fail(here + ": argument " + quote(key) + " has no binding");
      // Several bindings make the argument a tuple, a single one is passed plain; no binding at
      // all was refused just above.
      binding.isTuple = binding.items.size() > 1;
      args[key] = std::move(binding);
    }
    for (auto& [k, b] : args) op.arguments.emplace_back(k, std::move(b));
    op.attributes = valueMap(attributes, here, "attribute");
    for (auto b : blocks) op.blocks.push_back(block(b, here + ", nested block"));
    return op;
  }

  // Reads the signature first and then the body that belongs to the function's opset. dialect13 is
  // set only when that opset is known.
  mil::Function function(std::string_view m, const std::string& name, bool& dialect13) {
    Nest nest(*this);
    const std::string where = "function '" + name + "'";
    WireReader r(m);
    WireField f;
    mil::Function fn;
    fn.name = name;
    std::string opset;
    // Bodies are stored per opset name. Only the one for the function's own opset is decoded
    // below; the others stay raw bytes and are not checked.
    std::map<std::string, std::string_view> specializations;
    std::vector<std::string_view> attributes;
    while (r.next(f)) {
      if (f.number == 1) {
        fn.parameters.push_back(namedValueType(f.bytes("Function.inputs"), where + ", input"));
      } else if (f.number == 2) {
        opset = f.string("Function.opset");
      } else if (f.number == 3) {
        WireReader er(f.bytes("Function.block_specializations"));
        WireField g;
        std::string key;
        std::string_view body;
        while (er.next(g)) {
          if (g.number == 1) key = g.string("map key");
          else if (g.number == 2) body = g.bytes("map value");
        }
        specializations[key] = body;
      } else if (f.number == 4) {
        attributes.push_back(f.bytes("Function.attributes"));
      }
    }
    const Opset* os = nullptr;
    for (const auto& o : kOpsets)
      if (opset == o.proto) os = &o;
    if (os == nullptr) fail(where + ": unknown opset " + quote(opset));
    auto it = specializations.find(opset);
    if (it == specializations.end()) fail(where + ": no block for its opset " + opset);
    fn.opset = os->text;
    dialect13 = os->dialect13;
    fn.attributes = valueMap(attributes, where, "attribute");
    fn.body = block(it->second, where);
    // The inputs are declared on the function. Inputs on its outermost block would be names that
    // no caller could supply.
    if (!fn.body.parameters.empty()) fail(where + ": the function's block takes inputs");
    return fn;
  }

  mil::Program program(std::string_view m, mil::TextDialect& dialect) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    mil::Program p;
    std::int64_t version = 0;
    // The bodies are kept as views until the version has been accepted. The map makes the
    // functions come out in name order, and a repeated name keeps its last body.
    std::map<std::string, std::string_view> functions;
    std::vector<std::string_view> attributes;
    while (r.next(f)) {
      if (f.number == 1) {
        version = f.int64("Program.version");
      } else if (f.number == 2) {
        WireReader er(f.bytes("Program.functions"));
        WireField g;
        std::string key;
        std::string_view body;
        while (er.next(g)) {
          if (g.number == 1) key = g.string("map key");
          else if (g.number == 2) body = g.bytes("map value");
        }
        if (!mil::isIdentifier(key)) fail("function name " + quote(key) + " is not an identifier");
        functions[key] = body;
      } else if (f.number == 4) {
        attributes.push_back(f.bytes("Program.attributes"));
      }
    }
    if (version != 1) fail("program version " + std::to_string(version) + " is not supported (expected 1)");
    if (functions.empty()) fail("the program has no functions");
    p.version = "1.0";
    p.attributes = valueMap(attributes, "program", "attribute");
    // One text dialect covers the whole program, so a single function with an ios18 or ios26 opset
    // moves all of it to version 1.3.
    bool any13 = false;
    for (const auto& [name, body] : functions) {
      bool d13 = false;
      p.functions.push_back(function(body, name, d13));
      any13 = any13 || d13;
    }
    dialect = any13 ? mil::TextDialect::program13 : mil::TextDialect::program10;
    p.version = any13 ? "1.3" : "1.0";
    // Scope is checked on the finished tree, after every function has been decoded.
    for (const auto& fn : p.functions) checkScope(fn);
    return p;
  }

  // Every binding names something defined before it; no name is defined twice.
  static void checkScope(const mil::Function& fn) {
    // Starts each function with a fresh scope holding only its inputs, so functions do not see
    // each other's names.
    std::set<std::string> scope;
    const std::string where = "function '" + fn.name + "'";
    for (const auto& [type, name] : fn.parameters)
      if (!scope.insert(name).second) fail(where + ": input '" + name + "' is declared twice");
    checkBlock(fn.body, scope, where);
  }

  // Walks the operations in order and lets scope grow as they define names. An operation's own
  // outputs are added last, so neither its arguments nor its nested blocks can refer to them.
  static void checkBlock(const mil::Block& b, std::set<std::string>& scope, const std::string& where) {
    std::size_t index = 0;
    for (const auto& op : b.operations) {
      const std::string here = op.outputs.empty() ? where + ", op " + std::to_string(index) + " (" + op.type + ")"
                                                  : where + ", op '" + op.outputs[0].second + "' (" + op.type + ")";
      ++index;
      for (const auto& [key, binding] : op.arguments)
        for (const auto& item : binding.items)
          if (!item.literal && !scope.count(item.variable))
            fail(here + ": argument '" + key + "' binds '" + item.variable + "', which is not defined before it");
      for (const auto& nested : op.blocks) {
        // A nested block works on a copy: it sees the outer names, but what it defines is gone
        // when it ends. Its parameters may repeat an outer name, while an output of an operation
        // inside it may not.
        std::set<std::string> inner = scope;
        for (const auto& [type, name] : nested.parameters) inner.insert(name);
        checkBlock(nested, inner, here + ", nested block");
      }
      for (const auto& [type, name] : op.outputs)
        if (!scope.insert(name).second) fail(here + ": '" + name + "' is defined twice");
    }
    // Checked after the loop, as an output may name anything the block has defined, as well as
    // names taken over from outside.
    for (const auto& out : b.outputs)
      if (!scope.count(out)) fail(where + ": output '" + out + "' is not defined");
  }

  // --- description ---------------------------------------------------------------------

  FeatureInfo feature(std::string_view m, const char* what) {
    // Decodes one input, output or state of the public description. Its type is a message of its
    // own, kept as bytes until the name is known so that errors can quote it.
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    FeatureInfo s;
    std::string_view type;
    bool haveType = false;
    while (r.next(f)) {
      if (f.number == 1) s.name = f.string("FeatureDescription.name");
      else if (f.number == 2) s.shortDescription = f.string("FeatureDescription.shortDescription");
      else if (f.number == 3) type = f.bytes("FeatureDescription.type"), haveType = true;
    }
    const std::string where = std::string("description: ") + what + " " + quote(s.name);
    if (s.name.empty()) fail(std::string("description: ") + what + " without a name");
    if (!haveType) fail(where + " has no type");
    WireReader tr(type);
    std::uint32_t member = 0;
    std::string_view body;
    while (tr.next(f)) {
      // isOptional is field 1000 of the same message and goes along with whichever member gives
      // the type, so it does not change member.
      if (f.number >= 1 && f.number <= 8) member = f.number, body = f.bytes("FeatureType member");
      else if (f.number == 1000) s.isOptional = f.boolean("FeatureType.isOptional");
    }
    switch (member) {
      case 1: s.kind = FeatureInfo::Kind::int64; break;
      case 2: s.kind = FeatureInfo::Kind::real; break;
      case 3: s.kind = FeatureInfo::Kind::string; break;
      case 4: s.kind = FeatureInfo::Kind::image; break;
      case 5: s.kind = FeatureInfo::Kind::multiArray; arrayType(body, s, where); break;
      case 6: s.kind = FeatureInfo::Kind::dictionary; break;
      case 7: s.kind = FeatureInfo::Kind::sequence; break;
      case 8: {
        s.kind = FeatureInfo::Kind::state;
        // A state wraps an array type, whose shape and element type are stored in the same fields
        // of s as for a plain array.
        WireReader sr(body);
        bool have = false;
        while (sr.next(f))
          if (f.number == 1) arrayType(f.bytes("StateFeatureType.arrayType"), s, where), have = true;
        if (!have) fail(where + " is a state without an array type");
        break;
      }
      default: fail(where + " has no type");
    }
    return s;
  }

  // Appends to out without replacing it, because a repeated number may arrive packed in one field
  // or spread over several. That is why the total is tested again at the end.
  void shapeList(const WireField& f, std::vector<std::int64_t>& out, const std::string& where) {
    std::vector<std::uint64_t> raw;
    proto::appendVarints(f, raw, kMaxRank, "shape");
    for (auto v : raw) {
      // A varint with its top bit set turns negative here and is refused along with sizes above
      // 2^31.
      const auto d = static_cast<std::int64_t>(v);
      if (d < 0 || static_cast<std::uint64_t>(d) > kMaxDim) fail(where + " has the dimension " + std::to_string(d));
      out.push_back(d);
    }
    if (out.size() > kMaxRank) fail(where + " has more than " + std::to_string(kMaxRank) + " dimensions");
  }

  void arrayType(std::string_view m, FeatureInfo& s, const std::string& where) {
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    std::uint64_t code = 0;
    while (r.next(f)) {
      if (f.number == 1) {
        shapeList(f, s.shape, where);
      } else if (f.number == 2) {
        code = f.varint("ArrayFeatureType.dataType");
      } else if (f.number == 21) {  // enumeratedShapes: 1 shapes {1 shape}
        // Enumerated shapes and ranges exclude each other. Whichever comes last in the message
        // clears the other, so at most one of the two lists is filled.
        s.ranges.clear();
        s.enumerated.clear();
        WireReader er(f.bytes("ArrayFeatureType.enumeratedShapes"));
        WireField g;
        while (er.next(g)) {
          if (g.number != 1) continue;
          if (s.enumerated.size() >= kMaxShapes) fail(where + " has more than " + std::to_string(kMaxShapes) + " enumerated shapes");
          std::vector<std::int64_t> shape;
          WireReader sr(g.bytes("EnumeratedShapes.shapes"));
          WireField h;
          while (sr.next(h))
            if (h.number == 1) shapeList(h, shape, where);
          s.enumerated.push_back(std::move(shape));
        }
      } else if (f.number == 31) {  // shapeRange: 1 sizeRanges {1 lowerBound, 2 upperBound}
        s.ranges.clear();
        s.enumerated.clear();
        WireReader rr(f.bytes("ArrayFeatureType.shapeRange"));
        WireField g;
        while (rr.next(g)) {
          if (g.number != 1) continue;
          if (s.ranges.size() >= kMaxRank) fail(where + " has more than " + std::to_string(kMaxRank) + " size ranges");
          // The defaults apply when a bound is left out: from 0 upwards with no upper limit.
          std::int64_t lo = 0, hi = -1;
          WireReader sr(g.bytes("ShapeRange.sizeRanges"));
          WireField h;
          while (sr.next(h)) {
            if (h.number == 1) lo = h.int64("SizeRange.lowerBound");
            else if (h.number == 2) hi = h.int64("SizeRange.upperBound");
          }
          // A negative upper bound means no limit, so it is exempt from the comparison with the
          // lower one. The range 5 to 3 is refused, 5 to -1 is accepted.
          if (lo < 0 || static_cast<std::uint64_t>(lo) > kMaxDim || (hi >= 0 && hi < lo) || hi > static_cast<std::int64_t>(kMaxDim))
            fail(where + " has the size range " + std::to_string(lo) + "..." + std::to_string(hi));
          // Every negative upper bound is stored as -1, leaving one value to test for.
          s.ranges.emplace_back(lo, hi < 0 ? -1 : hi);
        }
      }
    }
    switch (code) {
      // Without a type code, dataType keeps whatever default it has.
      case 0: break;
      case 65568: s.dataType = "Float32"; break;
      case 65600: s.dataType = "Double"; break;
      case 131104: s.dataType = "Int32"; break;
      case 131080: s.dataType = "Int8"; break;
      case 65552: s.dataType = "Float16"; break;
      default: fail(where + " has the unknown array element type " + std::to_string(code));
    }
    // When both are given, there must be one range per dimension.
    if (!s.ranges.empty() && !s.shape.empty() && s.ranges.size() != s.shape.size())
      fail(where + " has " + std::to_string(s.ranges.size()) + " size ranges for " + std::to_string(s.shape.size()) + " dimensions");
    if (s.shape.empty()) {  // the default shape: the first enumerated one, or the lower bounds
      // With the ranges 1 to 10 and 80 to 80 the default shape becomes [1, 80].
      if (!s.enumerated.empty()) s.shape = s.enumerated[0];
      else for (const auto& [lo, hi] : s.ranges) s.shape.push_back(lo);
    }
  }

  void features(const WireField& f, std::vector<FeatureInfo>& out, const char* what) {
    // Tested before decoding, and per list, so the inputs of one function do not count towards
    // those of another.
    if (out.size() >= 4096) fail(std::string("description: more than 4096 ") + what + "s");
    out.push_back(feature(f.bytes(what), what));
  }

  void description(std::string_view m, ModelFile& mf) {
    // Writes straight into mf as the fields arrive. Unknown fields are skipped, and features
    // listed under a function stay with that function and apart from the top-level lists.
    Nest nest(*this);
    WireReader r(m);
    WireField f;
    while (r.next(f)) {
      switch (f.number) {
        case 1: features(f, mf.inputs, "input"); break;
        case 10: features(f, mf.outputs, "output"); break;
        case 13: features(f, mf.states, "state"); break;
        case 20: {
          FunctionInfo fs;
          WireReader fr(f.bytes("ModelDescription.functions"));
          WireField g;
          while (fr.next(g)) {
            if (g.number == 1) fs.name = g.string("FunctionDescription.name");
            else if (g.number == 2) features(g, fs.inputs, "input");
            else if (g.number == 3) features(g, fs.outputs, "output");
            else if (g.number == 6) features(g, fs.states, "state");
          }
          mf.functions.push_back(std::move(fs));
          break;
        }
        case 21: mf.defaultFunctionName = f.string("ModelDescription.defaultFunctionName"); break;
        case 100: {
          WireReader mr(f.bytes("ModelDescription.metadata"));
          WireField g;
          while (mr.next(g)) {
            if (g.number == 1) mf.shortDescription = g.string("Metadata.shortDescription");
            else if (g.number == 2) mf.versionString = g.string("Metadata.versionString");
            else if (g.number == 3) mf.author = g.string("Metadata.author");
            else if (g.number == 4) mf.license = g.string("Metadata.license");
            else if (g.number == 100) {
              WireReader er(g.bytes("Metadata.userDefined"));
              WireField h;
              // Declared per entry, so a missing value reads as an empty string and not as the
              // value of the entry before.
              std::string key, value;
              while (er.next(h)) {
                if (h.number == 1) key = h.string("map key");
                else if (h.number == 2) value = h.string("map value");
              }
              mf.userDefined[key] = value;
            }
          }
          break;
        }
        default: break;
      }
    }
  }

 private:
  // Counts one level for as long as it is in scope. The destructor also runs while an exception
  // unwinds, so depth_ goes down on every way out of a method.
  struct Nest {
    explicit Nest(Decoder& d) : d(d) {
      if (++d.depth_ > kMaxDepth) throw ProtoError("messages nest deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    ~Nest() { --d.depth_; }
    Decoder& d;
  };

  // Refers to the caller's list, so references are added to the ModelFile directly and in decoding
  // order.
  std::vector<BlobReference>& blobs_;
  int depth_ = 0;
  std::size_t inlineElements_ = 0;
};

}  // namespace

// An unknown number gives an empty string; loadRuntime takes this as the cue to look for other
// signs of the model's type.
std::string modelTypeName(std::uint32_t field) {
  const ModelType* t = modelType(field);
  return t ? t->name : std::string();
}

// The fallback also carries its article, so the text fits into the same sentence as the table's
// entries.
std::string modelTypeKind(const std::string& name) {
  for (const auto& t : kModelTypes)
    if (name == t.name) return t.kind;
  return "an unknown";
}

// The top level is scanned completely before anything is decoded, since the model body may come
// before the version or the description. The views point into bytes, which must stay valid for the
// whole call.
ModelFile decodeModelFile(std::string_view bytes) {
  ModelFile mf;
  WireReader r(bytes);
  WireField f;
  std::uint32_t typeField = 0;
  std::string_view typeBody, description;
  bool haveDescription = false;
  while (r.next(f)) {
    if (f.number == 1) {
      mf.specificationVersion = static_cast<std::int32_t>(f.varint("Model.specificationVersion"));
    } else if (f.number == 2) {
      description = f.bytes("Model.description");
      haveDescription = true;
    } else if (modelType(f.number) != nullptr) {
      // If several model fields are present, the last one counts.
      typeField = f.number;
      typeBody = f.bytes("Model type");
    }
  }
  if (typeField == 0) fail("the file holds no model");
  // t cannot be null below, because typeField is set only after modelType has found the number.
  if (typeField != 502) {
    const ModelType* t = modelType(typeField);
    throw UnsupportedModelType(typeField, t->name, t->kind);
  }
  // Versions 6 to 10 are accepted. A file without a version field also ends here unless the
  // default in ModelFile lies in that range.
  if (mf.specificationVersion < 6)
    fail("specificationVersion " + std::to_string(mf.specificationVersion) + " is too old for an ML program (6 or later)");
  if (mf.specificationVersion > 10)
    fail("specificationVersion " + std::to_string(mf.specificationVersion) + " is newer than this runtime knows (10)");
  // The same decoder reads both parts; it is bound to mf.blobs, so weight references are already
  // in place when the program is returned.
  Decoder d(mf.blobs);
  if (haveDescription) {
    // Keeps the undecoded bytes as an owned copy, so mf does not depend on the input buffer for
    // them.
    mf.description = std::string(description);
    d.description(description, mf);
  }
  mf.program = d.program(typeBody, mf.dialect);
  return mf;
}

}  // namespace coreml::detail
