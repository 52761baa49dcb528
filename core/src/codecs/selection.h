// How the writer chooses blocks and layouts: by the fixed rules of the classifier and the string
// layout selection (the default, whose output callers and stored files may rely on), or by
// measuring the candidates and keeping the smallest (searched). Both only produce blocks and
// layouts the reader already knows.
#pragma once

#include <cstdint>

namespace vesk {

enum class Selection : uint8_t { Specified = 0, Searched = 1 };

}  // namespace vesk
