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
#include "container/footer_checks.h"
#include "container/reader.h"
#include "container/writer.h"
#include "decoders.h"
#include "format/atlas.h"
#include "format/footer_checksum.h"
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

namespace {

// The container every footer_forgery input starts from: written by the file API's writer
// (validity, zone, precision and scale, a list, a map, a dictionary; the footer sealed).
const Bytes& forgery_base() {
  static const Bytes base = [] {
    arrow::Int64Builder id;
    arrow::Int32Builder x;
    arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), arrow::default_memory_pool());
    arrow::Decimal128Builder d(arrow::decimal128(9, 2));
    arrow::StringBuilder s;
    for (int i = 0; i < 40; ++i) {
      (void)id.Append(i);
      (void)(i % 7 == 0 ? x.AppendNull() : x.Append(i - 20));
      (void)ts.Append(i * 1000);
      (void)d.Append(arrow::Decimal128(12345 + i));
      (void)s.Append(i % 3 == 0 ? "b" : "a");
    }
    std::shared_ptr<arrow::Array> a, b, c, e, f;
    (void)id.Finish(&a);
    (void)x.Finish(&b);
    (void)ts.Finish(&c);
    (void)d.Finish(&e);
    (void)s.Finish(&f);
    auto dict = arrow::DictionaryArray::FromArrays(
        arrow::dictionary(arrow::int8(), arrow::utf8()),
        std::make_shared<arrow::Int8Array>(40, arrow::Buffer::FromVector(std::vector<int8_t>(40, 1))), f->Slice(0, 3));
    auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("x", arrow::int32()),
                                 arrow::field("ts", c->type()), arrow::field("d", e->type()),
                                 arrow::field("s", arrow::utf8()), arrow::field("k", (*dict)->type())});
    auto batch = arrow::RecordBatch::Make(schema, 40, {a, b, c, e, f, *dict});
    WriterConfig config;
    config.record_nullability = true;
    config.keep_map_order = true;
    config.footer_checksum = true;
    auto bytes = compress_batch(config, *batch);
    if (!bytes) fuzz_fail("footer_forgery", "the base container does not write: " + bytes.error().debug());
    return *bytes;
  }();
  return base;
}

// The base with its column tree text replaced and the checksum recomputed, as a forger would.
Bytes resealed(const Bytes& base, std::string json) {
  const size_t n = base.size();
  const uint32_t s = load_le<uint32_t>(base.data() + n - 16), count = load_le<uint32_t>(base.data() + n - 12);
  const size_t entries_at = n - 16 - s - 61 * static_cast<size_t>(count);
  const std::string prefix = "\"footer_crc32\":\"";
  for (size_t at = json.find(prefix); at != std::string::npos; at = json.find(prefix, at + 1))
    if (at + prefix.size() + 8 <= json.size()) json.replace(at + prefix.size(), 8, "00000000");
  const ByteSpan entries(base.data() + entries_at, 61 * static_cast<size_t>(count));
  seal_footer_checksum(entries, json);
  Bytes out(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(entries_at + entries.size()));
  out.insert(out.end(), json.begin(), json.end());
  ByteWriter w(16);
  w.u32(static_cast<uint32_t>(json.size()));
  w.u32(count);
  w.u32(static_cast<uint32_t>(61 * static_cast<size_t>(count) + json.size() + 16));
  w.u32(kVeskMagic);
  const Bytes trailer = std::move(w).finish();
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

std::string base_json(const Bytes& base) {
  const size_t n = base.size();
  const uint32_t s = load_le<uint32_t>(base.data() + n - 16);
  return std::string(base.end() - 16 - static_cast<std::ptrdiff_t>(s), base.end() - 16);
}

}  // namespace

// Footer damage and forgery against a sealed container. The first byte picks the form:
//  0: (u16 position in the footer, u8 value) triples written over the footer, the checksum
//     left as it was: a read must refuse or give back exactly the written data;
//  1: NUL-separated (text, replacement) pairs applied to the column tree, then the checksum
//     recomputed: a read must refuse or give valid Arrow data;
//  anything else: the rest is the whole column tree, checksum recomputed, as for 1.
int fuzz_footer_forgery(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "footer_forgery";
  if (size == 0) return 0;
  const Bytes& base = forgery_base();
  static const std::shared_ptr<arrow::RecordBatch> expected = [&] {
    auto batch = read_container(base);
    if (!batch) fuzz_fail(kName, "the base container does not read: " + batch.error().debug());
    return *batch;
  }();
  Bytes input;
  const bool damage = data[0] == 0;
  if (damage) {
    input = base;
    const size_t footer = load_le<uint32_t>(base.data() + base.size() - 8), start = base.size() - footer;
    for (size_t i = 1; i + 3 <= size; i += 3) {
      const size_t at = start + (load_le<uint16_t>(data + i) % footer);
      input[at] = data[i + 2];
    }
  } else if (data[0] == 1) {
    std::string json = base_json(base);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!rest.empty()) {
      const size_t a = rest.find('\0');
      if (a == std::string_view::npos) break;
      const std::string_view from = rest.substr(0, a);
      rest.remove_prefix(a + 1);
      const size_t b = rest.find('\0');
      const std::string_view to = rest.substr(0, b);
      rest.remove_prefix(b == std::string_view::npos ? rest.size() : b + 1);
      if (from.empty()) continue;
      if (const size_t at = json.find(from); at != std::string::npos) json.replace(at, from.size(), to);
    }
    input = resealed(base, std::move(json));
  } else {
    input = resealed(base, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  auto batch = read_container(input);
  if (auto footer = read_footer(input)) (void)footer_schema(*footer);
  if (!batch) return 0;
  if (damage) {
    if (!(*batch)->Equals(*expected, /*check_metadata=*/true))
      fuzz_fail(kName, "a damaged footer read back as different data");
  } else if (auto st = (*batch)->ValidateFull(); !st.ok()) {
    fuzz_fail(kName, "a forged footer gave invalid Arrow data: " + st.ToString());
  }
  return 0;
}

}  // namespace vesk::fuzz
