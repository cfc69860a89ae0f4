// Replays saved inputs through a fuzz target without the fuzzing engine: every file under
// each folder (or each file) named on the command line, in name order. This is how the
// corpus and every input that ever crashed stay regression tests in the ordinary builds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputsUnder(const fs::path& where) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (fs::is_regular_file(where, ec)) {
    found.push_back(where);
  } else if (fs::is_directory(where, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(where, ec)) {
      if (entry.is_regular_file(ec)) found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// The first argument is the corpus and must hold inputs (a wrong path would pass without
// testing anything); the others (crashers) may be missing or empty.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS [MORE...]\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> inputs = inputsUnder(argv[i]);
    if (i == 1 && inputs.empty()) {
      std::fprintf(stderr, "no inputs under %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& p : inputs) {
      std::ifstream in(p, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s\n", p.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++total;
    }
  }
  std::fprintf(stderr, "replayed %zu inputs\n", total);
  return 0;
}
