// String dictionary (sub-strategy 0): the distinct strings in order of first appearance, then
// every row's index as an integer array.
#include <unordered_map>

#include "string_layouts.h"

namespace vesk::string_compressor {

Status write_dictionary(Strings strings, const LayoutOptions& options, BlockSink& sink) {
  std::unordered_map<std::string_view, uint32_t> index_of;
  index_of.reserve(strings.size());
  std::vector<std::string_view> entries;
  std::vector<uint64_t> indexes(strings.size());
  for (size_t i = 0; i < strings.size(); ++i) {
    auto [it, inserted] = index_of.try_emplace(strings[i], static_cast<uint32_t>(entries.size()));
    if (inserted) entries.push_back(strings[i]);
    indexes[i] = it->second;
  }
  sink.header(SubStrategy::Dictionary, strings.size());
  sink.u32(static_cast<uint32_t>(entries.size()));
  for (std::string_view e : entries) {
    sink.u32(static_cast<uint32_t>(e.size()));
    sink.bytes(e);
  }
  VESK_ASSIGN_OR_RETURN(Bytes index_array, write_int_array(indexes, options.profile, options.selection));
  sink.section(index_array);
  return {};
}

Result<Bytes> encode_dictionary(Strings strings, Profile profile) {
  return encode_layout(LayoutId::Dictionary, strings, LayoutOptions{.profile = profile});
}

}  // namespace vesk::string_compressor
