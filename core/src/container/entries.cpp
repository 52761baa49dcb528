/*
 * Decodes one footer entry's numeric block and phrases every failure in terms of that entry.
 * decode_entry first rejects an offset past the container, then decodes from that offset with the
 * entry's row_count as the bound. It restates a row-bound error through in_entry_context and
 * finally requires the yielded count to match through check_entry_rows.
 */
#include "container/entries.h"

#include <string>

#include "codecs/registry.h"

namespace vesk {

template <BlockValue T>
Result<std::vector<T>> decode_entry(ByteSpan container, const std::vector<BlockEntry>& entries, size_t i) {
  VESK_ASSERT(i < entries.size(), "block entry index out of range");
  const uint64_t offset = entries[i].offset;
  // The range check comes first so that subspan is only taken inside the container.
  if (offset >= container.size())
    return fail(CoreError::invalid_file("block " + std::to_string(i) + " offset " + std::to_string(offset) +
                                        " exceeds file length " + std::to_string(container.size())));
  // The span runs to the container's end. The block's extent is left to the decoder, and row_count
  // is passed as its bound.
  auto values = decode_block<T>(container.subspan(offset), entries[i].row_count);
  if (!values) return fail(in_entry_context(std::move(values).error(), entries, i));
  VESK_RETURN_IF_ERROR(check_entry_rows(entries, i, values->size()));
  return values;
}

namespace {
std::string entry_name(const std::vector<BlockEntry>& entries, size_t i) {
  return "block " + std::to_string(i) + " of column_id " + std::to_string(entries[i].column_id);
}
}  // namespace

Status check_entry_rows(const std::vector<BlockEntry>& entries, size_t i, uint64_t rows) {
  if (rows == entries[i].row_count) return {};
  return fail(CoreError::invalid_file(entry_name(entries, i) + " yields " + std::to_string(rows) +
                                      " rows but its entry records " + std::to_string(entries[i].row_count)));
}

CoreError in_entry_context(CoreError error, const std::vector<BlockEntry>& entries, size_t i) {
  // Only row-bound failures gain the entry's name and recorded row count; any other error passes
  // through as the decoder produced it.
  if (!is_row_bound_error(error)) return error;
  return CoreError::invalid_file(entry_name(entries, i) + " holds more than the " +
                                 std::to_string(entries[i].row_count) + " rows its entry records");
}

// The argument is a type in declarations; parentheses would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VESK_INSTANTIATE_DECODE(T) \
  template Result<std::vector<T>> decode_entry<T>(ByteSpan, const std::vector<BlockEntry>&, size_t);
// The template is defined here, so it is instantiated explicitly for each type the macro lists.
VESK_FOR_EACH_BLOCK_VALUE(VESK_INSTANTIATE_DECODE)
#undef VESK_INSTANTIATE_DECODE
// NOLINTEND(bugprone-macro-parentheses)

}  // namespace vesk
