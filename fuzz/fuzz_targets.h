// Fuzz targets: one function per input surface, shared by the libFuzzer binaries (clang build)
// and the corpus replay driver (ordinary build), so every stored input is replayed by `make test`.
//
// A target returns 0 for every input the code under test handles correctly, including inputs it
// rejects with an error value. A wrong result (a round trip that changes values, two read paths
// that disagree, an Arrow array that fails validation) ends the process through `fuzz_fail`,
// which libFuzzer and ctest both report as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::fuzz {

using Target = int (*)(const uint8_t* data, size_t size);

struct NamedTarget {
  std::string_view name;
  Target run;
  std::string_view shared_corpus;  // another corpus directory this target replays, or empty
};

// Every target, by the name its binary and its corpus directory carry.
std::span<const NamedTarget> all_targets();
const NamedTarget* find_target(std::string_view name);

// Reports a wrong result and aborts.
[[noreturn]] void fuzz_fail(std::string_view target, const std::string& what);

// Every target with the seed corpus it shares with others ("" for none): containers serve the
// footer, the in-memory and the mapped reader alike, single log entries serve as one-entry logs.
#define VESK_FUZZ_TARGETS(X)            \
  X(parse_footer, "containers")         \
  X(footer_forgery, "")                 \
  X(decode_block, "")                   \
  X(string_block, "")                   \
  X(fsst_table, "")                     \
  X(decompress_container, "containers") \
  X(mapped_file, "containers")          \
  X(log_entry, "")                      \
  X(schema_record, "")                  \
  X(manifest_record, "")                \
  X(table_replay, "log_entry")          \
  X(roundtrip_int, "")                  \
  X(roundtrip_double, "")               \
  X(roundtrip_string, "")

#define VESK_FUZZ_DECLARE(name, shared) int fuzz_##name(const uint8_t* data, size_t size);
VESK_FUZZ_TARGETS(VESK_FUZZ_DECLARE)
#undef VESK_FUZZ_DECLARE

}  // namespace vesk::fuzz
