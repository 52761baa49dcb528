// Round-trip targets: fuzzer-chosen integers, floats and strings are compressed under every
// profile (through the writer and through each codec directly) and must come back unchanged.
#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/dtype_arrow.h"
#include "arrow/string_arrays.h"
#include "codecs/numeric/alp.h"
#include "codecs/registry.h"
#include "codecs/string/fsst.h"
#include "codecs/string/string_compressor.h"
#include "container/reader.h"
#include "container/writer.h"
#include "decoders.h"
#include "fuzz_targets.h"
#include "fuzz_util.h"

namespace vesk::fuzz {
namespace {

// profile_of indexes this with two option bits, so its four entries cover exactly the values 0 to
// 3. Reordering it changes which profile every stored seed selects.
constexpr std::array kProfiles{Profile::Speed, Profile::Balanced, Profile::Archive, Profile::Brotli};

// Above the segment size, so that the writer cuts the column into several blocks.
constexpr size_t kTiledRows = 70000;

// Option bits of the round-trip inputs' header.
constexpr uint8_t kU64Only = 1;
// Bits 2 and 3 of the same byte choose the profile (see profile_of), so these flags must stay in
// bits 0 and 1.
constexpr uint8_t kTile = 2;  // repeat the values past one segment

// Byte 1 of a header: a strategy forced on every numeric block, or automatic choice.
std::optional<Strategy> strategy_from(uint8_t b) {
  // The byte is cast straight to Strategy, so b = 3 forces strategy 3. Zero and 6 to 255 leave the
  // choice to the writer, which is 251 of the 256 byte values.
  if (b >= 1 && b <= 5) return static_cast<Strategy>(b);
  return std::nullopt;
}

// One profile per input (bits 2-3), so an execution stays cheap enough for the fuzzer to make
// progress; the seeds and the mutator cover all four.
Profile profile_of(uint8_t options) { return kProfiles[(options >> 2) & 3]; }

// The input is copied into a new Arrow-owned buffer so the array's lifetime is independent of the
// fuzzer's data. The copy is skipped for an empty input, whose data pointer need not be valid.
std::shared_ptr<arrow::Buffer> buffer_of(const Bytes& bytes) {
  auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(bytes.size())).ValueOrDie();
  if (!bytes.empty()) std::memcpy(buffer->mutable_data(), bytes.data(), bytes.size());
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

// The input bytes repeated until they hold `rows` values of `width` bytes (or just truncated to
// whole values when not tiling).
Bytes value_bytes(ByteSpan raw, size_t width, bool tile) {
  // Trailing bytes that do not make a whole value are dropped. For example, 10 raw bytes at width
  // 4 give 2 values, and the last 2 bytes are ignored.
  size_t rows = raw.size() / width;
  Bytes out(raw.begin(), raw.begin() + rows * width);
  // Tiling needs at least one whole value. An input shorter than one value stays empty, and the
  // loop below could never grow it anyway.
  if (tile && rows > 0) {
    out.reserve(kTiledRows * width);
    while (out.size() < kTiledRows * width) out.insert(out.end(), out.begin(), out.begin() + rows * width);
    // Each pass appends the original rows*width bytes, so value i equals original value i mod
    // rows. The last pass can overshoot, which resize trims: 3 values are copied 23334 times, then
    // cut to 70000.
    out.resize(kTiledRows * width);
  }
  return out;
}

// The field is declared non-nullable because every array built here has no validity buffer.
std::shared_ptr<arrow::RecordBatch> one_column(const std::string& name, std::shared_ptr<arrow::Array> array) {
  auto schema = arrow::schema({arrow::field(name, array->type(), false)});
  const int64_t rows = array->length();
  return arrow::RecordBatch::Make(schema, rows, {std::move(array)});
}

// Compresses the batch and reads it back; both must succeed.
std::shared_ptr<arrow::RecordBatch> write_and_read(std::string_view target, const WriterConfig& config,
                                                   const arrow::RecordBatch& batch) {
  // Both steps report failure through fuzz_fail with the target name, so a report tells which
  // target broke and whether the writer or the reader did.
  auto bytes = compress_batch(config, batch);
  if (!bytes) fuzz_fail(target, "writer fails: " + bytes.error().debug());
  auto read = read_container(*bytes);
  if (!read) fuzz_fail(target, "reader fails on the writer's container: " + read.error().debug());
  // The read batch goes through check_batch before the caller compares its values.
  check_batch(target, **read);
  return *read;
}

// Fixed-width values compare by their bytes, so NaN payloads and -0.0 count.
void expect_same_bytes(std::string_view target, const arrow::Array& expected, const arrow::Array& actual) {
  // The type is checked first because the row width used below comes from the expected type and is
  // applied to both buffers.
  if (!expected.type()->Equals(*actual.type()))
    fuzz_fail(target, "type changes: " + expected.type()->ToString() + " -> " + actual.type()->ToString());
  if (expected.length() != actual.length()) fuzz_fail(target, "row count changes");
  // Boolean values are bit-packed and have no whole-byte width, so they are compared with Arrow's
  // Equals instead of memcmp.
  if (expected.type_id() == arrow::Type::BOOL) {
    if (!expected.Equals(actual)) fuzz_fail(target, "Boolean values change");
    return;
  }
  // Buffer 1 is the values buffer. The loop reports the first row whose bytes differ.
  const int width = expected.type()->byte_width();
  const auto* a = expected.data()->GetValues<uint8_t>(1);
  const auto* b = actual.data()->GetValues<uint8_t>(1);
  for (int64_t i = 0; i < expected.length(); ++i)
    if (std::memcmp(a + i * width, b + i * width, width) != 0)
      fuzz_fail(target, "value changes at row " + std::to_string(i));
}

// One column through the writer and the reader under the input's profile and options.
void column_round_trips(std::string_view target, const std::string& name, const std::shared_ptr<arrow::Array>& expected,
                        std::optional<Strategy> strategy, uint8_t options) {
  // The strategy is forced or automatic from header byte 1. The profile comes from option bits
  // 2-3, and u64_only from bit 0.
  WriterConfig config;
  config.strategy = strategy;
  config.profile = profile_of(options);
  config.u64_only = options & kU64Only;
  auto read = write_and_read(target, config, *one_column(name, expected));
  expect_same_bytes(target, *expected, *read->column(0));
}

// The raw bytes are read as host-order values of T. Each strategy number 1 to 5 is tried in turn,
// the same range strategy_from accepts.
template <BlockValue T>
void codec_round_trips(std::string_view target, ByteSpan raw, Profile profile) {
  // A partial trailing value is ignored. An empty input still gives an empty vector, which every
  // codec is asked to encode.
  std::vector<T> values(raw.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), raw.data(), values.size() * sizeof(T));
  for (uint16_t strategy = 1; strategy <= 5; ++strategy) {
    auto block = encode_block<T>(values, strategy, profile);
    if (!block) continue;  // a codec may refuse values (e.g. too wide for its form)
    auto decoded = decode_numeric<T>(*block);
    if (!decoded)
      fuzz_fail(target, "codec " + std::to_string(strategy) + " cannot read its own block: " + decoded.error().debug());
    // The vectors are compared whole, so a change in count or order fails as well as a change in
    // value.
    if (*decoded != values) fuzz_fail(target, "codec " + std::to_string(strategy) + " changes values");
  }
}

// The first header byte modulo 16 picks one of these. Boolean is built bit-packed, and
// Decimal128's width of 16 falls to the u128 case below.
constexpr std::array kIntegerTypes{
    DType::UInt8,     DType::UInt16,          DType::UInt32,          DType::UInt64,          DType::Int8,
    DType::Int16,     DType::Int32,           DType::Int64,           DType::Boolean,         DType::Date32,
    DType::Date64,    DType::TimestampSecond, DType::TimestampMillis, DType::TimestampMicros, DType::TimestampNanos,
    DType::Decimal128};

}  // namespace

int fuzz_roundtrip_int(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "roundtrip_int";
  InputReader in(data, size);
  // Input layout: byte 0 type, byte 1 strategy, byte 2 options, and the rest are the values.
  const DType dtype = kIntegerTypes[in.byte() % kIntegerTypes.size()];
  const std::optional<Strategy> strategy = strategy_from(in.byte());
  const uint8_t options = in.byte();
  const ByteSpan raw = in.rest();

  std::shared_ptr<arrow::Array> expected;
  // Each raw byte holds 8 Boolean rows, so 3 bytes give 24 rows. Tiled, the bytes are repeated to
  // 70000, giving 560000 rows.
  if (dtype == DType::Boolean) {
    Bytes bits = value_bytes(raw, 1, options & kTile);
    const int64_t rows = static_cast<int64_t>(bits.size() * 8);
    expected = arrow::MakeArray(arrow::ArrayData::Make(arrow::boolean(), rows, {nullptr, buffer_of(bits)}));
  } else {
    auto type = dtype_to_arrow(dtype);
    // The width comes from the Arrow type: 4 for Date32, 8 for the timestamps, 16 for Decimal128.
    const size_t width = static_cast<size_t>(type->byte_width());
    Bytes bytes = value_bytes(raw, width, options & kTile);
    const int64_t rows = static_cast<int64_t>(bytes.size() / width);
    expected = arrow::MakeArray(arrow::ArrayData::Make(type, rows, {nullptr, buffer_of(bytes)}));
    // The direct codec checks run only on untiled inputs, which keeps long tiled executions cheap.
    // Tiled inputs instead test how the writer cuts columns into blocks.
    if (!(options & kTile)) {
      const Profile profile = profile_of(options);
      // Values are handed to the codecs as unsigned integers of the same width, so signed, date
      // and timestamp types all test the same raw bits. Any other width goes to u128.
      switch (width) {
        case 1:
          codec_round_trips<uint8_t>(kName, bytes, profile);
          break;
        case 2:
          codec_round_trips<uint16_t>(kName, bytes, profile);
          break;
        case 4:
          codec_round_trips<uint32_t>(kName, bytes, profile);
          break;
        case 8:
          codec_round_trips<uint64_t>(kName, bytes, profile);
          break;
        default:
          codec_round_trips<u128>(kName, bytes, profile);
          break;
      }
    }
  }
  if (expected->length() == 0) return 0;  // a zero-row numeric column has no block to read back
  column_round_trips(kName, "v", expected, strategy, options);
  return 0;
}

int fuzz_roundtrip_double(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "roundtrip_double";
  InputReader in(data, size);
  // Bit 0 of the kind byte selects float32, and bit 1 selects decimal mode.
  const uint8_t kind = in.byte();
  const std::optional<Strategy> strategy = strategy_from(in.byte());
  const uint8_t options = in.byte();
  const bool single = kind & 1;
  // Decimal mode: pairs of bytes as hundredths, the values ALP is made for.
  const bool decimal = kind & 2;
  const ByteSpan raw = in.rest();

  std::vector<double> doubles;
  Bytes bytes;
  if (decimal) {
    // Each byte pair is a little-endian int16 divided by 100. For example, 0x39 0x30 gives 12345,
    // which becomes 123.45, and 0xFF 0xFF gives -1, which becomes -0.01. An odd trailing byte is
    // dropped.
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
      doubles.push_back(static_cast<int16_t>(raw[i] | (raw[i + 1] << 8)) / 100.0);
    for (double d : doubles) {
      uint8_t b[8];
      // In single mode the double is narrowed to the nearest float, and those float bits are the
      // expected values.
      if (single) {
        float f = static_cast<float>(d);
        std::memcpy(b, &f, 4);
        bytes.insert(bytes.end(), b, b + 4);
      } else {
        std::memcpy(b, &d, 8);
        bytes.insert(bytes.end(), b, b + 8);
      }
    }
    // The bytes already hold whole values here, so value_bytes only tiles them.
    bytes = value_bytes(bytes, single ? 4 : 8, options & kTile);
  } else {
    bytes = value_bytes(raw, single ? 4 : 8, options & kTile);
  }
  const size_t width = single ? 4 : 8;
  const int64_t rows = static_cast<int64_t>(bytes.size() / width);
  // A zero-row column is skipped for the same reason as in the integer target.
  if (rows == 0) return 0;

  if (!(options & kTile)) {
    // The ALP codec directly: its block, when it takes the values, gives back every bit pattern.
    std::vector<double> as_double(rows);
    // float32 rows pass through alp::widen_float32_bits before the codec sees them, while float64
    // rows are copied bit for bit.
    for (int64_t i = 0; i < rows; ++i) {
      if (single) {
        uint32_t bits;
        std::memcpy(&bits, bytes.data() + i * 4, 4);
        as_double[i] = alp::widen_float32_bits(bits);
      } else {
        std::memcpy(&as_double[i], bytes.data() + i * 8, 8);
      }
    }
    // An error result counts as a failure. An empty result means ALP declined the values, and that
    // is accepted.
    auto block = alp::compress(as_double, single);
    if (!block) fuzz_fail(kName, "ALP encoder fails: " + block.error().debug());
    if (*block) {
      // The block is decoded as 64-bit words and compared with the original `width` bytes read
      // into a zeroed word. On a little-endian host, a float32 row must therefore come back as its
      // 4 bytes with the upper bytes zero.
      auto decoded = decode_numeric<uint64_t>(**block);
      if (!decoded) fuzz_fail(kName, "ALP block does not decode: " + decoded.error().debug());
      if (decoded->size() != static_cast<size_t>(rows)) fuzz_fail(kName, "ALP block has another row count");
      for (int64_t i = 0; i < rows; ++i) {
        uint64_t want = 0;
        std::memcpy(&want, bytes.data() + i * width, width);
        if ((*decoded)[i] != want) fuzz_fail(kName, "ALP changes the bits of row " + std::to_string(i));
      }
    }
  }

  auto type = single ? arrow::float32() : arrow::float64();
  auto expected = arrow::MakeArray(arrow::ArrayData::Make(type, rows, {nullptr, buffer_of(bytes)}));
  column_round_trips(kName, "f", expected, strategy, options);
  return 0;
}

namespace {

using string_compressor::StringValues;

// The check fails on a decode error, on a different string count, or at the first differing
// string, naming `what` so a report tells which layout broke.
void expect_strings(std::string_view target, std::string_view what, std::span<const std::string_view> expected,
                    const Result<StringValues>& actual) {
  if (!actual) fuzz_fail(target, std::string(what) + " does not decode: " + actual.error().debug());
  if (actual->size() != expected.size()) fuzz_fail(target, std::string(what) + " changes the string count");
  for (size_t i = 0; i < expected.size(); ++i)
    if (actual->at(i) != expected[i]) fuzz_fail(target, std::string(what) + " changes string " + std::to_string(i));
}

// The four-iterator std::equal also fails when the lengths differ.
void expect_array_strings(std::string_view target, std::span<const std::string_view> expected,
                          const arrow::Array& array) {
  auto strings = string_compressor::strings_of(array);
  if (!strings) fuzz_fail(target, "read column is no string column");
  if (!std::equal(expected.begin(), expected.end(), strings->begin(), strings->end()))
    fuzz_fail(target, "strings change through the writer");
}

// The views are appended to StringValues and converted to an Arrow array of the requested string
// or binary type.
std::shared_ptr<arrow::Array> string_array(DType dtype, std::span<const std::string_view> strings) {
  StringValues values;
  for (auto s : strings) values.append(s);
  return string_compressor::to_arrow(std::move(values), dtype).value();
}

// The first header byte modulo 4 picks one of these.
constexpr std::array kStringTypes{DType::Utf8, DType::LargeUtf8, DType::Binary, DType::LargeBinary};

}  // namespace

int fuzz_roundtrip_string(const uint8_t* data, size_t size) {
  constexpr std::string_view kName = "roundtrip_string";
  InputReader in(data, size);
  // Input layout: byte 0 type, byte 1 options, byte 2 separator byte, and the rest is the text.
  const DType dtype = kStringTypes[in.byte() % kStringTypes.size()];
  const uint8_t options = in.byte();
  const uint8_t separator = in.byte();
  const ByteSpan raw = in.rest();
  // Strings are the pieces between separator bytes; a long column repeats them.
  std::vector<std::string_view> strings;
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  // The condition `start <= size` makes n separators always give n+1 strings. For example, "a,,b"
  // splits into "a", "", "b", an empty text gives one empty string, and a trailing separator gives
  // a trailing empty string.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find(static_cast<char>(separator), start);
    if (end == std::string_view::npos) end = text.size();
    strings.push_back(text.substr(start, end - start));
    // After the last piece, start passes the end of the text, which ends the loop.
    start = end + 1;
  }
  // The split always yields at least one string, so n is never zero. The views keep cycling
  // through the pieces until there are 20000 entries.
  if (options & kTile) {
    const size_t n = strings.size();
    while (strings.size() < 20000) strings.push_back(strings[strings.size() % n]);
  }

  using namespace string_compressor;
  {
    const Profile profile = profile_of(options);
    if (!(options & kTile)) {
      // Every layout directly, and the codec's own choice.
      expect_strings(kName, "dictionary layout", strings, decode_values(encode_dictionary(strings, profile).value()));
      expect_strings(kName, "plain layout", strings, decode_values(encode_plain(strings, profile).value()));
      expect_strings(kName, "front-coded layout", strings, decode_values(encode_front_coded(strings, profile).value()));
      // The symbol table is trained on the very strings it then encodes.
      auto table = fsst::SymbolTable::train(strings);
      expect_strings(kName, "FSST layout", strings, decode_values(encode_fsst(strings, table, profile).value()));
      // Any bytes serve as a raw-content Zstandard dictionary.
      auto primed = compress_with_dictionary(strings, raw, 5, true);
      if (primed) expect_strings(kName, "dictionary-primed layout", strings, decode_values(*primed));
      auto fsst_primed = encode_fsst_with_dictionary(strings, table, raw);
      if (fsst_primed) expect_strings(kName, "FSST dictionary-primed layout", strings, decode_values(*fsst_primed));
    }
    // The codec's own choice is checked for tiled inputs too, and must both succeed and decode
    // through both entry points.
    auto chosen = compress(strings, profile);
    if (!chosen) fuzz_fail(kName, "string codec fails: " + chosen.error().debug());
    expect_strings(kName, "chosen layout", strings, decode_values(*chosen));
    expect_strings(kName, "chosen layout (Arrow entry)", strings, decode_for_arrow(*chosen, std::nullopt));

    // A cross-column group of the strings cut into three members.
    const size_t third = strings.size() / 3;
    const std::span<const std::string_view> all(strings);
    // The member ids 7, 3 and 40 are unordered and non-contiguous, and each member is decoded back
    // by its id.
    const std::array<std::pair<uint16_t, Strings>, 3> members{std::pair<uint16_t, Strings>{7, all.first(third)},
                                                              {3, all.subspan(third, third)},
                                                              {40, all.subspan(2 * third)}};
    auto group = compress_columns(members, profile);
    if (!group) fuzz_fail(kName, "cross-column group fails: " + group.error().debug());
    for (const auto& [id, member] : members)
      expect_strings(kName, "cross-column group member", member, decode_for_arrow(*group, id));

    // Through the writer: one column, and three similar columns the writer may group.
    WriterConfig config;
    config.profile = profile;
    auto array = string_array(dtype, strings);
    // This is the single-column case, tiled or not.
    auto read = write_and_read(kName, config, *one_column("s", array));
    expect_array_strings(kName, strings, *read->column(0));
    // Rotating a single string changes nothing, so at least two are needed for column b to differ
    // from a and c.
    if (strings.size() > 1 && !(options & kTile)) {
      // Rotating by one makes b differ row by row from a and c, while a and c are identical.
      std::vector<std::string_view> rotated(strings.begin() + 1, strings.end());
      rotated.push_back(strings.front());
      auto other = string_array(dtype, rotated);
      auto schema = arrow::schema({arrow::field("a", array->type(), false), arrow::field("b", other->type(), false),
                                   arrow::field("c", array->type(), false)});
      // The rotation has the same length as the strings, so all three columns share the row count.
      auto batch = arrow::RecordBatch::Make(schema, array->length(), {array, other, array});
      auto three = write_and_read(kName, config, *batch);
      // Grouped columns come after the others; find them by name.
      for (const auto& [name, want] : {std::pair{"a", &strings}, {"b", &rotated}, {"c", &strings}}) {
        auto column = three->GetColumnByName(name);
        if (!column) fuzz_fail(kName, std::string("column ") + name + " is lost");
        expect_array_strings(kName, *want, *column);
      }
    }
  }
  return 0;
}

}  // namespace vesk::fuzz
