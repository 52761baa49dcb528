// The libFuzzer entry point of one target; VESK_FUZZ_TARGET names it at compile time.
#include "fuzz_targets.h"

#define VESK_FUZZ_CALL_INNER(name) ::vesk::fuzz::fuzz_##name
#define VESK_FUZZ_CALL(name) VESK_FUZZ_CALL_INNER(name)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return VESK_FUZZ_CALL(VESK_FUZZ_TARGET)(data, size);
}
