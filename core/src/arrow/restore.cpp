/*
 * Turns arrays rebuilt from their stored form back into the types, nullability, metadata and
 * encodings recorded in a descriptor's extras. restore_as does the work: it reads the node's
 * validity leaf into a bitmap, rebuilds any dictionary values, asks target_type for the recorded
 * type, converts the stored layout into that type, attaches the validity, run-end encodes when
 * asked, and builds the field, wrapping registered extension types. restored_field and
 * number_item_field derive the same fields without data, for schema-only reads. union_nullability,
 * relax_to and their helpers merge nullable flags recursively, so a batch can be shown under a
 * schema that is at least as nullable.
 */
#include "arrow/restore.h"

#include <arrow/compute/api.h>
#include <arrow/extension_type.h>
#include <arrow/util/bitmap_ops.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "arrow/arrow_util.h"
#include "arrow/restore_types.h"
#include "codecs/block_values.h"
#include "format/byte_io.h"

namespace vesk {

// Packs n bytes into a bitmap, one bit per byte, set when the byte is non-zero, least significant
// bit first. Eight bytes go through one 64-bit word at a time; the remainder is packed bit by bit
// into a final byte whose unused high bits are zero.
void pack_nonzero_bytes(const uint8_t* src, int64_t n, uint8_t* dst) {
  constexpr uint64_t kLow = 0x0101010101010101ull;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, src + i, 8);
    // Fold each byte's bits into its lowest bit, then gather the eight lowest bits.
    x |= (x >> 4) & 0x0F0F0F0F0F0F0F0Full;
    x |= (x >> 2) & 0x3333333333333333ull;
    x |= (x >> 1) & 0x5555555555555555ull;
    // After the folds each byte holds 0 or 1 in its lowest bit. The multiplication moves byte k's
    // bit to bit 56 + k without carries, so the top byte is the packed result. Example: bytes [0,
    // 5, 0, 0, 0, 0, 0, 1] pack to 0x82.
    dst[i / 8] = static_cast<uint8_t>(((x & kLow) * 0x0102040810204080ull) >> 56);
  }
  if (i < n) {
    uint8_t last = 0;
    for (int64_t k = 0; i + k < n; ++k) last |= static_cast<uint8_t>((src[i + k] != 0) << k);
    dst[i / 8] = last;
  }
}

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using TypePtr = std::shared_ptr<arrow::DataType>;

using restore_detail::outer_type;
using restore_detail::run_end_type;
using restore_detail::target_type;

// One validity bitmap (bit set for a valid row) at bit offset 0, or none for no nulls.
struct Validity {
  // Shared with every array it is attached to; null when the column has no nulls.
  std::shared_ptr<arrow::Buffer> bits;
  int64_t null_count = 0;
  // A row is valid when there is no bitmap or its bit is set; fixed_from_binary uses this to
  // excuse null values of the wrong length.
  bool valid(int64_t i) const { return !bits || arrow::bit_util::GetBit(bits->data(), i); }
};

// Reads the node's optional validity leaf. The leaf must be Numeric and hold exactly one value per
// row of the stored array; a leaf stored wider than one bit is packed first. A bitmap with no
// nulls is dropped, so the restored array carries no validity buffer.
Result<Validity> read_validity(const ColumnDescriptor& d, const LeafMap& leaves, int64_t length) {
  Validity out;
  if (!d.extras.validity) return out;
  const uint16_t id = *d.extras.validity;
  auto it = leaves.find(id);
  if (it == leaves.end())
    return fail(CoreError::invalid_file("missing leaf data for validity column_id " + std::to_string(id)));
  const LeafData& leaf = it->second;
  if (leaf.kind != LeafData::Kind::Numeric)
    return fail(CoreError::invalid_file("validity column_id " + std::to_string(id) + " is not a Boolean leaf"));
  if (leaf.length != length)
    return fail(CoreError::invalid_file("validity column_id " + std::to_string(id) + " holds " +
                                        std::to_string(leaf.length) + " values for " + std::to_string(length) +
                                        " rows of column '" + d.name + "'"));
  LeafData packed;
  if (leaf.bits != 1) {
    VESK_ASSIGN_OR_RETURN(packed, packed_validity(leaf));
  }
  const LeafData& bitmap = leaf.bits == 1 ? leaf : packed;
  // Example: 5 rows with bits 1, 0, 1, 1, 1 give a null count of 1.
  out.null_count = length - arrow::internal::CountSetBits(bitmap.values->data(), 0, length);
  if (out.null_count > 0) out.bits = bitmap.values;
  return out;
}

// The array with the validity attached (aligned to the array's own offset).
Result<ArrayPtr> with_validity(const ArrayPtr& array, const Validity& v) {
  // Null-type arrays take no validity buffer, so the bitmap is not attached to them.
  if (!v.bits || array->type_id() == arrow::Type::NA) return array;
  auto data = array->data()->Copy();
  // The bitmap starts at bit 0. An array with an offset needs a copy shifted by that offset, so
  // that bit offset + i describes row i.
  if (data->offset == 0) {
    data->buffers[0] = v.bits;
  } else {
    VESK_ASSIGN_OR_RETURN(
        std::unique_ptr<arrow::Buffer> bits,
        from_arrow(arrow::AllocateBuffer(arrow::bit_util::BytesForBits(data->offset + data->length))));
    arrow::internal::CopyBitmap(v.bits->data(), 0, data->length, bits->mutable_data(), data->offset);
    data->buffers[0] = std::move(bits);
  }
  // The null count comes from read_validity and is not recomputed.
  data->null_count = v.null_count;
  return arrow::MakeArray(data);
}

// Unlike a bare AllocateBuffer, this zeroes the buffer. resize_values relies on that for zero
// extension, and fixed_from_binary for the null rows it skips.
Result<std::shared_ptr<arrow::Buffer>> allocate(int64_t bytes) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> buf, from_arrow(arrow::AllocateBuffer(bytes)));
  std::memset(buf->mutable_data(), 0, static_cast<size_t>(bytes));
  return std::shared_ptr<arrow::Buffer>(std::move(buf));
}

// Shallow copy of the array data under another type with the same physical layout; buffers and
// children are shared.
ArrayPtr with_type(const ArrayPtr& array, const TypePtr& type) {
  auto data = array->data()->Copy();
  data->type = type;
  return arrow::MakeArray(data);
}

// Start of the values buffer, moved past the array's offset counted in `width`-byte values.
const uint8_t* fixed_values(const arrow::Array& array, int64_t width) {
  return array.data()->buffers[1]->data() + array.offset() * width;
}

// Fixed-width values of `width` bytes taken from the low bytes of wider stored values
// (little-endian), or sign-extended into wider ones.
Result<ArrayPtr> resize_values(const arrow::Array& array, int64_t from, const TypePtr& type, int64_t to) {
  // Example: Decimal128 to Decimal32 keeps the low 4 of each 16 bytes. Decimal128 to Decimal256
  // copies 16 bytes and fills the upper 16 with 0xFF when the top stored byte's high bit is set;
  // otherwise they stay zero.
  const int64_t n = array.length();
  if (n == 0) return from_arrow(arrow::MakeEmptyArray(type));
  VESK_ASSIGN_OR_RETURN(auto buf, allocate(n * to));
  const uint8_t* src = fixed_values(array, from);
  uint8_t* dst = buf->mutable_data();
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* s = src + i * from;
    uint8_t* o = dst + i * to;
    std::memcpy(o, s, static_cast<size_t>(std::min(from, to)));
    if (to > from && (s[from - 1] & 0x80)) std::memset(o + from, 0xFF, static_cast<size_t>(to - from));
  }
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {nullptr, std::move(buf)}, 0));
}

// Binary values that must each be `width` bytes long; a null row of another length reads as
// zeros.
template <class BinaryArrayType>
Result<ArrayPtr> fixed_from_binary(const ColumnDescriptor& d, const arrow::Array& stored, const Validity& v,
                                   const TypePtr& type, int64_t width) {
  const auto& bin = static_cast<const BinaryArrayType&>(stored);
  const int64_t n = bin.length();
  VESK_ASSIGN_OR_RETURN(auto buf, allocate(n * width));
  // A valid value of any other length fails the read; a null one leaves its slot zeroed.
  for (int64_t i = 0; i < n; ++i) {
    const std::string_view s = bin.GetView(i);
    if (static_cast<int64_t>(s.size()) == width) {
      std::memcpy(buf->mutable_data() + i * width, s.data(), s.size());
    } else if (v.valid(i)) {
      return fail(CoreError::invalid_file("column '" + d.name + "': value " + std::to_string(i) + " of " +
                                          std::to_string(s.size()) + " bytes in a column of " + std::to_string(width) +
                                          "-byte values"));
    }
  }
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {nullptr, std::move(buf)}, 0));
}

Result<ArrayPtr> fixed_width(const ColumnDescriptor& d, const ArrayPtr& stored, const Validity& v, const TypePtr& type,
                             int64_t width) {
  // Large binary has 64-bit offsets, so it must be read through LargeBinaryArray.
  if (stored->type_id() == arrow::Type::LARGE_BINARY)
    return fixed_from_binary<arrow::LargeBinaryArray>(d, *stored, v, type, width);
  return fixed_from_binary<arrow::BinaryArray>(d, *stored, v, type, width);
}

// Copies the 32-bit offsets into 64-bit ones and shares the values child unchanged, including any
// start offset the first entry carries.
Result<ArrayPtr> to_large_list(const arrow::ListArray& list, const TypePtr& type) {
  const int64_t n = list.length();
  std::vector<int64_t> offsets(static_cast<size_t>(n) + 1);
  const int32_t* src = list.raw_value_offsets();
  for (int64_t i = 0; i <= n; ++i) offsets[static_cast<size_t>(i)] = src[i];
  return std::make_shared<arrow::LargeListArray>(type, n, arrow::Buffer::FromVector(std::move(offsets)), list.values());
}

// Every row must hold exactly the list size. The values are then sliced from the first row's
// offset, since a fixed-size list has no offsets of its own. Example: size 3 with offsets [4, 7,
// 10] keeps values 4 to 9.
Result<ArrayPtr> to_fixed_size_list(const ColumnDescriptor& d, const arrow::ListArray& list, const TypePtr& type) {
  const int64_t n = list.length();
  const int64_t size = static_cast<const arrow::FixedSizeListType&>(*type).list_size();
  const int32_t* offsets = list.raw_value_offsets();
  for (int64_t i = 0; i < n; ++i)
    if (offsets[i + 1] - offsets[i] != size)
      return fail(CoreError::invalid_file("column '" + d.name + "': row " + std::to_string(i) + " holds " +
                                          std::to_string(offsets[i + 1] - offsets[i]) + " items in a list of size " +
                                          std::to_string(size)));
  auto values = list.values()->Slice(n > 0 ? offsets[0] : 0, n * size);
  return std::make_shared<arrow::FixedSizeListArray>(type, n, std::move(values));
}

// Interval values from the struct of their parts (each child's values in turn, no nulls).
Result<ArrayPtr> join_fixed(const arrow::StructArray& parts, const TypePtr& type) {
  // Interleaves the parts row by row. With parts of widths 4, 4 and 8 in a 16-byte type, row i's
  // parts land at bytes 16i, 16i + 4 and 16i + 8.
  const int64_t n = parts.length(), width = type->byte_width();
  VESK_ASSIGN_OR_RETURN(auto buf, allocate(n * width));
  int64_t at = 0;
  for (int c = 0; c < parts.num_fields(); ++c) {
    const auto child = parts.field(c);
    const int64_t w = child->type()->byte_width();
    const uint8_t* src = fixed_values(*child, w);
    for (int64_t i = 0; i < n; ++i)
      std::memcpy(buf->mutable_data() + i * width + at, src + i * w, static_cast<size_t>(w));
    at += w;
  }
  return arrow::MakeArray(arrow::ArrayData::Make(type, n, {nullptr, std::move(buf)}, 0));
}

// A union from its struct form. Type ids must be among the codes; a dense union takes, per
// child, the rows that select it (in row order), so its offsets count up from 0.
Result<ArrayPtr> union_from_struct(const ColumnDescriptor& d, const arrow::StructArray& s, const TypePtr& type) {
  // The struct's first field holds the Int8 type ids; the remaining fields hold one array per
  // union child, in the type's child order.
  const auto& u = static_cast<const arrow::UnionType&>(*type);
  const int64_t n = s.length();
  const auto ids = std::static_pointer_cast<arrow::Int8Array>(s.field(0));
  if (ids->null_count() > 0) return fail(CoreError::invalid_file("column '" + d.name + "': union type ids with nulls"));
  // Maps each non-negative Int8 code to its child index, or -1. The loop below rejects negative
  // ids and codes outside the type before any lookup depends on them.
  std::vector<int> child_of(128, -1);
  for (size_t i = 0; i < u.type_codes().size(); ++i)
    child_of[static_cast<size_t>(u.type_codes()[i])] = static_cast<int>(i);
  for (int64_t r = 0; r < n; ++r) {
    const int8_t code = ids->Value(r);
    if (code < 0 || child_of[static_cast<size_t>(code)] < 0)
      return fail(CoreError::invalid_file("column '" + d.name + "': row " + std::to_string(r) +
                                          " has the union type id " + std::to_string(code) +
                                          ", which is not among its type codes"));
  }
  arrow::ArrayVector children;
  for (int c = 1; c < s.num_fields(); ++c) children.push_back(s.field(c));
  std::vector<std::string> names;
  for (const auto& f : u.fields()) names.push_back(f->name());
  std::vector<int8_t> codes(u.type_codes().begin(), u.type_codes().end());
  // Sparse: each child holds one value per row, so the children are used as stored.
  if (u.mode() == arrow::UnionMode::SPARSE) {
    VESK_ASSIGN_OR_RETURN(ArrayPtr out, from_arrow(arrow::SparseUnionArray::Make(*ids, children, names, codes)));
    return with_type(out, type);  // the recorded child fields (nullable flags, metadata)
  }
  // Dense: a row's offset is its position among the rows that chose the same child. Example: ids
  // a, b, a give offsets 0, 0, 1; child a takes rows 0 and 2, child b takes row 1.
  std::vector<std::vector<int32_t>> rows(children.size());
  std::vector<int32_t> offsets(static_cast<size_t>(n));
  for (int64_t r = 0; r < n; ++r) {
    auto& mine = rows[static_cast<size_t>(child_of[static_cast<size_t>(ids->Value(r))])];
    offsets[static_cast<size_t>(r)] = static_cast<int32_t>(mine.size());
    mine.push_back(static_cast<int32_t>(r));
  }
  // Take needs Arrow's compute functions registered before it runs.
  VESK_RETURN_IF_ERROR(ensure_compute_initialized());
  for (size_t c = 0; c < children.size(); ++c) {
    const auto count = static_cast<int64_t>(rows[c].size());
    auto indices = std::make_shared<arrow::Int32Array>(count, arrow::Buffer::FromVector(std::move(rows[c])));
    // Each full-length child is cut down to the rows that select it, in row order.
    auto taken = arrow::compute::Take(children[c], indices);
    if (!taken.ok()) return fail(from_arrow(taken.status()));
    children[c] = taken->make_array();
  }
  auto offset_array = std::make_shared<arrow::Int32Array>(n, arrow::Buffer::FromVector(std::move(offsets)));
  VESK_ASSIGN_OR_RETURN(ArrayPtr out,
                        from_arrow(arrow::DenseUnionArray::Make(*ids, *offset_array, children, names, codes)));
  return with_type(out, type);
}

// The stored array (without nulls) in the node's type.
Result<ArrayPtr> convert(const ColumnDescriptor& d, const ArrayPtr& stored, const TypePtr& type, const Validity& v) {
  // Map types ignore field names when compared, so the equality check below could accept a stored
  // map with other names. The recorded names are imposed by copying the data under the map type
  // and its entries type.
  if (type->id() == arrow::Type::MAP) {
    // Map types compare equal whatever their field names: rename without asking.
    auto out = stored->data()->Copy();
    out->type = type;
    auto entries = out->child_data[0]->Copy();
    entries->type = static_cast<const arrow::MapType&>(*type).value_type();
    out->child_data[0] = std::move(entries);
    return arrow::MakeArray(out);
  }
  // Identical types need no conversion and share the stored array.
  if (stored->type()->Equals(*type)) return stored;
  const auto from = stored->type_id();
  switch (type->id()) {
    case arrow::Type::NA:
      // A null column keeps only its length.
      return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::NullArray>(stored->length()));
    case arrow::Type::FIXED_SIZE_BINARY:
      return fixed_width(d, stored, v, type, static_cast<const arrow::FixedSizeBinaryType&>(*type).byte_width());
    // Decimal leaves come back as Decimal128, 16 bytes per value, and are narrowed to 4 or 8 bytes
    // here.
    case arrow::Type::DECIMAL32:
      return resize_values(*stored, 16, type, 4);
    case arrow::Type::DECIMAL64:
      return resize_values(*stored, 16, type, 8);
    case arrow::Type::DECIMAL256:
      // Decimal256 is widened from a stored Decimal128; otherwise it is read from 32-byte binary
      // values.
      if (from == arrow::Type::DECIMAL128) return resize_values(*stored, 16, type, 32);
      return fixed_width(d, stored, v, type, 32);
    case arrow::Type::LARGE_LIST:
      return to_large_list(static_cast<const arrow::ListArray&>(*stored), type);
    case arrow::Type::LARGE_STRING:
    // Large strings and binaries, like the view types below, are produced by Arrow's Cast.
    case arrow::Type::LARGE_BINARY: {
      VESK_RETURN_IF_ERROR(ensure_compute_initialized());
      return from_arrow(arrow::compute::Cast(*stored, type));
    }
    case arrow::Type::FIXED_SIZE_LIST:
      return to_fixed_size_list(d, static_cast<const arrow::ListArray&>(*stored), type);
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW: {
      VESK_RETURN_IF_ERROR(ensure_compute_initialized());
      return from_arrow(arrow::compute::Cast(*stored, type));
    }
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO:
      return join_fixed(static_cast<const arrow::StructArray&>(*stored), type);
    case arrow::Type::LIST_VIEW: {
      // List views are built from the stored list's offsets, then retyped to keep the recorded
      // item field.
      VESK_ASSIGN_OR_RETURN(ArrayPtr view,
                            from_arrow(arrow::ListViewArray::FromList(static_cast<const arrow::ListArray&>(*stored),
                                                                      arrow::default_memory_pool())));
      return with_type(view, type);  // the item field as recorded
    }
    case arrow::Type::LARGE_LIST_VIEW: {
      const auto& item = static_cast<const arrow::LargeListViewType&>(*type).value_field();
      // The stored list is first widened to a LargeListArray, because FromList for large list
      // views takes one.
      VESK_ASSIGN_OR_RETURN(ArrayPtr large,
                            to_large_list(static_cast<const arrow::ListArray&>(*stored), arrow::large_list(item)));
      VESK_ASSIGN_OR_RETURN(ArrayPtr view,
                            from_arrow(arrow::LargeListViewArray::FromList(
                                static_cast<const arrow::LargeListArray&>(*large), arrow::default_memory_pool())));
      return with_type(view, type);
    }
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      return union_from_struct(d, static_cast<const arrow::StructArray&>(*stored), type);
    case arrow::Type::STRUCT:
      // A struct with no fields keeps only its row count.
      if (type->num_fields() == 0)
        return std::static_pointer_cast<arrow::Array>(
            std::make_shared<arrow::StructArray>(type, stored->length(), arrow::ArrayVector{}));
      break;
    default:
      break;
  }
  // Items of a list of numbers: the low bytes of each 64-bit pattern.
  if (from == arrow::Type::INT64 && type->byte_width() > 0 && type->byte_width() < 8)
    return resize_values(*stored, 8, type, type->byte_width());
  // Same layout, other type: time, duration, float16, decimal precision and scale, time zone.
  return with_type(stored, type);
}

// Splits the extension keys off the metadata and wraps the type (and array) in the registered
// extension type; an unknown or unreadable extension stays its storage with the keys in the
// field's metadata, as Arrow's interchange formats leave it.
void wrap_extension(KeyValues& md, TypePtr& type, ArrayPtr* array) {
  auto find = [&](const char* key) {
    return std::find_if(md.begin(), md.end(), [&](const auto& kv) { return kv.first == key; });
  };
  // Only a type registered with Arrow under the recorded name is wrapped. An unregistered name or
  // a failed Deserialize returns early, leaving the type and metadata as they are.
  auto name = find(arrow::kExtensionTypeKeyName);
  if (name == md.end()) return;
  auto ext = arrow::GetExtensionType(name->second);
  if (!ext) return;
  auto serialized = find(arrow::kExtensionMetadataKeyName);
  auto wrapped = ext->Deserialize(type, serialized != md.end() ? serialized->second : std::string{});
  if (!wrapped.ok()) return;
  type = *wrapped;
  // The array, when given, is wrapped too, so its type matches the field's.
  if (array) *array = arrow::ExtensionType::WrapArray(type, *array);
  // The keys are removed only after a successful wrap; once the type itself is the extension, the
  // field no longer carries them.
  std::erase_if(md, [](const auto& kv) {
    return kv.first == arrow::kExtensionTypeKeyName || kv.first == arrow::kExtensionMetadataKeyName;
  });
}

std::shared_ptr<const arrow::KeyValueMetadata> to_metadata(const KeyValues& kv) {
  // Empty pairs give no metadata object at all; otherwise the pairs keep their order.
  if (kv.empty()) return nullptr;
  std::vector<std::string> keys, values;
  for (const auto& [k, v] : kv) {
    keys.push_back(k);
    values.push_back(v);
  }
  return arrow::key_value_metadata(std::move(keys), std::move(values));
}

std::shared_ptr<arrow::Field> make_field(const ColumnDescriptor& d, const std::string& name, TypePtr type,
                                         bool nullable_by_default, ArrayPtr* array) {
  KeyValues md = d.extras.metadata;
  wrap_extension(md, type, array);
  // The recorded flag wins when present. Otherwise a node is nullable when it has a validity leaf,
  // when it is the items of a list of numbers (nullable_by_default), or when it is of the null
  // type.
  const bool nullable =
      d.extras.nullable.value_or(d.extras.validity.has_value() || nullable_by_default || type->id() == arrow::Type::NA);
  return arrow::field(name, std::move(type), nullable, to_metadata(md));
}

Result<ArrayPtr> run_end_encoded(const ColumnDescriptor& d, const ArrayPtr& values) {
  VESK_RETURN_IF_ERROR(ensure_compute_initialized());
  // Run-end encodes the finished array with the run-end type the extras select; Arrow's error
  // message is reported as an invalid file.
  arrow::compute::RunEndEncodeOptions options(run_end_type(d.extras.run_ends));
  auto encoded = arrow::compute::CallFunction("run_end_encode", {arrow::Datum(values)}, &options);
  if (!encoded.ok()) return fail(CoreError::invalid_file("column '" + d.name + "': " + encoded.status().message()));
  return encoded->make_array();
}

Result<RebuiltColumn> restore_as(const ColumnDescriptor& d, const std::string& name, const ArrayPtr& stored,
                                 const LeafMap& leaves, bool number_items) {
  // Order matters. Conversions build fresh buffers without validity, so the bitmap is attached
  // after them, and run-end encoding comes last so that nulls are encoded too.
  VESK_ASSIGN_OR_RETURN(Validity v, read_validity(d, leaves, stored->length()));
  // A dictionary's values are a column of their own, listed by the "dictionary" member.
  std::shared_ptr<arrow::Array> dictionary;
  // Only the first dictionary descriptor is rebuilt; because it goes through rebuild, its own
  // extras apply.
  if (!d.dictionary.empty()) {
    VESK_ASSIGN_OR_RETURN(RebuiltColumn values, rebuild(d.dictionary.front(), leaves));
    dictionary = std::move(values.array);
  }
  VESK_ASSIGN_OR_RETURN(TypePtr type,
                        target_type(d, stored->type(), number_items, dictionary ? dictionary->type() : nullptr));
  ArrayPtr array;
  if (type->id() == arrow::Type::DICTIONARY) {
    // For a dictionary, the stored array holds the indices, and the validity is attached to them.
    VESK_ASSIGN_OR_RETURN(ArrayPtr indices, with_validity(stored, v));
    // FromArrays checks every index against the dictionary's length.
    auto made = arrow::DictionaryArray::FromArrays(type, indices, dictionary);
    if (!made.ok()) return fail(CoreError::invalid_file("column '" + d.name + "': " + made.status().message()));
    array = *made;
  } else {
    // A union's nulls live in its children, so a validity leaf on a union node is refused.
    if (v.bits && arrow::is_union(type->id()))
      return fail(CoreError::invalid_file("column '" + d.name + "': a union has no validity of its own"));
    VESK_ASSIGN_OR_RETURN(array, convert(d, stored, type, v));
    VESK_ASSIGN_OR_RETURN(array, with_validity(array, v));
  }
  // Decimals whose values exceed their precision are not valid Arrow data.
  if (arrow::is_decimal(type->id()))
    if (auto st = array->ValidateFull(); !st.ok())
      return fail(CoreError::invalid_file("column '" + d.name + "': " + st.message()));
  if (!d.extras.run_ends.empty()) {
    VESK_ASSIGN_OR_RETURN(array, run_end_encoded(d, array));
    type = array->type();
  }
  // number_items sets nullable_by_default, matching the nullable Int64 item field used when there
  // are no extras.
  auto field = make_field(d, name, std::move(type), number_items, &array);
  return RebuiltColumn{std::move(field), std::move(array)};
}

// The recorded item name of a list of numbers, or "item" when none is recorded.
std::string item_name(const ColumnDescriptor& deltas) { return deltas.extras.item_name.value_or("item"); }

void collect_validity(const ColumnDescriptor& d, std::vector<uint16_t>& out) {
  // Depth first, covering children and dictionary descriptors; an id may repeat, and validity_ids
  // removes the repeats.
  if (d.extras.validity) out.push_back(*d.extras.validity);
  for (const auto& c : d.children) collect_validity(c, out);
  for (const auto& c : d.dictionary) collect_validity(c, out);
}

// `a` with the nullable flags of `b` OR-ed in, or none when the two differ otherwise.
std::shared_ptr<arrow::Field> union_field(const std::shared_ptr<arrow::Field>& a, const arrow::Field& b);

// Merges two types that may differ only in nested nullable flags. Types without fields must be
// equal. Nested types must share their type id and field count, and are rebuilt from the merged
// fields. Any other difference gives null.
TypePtr union_type(const TypePtr& a, const TypePtr& b) {
  if (a->Equals(*b)) return a;
  if (a->id() != b->id() || a->num_fields() != b->num_fields() || a->num_fields() == 0) return nullptr;
  arrow::FieldVector children;
  for (int i = 0; i < a->num_fields(); ++i) {
    auto f = union_field(a->field(i), *b->field(i));
    if (!f) return nullptr;
    children.push_back(std::move(f));
  }
  switch (a->id()) {
    case arrow::Type::STRUCT:
      return arrow::struct_(children);
    case arrow::Type::LIST:
      return arrow::list(children[0]);
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(children[0]);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(children[0], static_cast<const arrow::FixedSizeListType&>(*a).list_size());
    case arrow::Type::MAP: {
      // A map's single child is its entries struct, whose key and item fields rebuild the map and
      // keep a's keys_sorted.
      const auto& entries = children[0]->type();
      return std::make_shared<arrow::MapType>(entries->field(0), entries->field(1),
                                              static_cast<const arrow::MapType&>(*a).keys_sorted());
    }
    default:
      return nullptr;
  }
}

std::shared_ptr<arrow::Field> union_field(const std::shared_ptr<arrow::Field>& a, const arrow::Field& b) {
  // Names must match exactly; the result is nullable when either field is, and it keeps a's
  // metadata.
  if (a->name() != b.name()) return nullptr;
  auto type = union_type(a->type(), b.type());
  if (!type) return nullptr;
  // Returns a itself when nothing widens, so unchanged schemas keep sharing their fields.
  if (type == a->type() && (a->nullable() || !b.nullable())) return a;
  return a->WithType(type)->WithNullable(a->nullable() || b.nullable());
}

// The array data under `type`, which differs from its own only in nested nullable flags.
std::shared_ptr<arrow::ArrayData> retyped(const std::shared_ptr<arrow::ArrayData>& data, const TypePtr& type) {
  // Recurses into children, matching child data and type fields by index; a map descends through
  // its entries struct.
  if (data->type->Equals(*type)) return data;
  auto out = data->Copy();
  out->type = type;
  const auto& fields = type->fields();
  if (type->id() == arrow::Type::MAP) {
    out->child_data[0] = retyped(data->child_data[0], static_cast<const arrow::MapType&>(*type).value_type());
  } else {
    for (size_t i = 0; i < out->child_data.size() && i < fields.size(); ++i)
      out->child_data[i] = retyped(data->child_data[i], fields[i]->type());
  }
  return out;
}

}  // namespace

namespace {

// The union of two schemas that differ at most in nullable flags; none otherwise.
std::shared_ptr<arrow::Schema> try_union(const std::shared_ptr<arrow::Schema>& a, const arrow::Schema& b) {
  // Fields are merged position by position; the result keeps a's schema metadata.
  if (a->num_fields() != b.num_fields()) return nullptr;
  arrow::FieldVector fields;
  for (int i = 0; i < a->num_fields(); ++i) {
    auto f = union_field(a->field(i), *b.field(i));
    if (!f) return nullptr;
    fields.push_back(std::move(f));
  }
  return arrow::schema(std::move(fields), a->metadata());
}

}  // namespace

std::shared_ptr<arrow::Schema> union_nullability(const std::shared_ptr<arrow::Schema>& a, const arrow::Schema& b) {
  auto u = try_union(a, b);
  // Falls back to a when the schemas differ in more than nullable flags.
  return u ? u : a;
}

std::shared_ptr<arrow::RecordBatch> relax_to(const std::shared_ptr<arrow::RecordBatch>& batch,
                                             const std::shared_ptr<arrow::Schema>& schema) {
  // Metadata is ignored in these comparisons, so a batch that differs only in metadata is returned
  // as it is.
  if (batch->schema()->Equals(*schema, /*check_metadata=*/false)) return batch;
  // Only a schema that admits everything the batch's own does.
  auto u = try_union(schema, *batch->schema());
  // The union equals `schema` only when it already allows every nullable flag of the batch; a
  // schema stricter than the batch leaves the batch unchanged.
  if (!u || !u->Equals(*schema, false)) return batch;
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  columns.reserve(batch->num_columns());
  for (int i = 0; i < batch->num_columns(); ++i)
    columns.push_back(retyped(batch->column_data(i), schema->field(i)->type()));
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

Result<RebuiltColumn> restore(const ColumnDescriptor& d, RebuiltColumn column, const LeafMap& leaves) {
  // Nodes without extras keep the plain rebuilt field and array.
  if (d.extras.empty()) return column;
  return restore_as(d, d.name, column.array, leaves, false);
}

Result<RebuiltColumn> restore_number_items(const ColumnDescriptor& deltas, std::shared_ptr<arrow::Array> items,
                                           const LeafMap& leaves) {
  // Without extras, the items stay a nullable Int64 field named "item".
  if (deltas.extras.empty()) return RebuiltColumn{arrow::field("item", arrow::int64(), true), std::move(items)};
  return restore_as(deltas, item_name(deltas), items, leaves, true);
}

std::shared_ptr<arrow::Field> restored_field(const ColumnDescriptor& d, std::shared_ptr<arrow::Field> field,
                                             const std::shared_ptr<arrow::DataType>& dictionary_values) {
  if (d.extras.empty()) return field;
  auto type = target_type(d, field->type(), false, dictionary_values);
  // A schema-only read cannot fail; members that do not fit leave the field as stored (the
  // read of the data reports them).
  if (!type) return field;
  // outer_type is applied here rather than taking the type from an encoded array as restore_as
  // does, since no array exists on this path.
  return make_field(d, d.name, outer_type(d, std::move(*type)), false, nullptr);
}

std::shared_ptr<arrow::Field> number_item_field(const ColumnDescriptor& deltas) {
  auto item = arrow::field("item", arrow::int64(), true);
  if (deltas.extras.empty()) return item;
  auto type = target_type(deltas, item->type(), true);
  if (!type) return item;
  return make_field(deltas, item_name(deltas), std::move(*type), true, nullptr);
}

Result<LeafData> packed_validity(LeafData leaf) {
  // Non-numeric leaves, and leaves already at 1 bit, pass through unchanged.
  if (leaf.kind != LeafData::Kind::Numeric || leaf.bits == 1) return leaf;
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> bits,
                        from_arrow(arrow::AllocateBuffer(arrow::bit_util::BytesForBits(leaf.length))));
  uint8_t* dst = bits->mutable_data();
  // Byte-wide values use the word-at-a-time packer, which writes every output byte. Other widths
  // set bits one by one, so the buffer is cleared first.
  if (leaf.bits == 8) {
    pack_nonzero_bytes(leaf.values->data(), leaf.length, dst);
  } else {
    std::memset(dst, 0, static_cast<size_t>(bits->size()));
    with_value_type(leaf.bits, [&](auto s) {
      using S = decltype(s);
      const S* src = reinterpret_cast<const S*>(leaf.values->data());
      for (int64_t i = 0; i < leaf.length; ++i)
        if (src[i] != 0) arrow::bit_util::SetBit(dst, i);
    });
  }
  // The leaf keeps its kind and length but now holds a 1-bit bitmap, which read_validity uses
  // directly.
  leaf.values = std::move(bits);
  leaf.bits = 1;
  return leaf;
}

std::shared_ptr<const arrow::KeyValueMetadata> schema_metadata(const Footer& footer) {
  // Schema metadata is carried by the first column's extras; with no columns there is none.
  if (footer.columns.empty()) return nullptr;
  return to_metadata(footer.columns.front().extras.schema_metadata);
}

std::vector<uint16_t> validity_ids(const std::vector<ColumnDescriptor>& descriptors) {
  // Every validity leaf id across the descriptor trees, sorted and without duplicates.
  std::vector<uint16_t> out;
  for (const auto& d : descriptors) collect_validity(d, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vesk
