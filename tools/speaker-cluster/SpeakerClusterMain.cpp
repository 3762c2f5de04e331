// speaker-cluster linkage X.npy
//                 ahc X.npy --threshold T
//                 vbx RHO.npy --labels L.json --psi PSI.npy [--fa F] [--fb F] [--max-iter N] [--tol E]
//                 kmeans X.npy --k K --seed S [--max-iter N]
//
// Runs one clustering stage of the offline diarizer on float64 .npy input (2-D, rows of
// vectors; PSI 1-D) and prints one JSON object on standard output:
//   linkage  {"status":s,"rows":[[a,b,distance,size],...]}   (rows only for status 0)
//   ahc      {"labels":[...]}
//   vbx      {"gamma":[[...]],"pi":[...],"labels":[...],"elbos":[...]}
//   kmeans   {"labels":[...],"centroids":[[...]]}
// L.json is a JSON array of integers. The vbx defaults are the offline configuration's
// (Fa 0.07, Fb 0.8, 20 iterations, tolerance 1e-4); kmeans runs at most 100 iterations by
// default. Numbers are written so that they read back exactly; non-finite ones as null.
// Errors go to standard error and exit 1.

#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/diarization-offline/AHCClustering.h"
#include "speech/diarization-offline/VBxClustering.h"
#include "tools/coreml/Npy.h"

namespace {

using namespace kelmora;
using nlohmann::json;

struct Matrix {
  std::size_t rows = 0, columns = 0;
  std::vector<double> values;
  std::vector<std::vector<double>> asRows() const {
    std::vector<std::vector<double>> out(rows);
    for (std::size_t r = 0; r < rows; ++r)
      out[r].assign(values.begin() + r * columns, values.begin() + (r + 1) * columns);
    return out;
  }
};

Matrix readMatrix(const std::string& path, int rank) {
  const auto array = coreml::tools::readNpy(path);
  if (array.descr != "<f8") throw std::runtime_error(path + ": expected float64 data, got " + array.descr);
  if (static_cast<int>(array.shape.size()) != rank)
    throw std::runtime_error(path + ": expected " + std::to_string(rank) + " dimensions, got " +
                             std::to_string(array.shape.size()));
  Matrix m;
  m.rows = static_cast<std::size_t>(array.shape[0]);
  m.columns = rank == 2 ? static_cast<std::size_t>(array.shape[1]) : 1;
  m.values.resize(m.rows * m.columns);
  std::memcpy(m.values.data(), array.data.data(), m.values.size() * sizeof(double));
  return m;
}

template <class T>
T number(const std::string& flag, const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw std::runtime_error("bad value for " + flag + ": " + text);
  return value;
}

json rowsJson(const std::vector<std::vector<double>>& rows) {
  json out = json::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

int run(int argc, char** argv) {
  if (argc < 3) throw std::runtime_error("usage: speaker-cluster linkage|ahc|vbx|kmeans FILE.npy [options]");
  const std::string command = argv[1];
  const std::string input = argv[2];
  std::map<std::string, std::string> options;
  for (int i = 3; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("unexpected argument: " + flag);
    options[flag] = argv[++i];
  }
  auto option = [&](const std::string& flag) -> std::optional<std::string> {
    auto it = options.find(flag);
    if (it == options.end()) return std::nullopt;
    std::string value = it->second;
    options.erase(it);
    return value;
  };
  auto required = [&](const std::string& flag) {
    auto value = option(flag);
    if (!value) throw std::runtime_error(command + " needs " + flag);
    return *value;
  };
  json out;
  if (command == "linkage") {
    const Matrix x = readMatrix(input, 2);
    const std::size_t count = x.rows > 1 ? 4 * (x.rows - 1) : 0;
    std::vector<double> rows(count + 1);  // never empty, so the pointer is never null
    std::vector<double> data(x.values);
    data.push_back(0);
    const auto status = fastcluster_compute_centroid_linkage(data.data(), x.rows, x.columns, rows.data(), count);
    out["status"] = status;
    if (status == 0) {
      out["rows"] = json::array();
      for (std::size_t k = 0; k + 1 < x.rows; ++k)
        out["rows"].push_back({rows[4 * k], rows[4 * k + 1], rows[4 * k + 2], rows[4 * k + 3]});
    }
  } else if (command == "ahc") {
    const double threshold = number<double>("--threshold", required("--threshold"));
    out["labels"] = AHCClustering().cluster(readMatrix(input, 2).asRows(), threshold);
  } else if (command == "vbx") {
    std::ifstream labelsFile(required("--labels"));
    if (!labelsFile) throw std::runtime_error("cannot read the labels file");
    const auto labels = json::parse(labelsFile).get<std::vector<std::int64_t>>();
    const Matrix psi = readMatrix(required("--psi"), 1);
    OfflineDiarizerConfig config;
    if (auto v = option("--fa")) config.clustering.warmStartFa = number<double>("--fa", *v);
    if (auto v = option("--fb")) config.clustering.warmStartFb = number<double>("--fb", *v);
    if (auto v = option("--max-iter")) config.vbx.maxIterations = number<std::int64_t>("--max-iter", *v);
    if (auto v = option("--tol")) config.vbx.convergenceTolerance = number<double>("--tol", *v);
    const VBxOutput result = VBxClustering(config, psi.values).refine(readMatrix(input, 2).asRows(), labels);
    out["gamma"] = rowsJson(result.gamma);
    out["pi"] = result.pi;
    out["labels"] = result.hardClusters.empty() ? std::vector<std::int64_t>{} : result.hardClusters[0];
    out["elbos"] = result.elbos;
  } else if (command == "kmeans") {
    const auto k = number<std::int64_t>("--k", required("--k"));
    const auto seed = number<std::uint64_t>("--seed", required("--seed"));
    std::int64_t iterations = 100;
    if (auto v = option("--max-iter")) iterations = number<std::int64_t>("--max-iter", *v);
    const auto result = KMeansClustering::clusterWithCentroids(readMatrix(input, 2).asRows(), k, iterations, seed);
    out["labels"] = result.clusters;
    out["centroids"] = rowsJson(result.centroids);
  } else {
    throw std::runtime_error("unknown command: " + command);
  }
  if (!options.empty()) throw std::runtime_error("unknown option: " + options.begin()->first);
  std::cout << out.dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "speaker-cluster: " << e.what() << "\n";
    return 1;
  }
}
