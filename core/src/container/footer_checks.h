// What every read checks of a parsed footer before it trusts it: a footer that says one thing
// about the data while the blocks hold another reads back wrong without any decoder noticing.
#pragma once

#include "format/atlas.h"

namespace vesk {

// Column ids unique among data leaves and apart from validity leaves; every entry of a leaf of
// the descriptor's type; validity leaves Boolean; a node declared not nullable without validity;
// time zones Arrow can locate; decimal precision within its type's range; the footer checksum
// member only on top-level columns. The first violation is an InvalidFile error naming it.
Status validate_footer(const Footer& footer);

// parse_footer followed by validate_footer: what every reader calls.
Result<Footer> read_footer(ByteSpan container);

}  // namespace vesk
