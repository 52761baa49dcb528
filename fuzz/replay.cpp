// Corpus replay: runs every stored input of a target through the target function, so the
// ordinary build (and the sanitizer build) re-checks every input fuzzing ever kept.
//
//   vesk_fuzz_replay TARGET CORPUS_ROOT   the files of the target's corpus directories below the root
//   vesk_fuzz_replay --list               the target names
//   vesk_fuzz_replay --corpora TARGET     the target's corpus directory names, its own first
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace fs = std::filesystem;
using vesk::fuzz::NamedTarget;

namespace {

std::vector<std::string> corpora(const NamedTarget& t) {
  std::vector<std::string> out{std::string(t.name)};
  if (!t.shared_corpus.empty()) out.emplace_back(t.shared_corpus);
  return out;
}

const NamedTarget* target_or_usage(const char* name) {
  const auto* t = vesk::fuzz::find_target(name);
  if (!t) std::cerr << "unknown fuzz target: " << name << "\n";
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 2 && mode == "--list") {
    for (const auto& t : vesk::fuzz::all_targets()) std::cout << t.name << "\n";
    return 0;
  }
  if (argc == 3 && mode == "--corpora") {
    const auto* t = target_or_usage(argv[2]);
    if (!t) return 2;
    for (const auto& dir : corpora(*t)) std::cout << dir << "\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: vesk_fuzz_replay TARGET CORPUS_ROOT | --list | --corpora TARGET\n";
    return 2;
  }
  const auto* target = target_or_usage(argv[1]);
  if (!target) return 2;
  std::vector<fs::path> files;
  for (const auto& dir : corpora(*target)) {
    const fs::path path = fs::path(argv[2]) / dir;
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;  // a target may have no stored inputs of its own yet
    for (const auto& e : fs::recursive_directory_iterator(path))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    // Named before it runs: a crash in the ordinary build leaves no other trace of the input.
    std::cerr << "replay " << path.string() << "\n";
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::cout << target->name << ": " << files.size() << " inputs replayed\n";
  return files.empty() ? 1 : 0;
}
