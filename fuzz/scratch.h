// Small pieces the fuzz targets share: a scratch folder for the life of the process, whole
// file writes, and a check that stops the run when a rule of the program is broken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace hv::fuzz {

// Stops the run, naming the rule that broke; the fuzzing engine saves the input.
#define HV_FUZZ_CHECK(cond)                                                   \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "broken rule %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

// A fresh folder under $TMPDIR (or /tmp), removed when the process ends normally. The
// name is never freed: the removal runs among the exit handlers, after static objects
// may already be gone.
inline const std::string& scratch() {
  static const std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* pattern = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/hv-fuzz-XXXXXX");
    if (!::mkdtemp(pattern->data())) std::abort();
    return pattern;
  }();
  static const bool removeAtExit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  }) == 0;
  (void)removeAtExit;
  return *dir;
}

// Writes `bytes` as the whole file, making the folders above it.
inline void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace hv::fuzz
