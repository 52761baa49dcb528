/*
 * Builds a constant table of named fuzz targets from the VESK_FUZZ_TARGETS list and finds one by
 * exact name with a linear scan.
 */
#include "fuzz_targets.h"

#include <array>

namespace vesk::fuzz {

namespace {
#define VESK_FUZZ_ENTRY(name, shared) NamedTarget{#name, &fuzz_##name, shared},
constexpr std::array kTargets{VESK_FUZZ_TARGETS(VESK_FUZZ_ENTRY)};
#undef VESK_FUZZ_ENTRY
}  // namespace

std::span<const NamedTarget> all_targets() { return kTargets; }

const NamedTarget* find_target(std::string_view name) {
  for (const auto& t : kTargets)
    if (t.name == name) return &t;
  // Null for any name not in the table.
  return nullptr;
}

}  // namespace vesk::fuzz
