#pragma once
// What the stores' fuzz targets share: a scratch folder of their own, and
// seeds written into an empty corpus folder before the run reads it. Each
// target that includes this defines `seedCorpus`.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "talvo_relay/base/worker.h"

namespace talvo_fuzz {

// Fills an empty corpus folder with files the store's own writer makes.
void seedCorpus(const std::filesystem::path& corpus);

// A folder made once per process under the system's temp folder.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-store-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// The stores' background worker, also one per process: a thread started and
// joined for every input would slow the run.
inline talvo_relay::Worker& worker() {
  static talvo_relay::Worker w;
  return w;
}

}  // namespace talvo_fuzz

// Seeds each corpus folder on the command line that is empty.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (arg[0] == '-') continue;
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec) && std::filesystem::is_empty(arg, ec)) talvo_fuzz::seedCorpus(arg);
  }
  return 0;
}
