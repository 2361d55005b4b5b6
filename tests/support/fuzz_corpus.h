#pragma once
// The inputs kept in tests/fuzz/corpus/<name>/ (seeds and every input that once crashed a
// fuzz target), read back by the unit tests of the parsing they exercise.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tidemark::testing {

// (file name, bytes) of every regular file of the target's corpus directory.
inline std::vector<std::pair<std::string, std::string>> FuzzCorpus(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::filesystem::path dir = std::filesystem::path(TIDEMARK_SOURCE_DIR) / "tests/fuzz/corpus" / target;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    out.emplace_back(entry.path().filename().string(), bytes.str());
  }
  return out;
}

}  // namespace tidemark::testing
