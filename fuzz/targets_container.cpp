// Targets for the container's byte formats: footer, numeric blocks, string blocks, FSST tables,
// whole containers in memory and memory-mapped.
#include <arrow/api.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arrow/string_arrays.h"
#include "codecs/registry.h"
#include "codecs/string/fsst.h"
#include "codecs/string/string_compressor.h"
#include "container/reader.h"
#include "decoders.h"
#include "format/atlas.h"
#include "fuzz_targets.h"
#include "fuzz_util.h"

namespace vesk::fuzz {
namespace {

// Batches compare value by value with NaN equal to NaN (reads are checked bit for bit by the
// round-trip targets).
bool same_batch(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
  return a.Equals(b, /*check_metadata=*/false, arrow::EqualOptions::Defaults().nans_equal(true));
}

template <BlockValue T>
void check_narrowed(std::string_view target, const Result<std::vector<u128>>& wide, ByteSpan block) {
  auto narrow = decode_numeric<T>(block);
  if (wide.has_value() != narrow.has_value())
    fuzz_fail(target, "u128 and " + std::to_string(sizeof(T) * 8) + "-bit decoding disagree on success: " +
                          (wide ? narrow.error().debug() : wide.error().debug()));
  if (!wide) return;
  if (wide->size() != narrow->size()) fuzz_fail(target, "narrowed decoding returns another row count");
  for (size_t i = 0; i < wide->size(); ++i)
    if (static_cast<T>((*wide)[i]) != (*narrow)[i])
      fuzz_fail(target, "narrowed decoding differs at row " + std::to_string(i));
}

bool same_strings(const string_compressor::StringValues& a, const string_compressor::StringValues& b) {
  return a.offsets == b.offsets && a.data == b.data;
}

}  // namespace

int fuzz_parse_footer(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "parse_footer";
  auto footer = parse_footer(ByteSpan(data, size));
  if (!footer) return 0;
  // Whatever parses writes back to a footer that parses to the same entries and column tree.
  auto written = write_footer(footer->entries, footer->columns);
  if (!written) fuzz_fail(kName, "a parsed footer does not write back: " + written.error().debug());
  auto reparsed = parse_footer(*written);
  if (!reparsed) fuzz_fail(kName, "a written footer does not parse: " + reparsed.error().debug());
  // The reserved word is read but always written as 0.
  for (auto& e : footer->entries) e.reserved = 0;
  if (reparsed->entries != footer->entries) fuzz_fail(kName, "entries change through write and parse");
  if (reparsed->columns != footer->columns) fuzz_fail(kName, "column tree changes through write and parse");
  return 0;
}

int fuzz_decode_block(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "decode_block";
  const ByteSpan block(data, size);
  // The value width only narrows the result: every width must agree with the 128-bit decoding.
  const auto wide = decode_numeric<u128>(block);
  check_narrowed<uint64_t>(kName, wide, block);
  check_narrowed<uint32_t>(kName, wide, block);
  check_narrowed<uint16_t>(kName, wide, block);
  check_narrowed<uint8_t>(kName, wide, block);
  return 0;
}

int fuzz_string_block(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "string_block";
  const ByteSpan block(data, size);
  auto values = decode_values(block);
  auto for_arrow = decode_for_arrow(block, std::nullopt);
  // Both entry points read the same layouts; they differ in messages and in cross-column groups,
  // which only the Arrow-facing one decodes (the other reads one with no strings as empty).
  const bool cross_group = size > 1 && data[1] == layout_byte(StringLayout::CrossColumn);
  if (!cross_group && values && for_arrow && !same_strings(*values, *for_arrow))
    fuzz_fail(kName, "the two string entry points decode different strings");
  if (!cross_group && values && !for_arrow)
    fuzz_fail(kName, "decompress_values succeeds where decompress_for_arrow fails: " + for_arrow.error().debug());
  if (auto header = string_compressor::parse_cross_group_header(block)) {
    for (uint16_t id : header->column_ids) {
      auto member = decode_for_arrow(block, id);
      if (!member) continue;
      auto array = decode_array(block, DType::Utf8, id);
      if (!array) fuzz_fail(kName, "member decodes as strings but not as an array: " + array.error().debug());
      check_array(kName, **array);
      if (static_cast<size_t>((*array)->length()) != member->size()) fuzz_fail(kName, "member array length differs");
    }
  }
  for (DType dtype : {DType::Utf8, DType::LargeUtf8}) {
    auto array = decode_array(block, dtype, std::nullopt);
    if (array.has_value() != for_arrow.has_value()) fuzz_fail(kName, "array and string decoding disagree on success");
    if (array) check_array(kName, **array);
  }
  if (values) {
    auto binary = string_compressor::to_arrow(std::move(*values), DType::LargeBinary);
    if (binary) check_array(kName, **binary);
  }
  return 0;
}

int fuzz_fsst_table(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "fsst_table";
  // Input: a stored table, then codes. The table's own count says where it ends.
  const ByteSpan input(data, size);
  auto table = fsst::SymbolTable::deserialize(input, fsst::TableBytes::AllowTrailing);
  if (!table) return 0;
  const size_t table_bytes = 1 + 9 * table->symbol_count();
  if (table_bytes > size) fuzz_fail(kName, "table parsed from fewer bytes than it stores");
  const ByteSpan codes = input.subspan(table_bytes);
  auto exact = fsst::SymbolTable::deserialize(input.first(table_bytes), fsst::TableBytes::Exact);
  if (!exact || exact->symbols() != table->symbols()) fuzz_fail(kName, "exact and trailing parses differ");
  if (table->serialize() != Bytes(input.begin(), input.begin() + table_bytes)) {
    // High bytes beyond a symbol's length are ignored on read and written as zero; any other
    // difference is a fault.
    auto again = fsst::SymbolTable::deserialize(table->serialize());
    if (!again || again->symbols() != table->symbols()) fuzz_fail(kName, "table does not serialize back");
  }

  auto whole = table->decompress(codes);
  // A caller-sized buffer smaller than the fast path asks for is still safe.
  Bytes small(codes.size() + 3);
  auto bounded = table->decompress(codes, small.data(), small.size());
  if (whole && bounded &&
      (*bounded != whole->size() || !std::equal(small.begin(), small.begin() + *bounded, whole->begin())))
    fuzz_fail(kName, "bounded decompression differs");
  if (!whole && bounded) fuzz_fail(kName, "bounded decompression succeeds where the whole one fails");

  // The codes cut into strings at every 7th byte decode to the same bytes.
  std::vector<uint64_t> offsets{0};
  for (size_t at = 7; at < codes.size(); at += 7) offsets.push_back(at);
  offsets.push_back(codes.size());
  auto many = table->decompress_many(codes, offsets);
  if (many) {
    Bytes joined;
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      auto one = table->decompress(codes.subspan(offsets[i], offsets[i + 1] - offsets[i]));
      if (!one) fuzz_fail(kName, "a string fails alone but not in bulk");
      if (!std::equal(one->begin(), one->end(), many->bytes.begin() + many->offsets[i],
                      many->bytes.begin() + many->offsets[i + 1]))
        fuzz_fail(kName, "bulk decompression differs from one string at a time");
    }
  }

  // Round trip: the code bytes, read as a string, compress and decompress unchanged.
  const std::string_view text(reinterpret_cast<const char*>(codes.data()), codes.size());
  Bytes encoded;
  table->compress(text, encoded);
  if (encoded.size() > fsst::max_compressed_size(text.size())) fuzz_fail(kName, "compressed beyond the bound");
  auto decoded = table->decompress(encoded);
  if (!decoded) fuzz_fail(kName, "own codes do not decode: " + decoded.error().debug());
  if (!std::equal(decoded->begin(), decoded->end(), codes.begin(), codes.end())) fuzz_fail(kName, "round trip differs");
  return 0;
}

int fuzz_decompress_container(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "decompress_container";
  const ByteSpan bytes(data, size);
  auto batch = read_container(bytes);
  if (batch) check_batch(kName, **batch);
  auto footer = parse_footer(bytes);
  if (!footer) {
    if (batch) fuzz_fail(kName, "a container without a valid footer decodes");
    return 0;
  }
  // Projection to every top-level name decodes the same columns as the whole read.
  std::vector<std::string> names;
  for (const auto& d : footer->columns) {
    names.push_back(d.name);
    (void)field_for(d);
  }
  auto projected = read_container(bytes, {.columns = names});
  if (projected) check_batch(kName, **projected);
  if (!footer->columns.empty() && !footer->entries.empty()) {
    if (batch.has_value() != projected.has_value())
      fuzz_fail(kName, "projection to every column and the whole read disagree on success");
    if (batch && !same_batch(**batch, **projected)) fuzz_fail(kName, "projection to every column differs");
  }
  // A projection to the first column alone, and a predicate that excludes nothing on the way.
  if (!footer->columns.empty()) {
    auto first = read_container(bytes, {.columns = std::vector<std::string>{footer->columns.front().name}});
    if (first) check_batch(kName, **first);
  }
  Predicate everything = Or(GreaterThan{"x", -1}, LessThan{"x", 1});
  auto filtered = read_container(bytes, {.predicate = &everything});
  if (filtered) check_batch(kName, **filtered);
  return 0;
}

int fuzz_mapped_file(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "mapped_file";
  const TempFile file(ByteSpan(data, size));
  auto from_file = read_container_file(file.path());
  auto in_memory = read_container(ByteSpan(data, size));
  // The mapping and the buffer are the same bytes: same batch or same error.
  if (from_file.has_value() != in_memory.has_value())
    fuzz_fail(kName, "mapped and in-memory reads disagree on success: " +
                         (from_file ? in_memory.error().debug() : from_file.error().debug()));
  if (from_file) {
    check_batch(kName, **from_file);
    if (!same_batch(**from_file, **in_memory)) fuzz_fail(kName, "mapped and in-memory reads differ");
  } else if (from_file.error() != in_memory.error()) {
    fuzz_fail(kName, "mapped and in-memory reads fail differently: " + from_file.error().debug() + " vs " +
                         in_memory.error().debug());
  }
  auto schema = read_vesk_schema(file.path());
  auto footer = parse_footer(ByteSpan(data, size));
  if (schema.has_value() != footer.has_value()) fuzz_fail(kName, "schema read and footer parse disagree");
  if (footer && !footer->columns.empty()) {
    auto projected =
        read_container_file(file.path(), {.columns = std::vector<std::string>{footer->columns.back().name}});
    if (projected) check_batch(kName, **projected);
  }
  return 0;
}

}  // namespace vesk::fuzz
