/*
 * Rebuilds Arrow arrays from a descriptor tree and the decoded leaves, which are keyed by
 * column_id. rebuild dispatches on the node's type code. Leaves become primitive arrays through
 * numeric_array, or are the decoded string array. Struct nodes gather their rebuilt children. List
 * and map nodes turn a lengths child into 32-bit offsets and check them against the item count.
 * Every node rebuilt through rebuild then passes through restore, which applies the descriptor's
 * extras; the bases and deltas of a list of numbers skip that step, are summed into Int64 items,
 * and only then are restored as items.
 */
#include "arrow/nested_rebuild.h"

#include "codecs/block_values.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arrow/arrow_util.h"
#include "arrow/dtype_arrow.h"
#include "arrow/restore.h"

namespace vesk {

namespace {

// Type codes numeric_array accepts: codes up to 17, plus Offsets. Any other code makes it return
// an internal error.
bool is_numeric_code(DType t) { return static_cast<uint8_t>(t) <= 17 || t == DType::Offsets; }

// Bit width of one value in the Arrow array for a type code. numeric_array compares this with the
// stored width to choose between packing a bitmap, handing the buffer over, or converting value by
// value.
unsigned target_bits(DType t) {
  if (t == DType::Boolean) return 1;
  if (t == DType::Decimal128) return 128;
  if (t == DType::Offsets) return 32;
  return dtype_value_bits(t);
}

// Views a buffer's bytes as elements of S; the caller must know the buffer was written at that
// width.
template <class S>
const S* typed(const arrow::Buffer& b) {
  return reinterpret_cast<const S*>(b.data());
}

// Allocates an uninitialized buffer. Each caller in this file writes every byte it exposes:
// numeric_array clears the bitmap itself and fills every converted slot.
Result<std::shared_ptr<arrow::Buffer>> allocate(int64_t bytes) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> buf, from_arrow(arrow::AllocateBuffer(bytes)));
  return std::shared_ptr<arrow::Buffer>(std::move(buf));
}

// Offsets (running sums from 0) of an Int32 lengths array; refuses negative lengths and totals
// that 32-bit offsets cannot hold.
Result<std::vector<int32_t>> offsets_from_lengths(const arrow::Int32Array& lengths, const char* kind) {
  // Example: lengths [2, 0, 3] give offsets [0, 2, 2, 5], one more entry than there are rows; an
  // empty lengths array gives [0].
  std::vector<int32_t> offsets(static_cast<size_t>(lengths.length()) + 1);
  // The sum runs in 64 bits, so a total past the 32-bit limit is caught before any narrowing.
  int64_t total = 0;
  offsets[0] = 0;
  const int32_t* raw = lengths.raw_values();
  for (int64_t i = 0; i < lengths.length(); ++i) {
    if (raw[i] < 0)
      return fail(CoreError::invalid_file(std::string(kind) + " length " + std::to_string(raw[i]) + " at row " +
                                          std::to_string(i) + " is negative"));
    total += raw[i];
    if (total > std::numeric_limits<int32_t>::max())
      return fail(CoreError::invalid_file(std::string(kind) + " of more than 2147483647 items exceeds 32-bit offsets"));
    offsets[static_cast<size_t>(i) + 1] = static_cast<int32_t>(total);
  }
  return offsets;
}

// Compares the last offset with the length of the array the offsets index; a mismatch means some
// row would reach past or stop short of its items.
Status check_item_count(int64_t expected, int64_t actual, const char* kind, const char* what) {
  if (expected != actual)
    return fail(CoreError::invalid_file(std::string(kind) + " offsets end at " + std::to_string(expected) + " but " +
                                        what + " hold " + std::to_string(actual) + " values"));
  return {};
}

// Every rebuilt node starts as a non-nullable field named after its descriptor; restore replaces
// the field when the descriptor carries extras.
std::shared_ptr<arrow::Field> field_of(const ColumnDescriptor& d, std::shared_ptr<arrow::DataType> type) {
  return arrow::field(d.name, std::move(type), /*nullable=*/false);
}

Result<RebuiltColumn> rebuild_leaf(const ColumnDescriptor& d, const LeafMap& leaves) {
  // A column_id absent from the LeafMap is reported as a malformed file, not an internal error.
  auto it = leaves.find(d.column_id);
  if (it == leaves.end())
    return fail(CoreError::invalid_file("missing leaf data for column_id " + std::to_string(d.column_id)));
  const LeafData& leaf = it->second;
  std::shared_ptr<arrow::Array> array;
  switch (leaf.kind) {
    case LeafData::Kind::Strings:
      array = leaf.strings;
      break;
    // Decimal leaves are always read as Decimal128, whatever the descriptor's type code; restore's
    // conversion later narrows or widens them to the recorded decimal type.
    case LeafData::Kind::Decimal: {
      VESK_ASSIGN_OR_RETURN(array, numeric_array(DType::Decimal128, leaf.values, leaf.bits, leaf.length));
      break;
    }
    case LeafData::Kind::Numeric: {
      // Numeric leaves take the descriptor's own type code, so the same packed values become
      // whichever primitive type the descriptor records.
      VESK_ASSIGN_OR_RETURN(array, numeric_array(d.dtype, leaf.values, leaf.bits, leaf.length));
      break;
    }
  }
  return RebuiltColumn{field_of(d, array->type()), array};
}

Result<RebuiltColumn> rebuild_struct(const ColumnDescriptor& d, const LeafMap& leaves) {
  arrow::ArrayVector arrays;
  arrow::FieldVector fields;
  // Children are rebuilt, and restored, in descriptor order, which fixes the struct's field order;
  // any error from StructArray::Make is passed on.
  for (const ColumnDescriptor& child : d.children) {
    VESK_ASSIGN_OR_RETURN(RebuiltColumn c, rebuild(child, leaves));
    arrays.push_back(std::move(c.array));
    fields.push_back(std::move(c.field));
  }
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<arrow::StructArray> array,
                        from_arrow(arrow::StructArray::Make(arrays, fields)));
  return RebuiltColumn{field_of(d, array->type()), array};
}

Result<std::shared_ptr<arrow::Int32Array>> int32_child(const ColumnDescriptor& child, const LeafMap& leaves,
                                                       const char* message) {
  // Goes through rebuild, so extras apply, then insists on Int32 before the raw values are read as
  // lengths.
  VESK_ASSIGN_OR_RETURN(RebuiltColumn c, rebuild(child, leaves));
  if (c.array->type_id() != arrow::Type::INT32) return fail(CoreError::invalid_file(message));
  return std::static_pointer_cast<arrow::Int32Array>(c.array);
}

// Declared ahead because uint64_child needs the dispatch that skips restore, and that dispatch is
// defined further down.
Result<RebuiltColumn> rebuild_node(const ColumnDescriptor& descriptor, const LeafMap& leaves);

// "__bases" and "__deltas" as stored: the members of "__deltas" describe the list's items.
Result<std::shared_ptr<arrow::UInt64Array>> uint64_child(const ColumnDescriptor& child, const LeafMap& leaves,
                                                         const char* message) {
  // rebuild_node rather than rebuild: the extras on these descriptors describe the list's items,
  // so they must not be applied to the raw bases or deltas.
  VESK_ASSIGN_OR_RETURN(RebuiltColumn c, rebuild_node(child, leaves));
  if (c.array->type_id() != arrow::Type::UINT64) return fail(CoreError::invalid_file(message));
  return std::static_pointer_cast<arrow::UInt64Array>(c.array);
}

// Offsets of `rows` rows of constant length c.
Result<std::vector<int32_t>> constant_offsets(int64_t rows, int32_t c) {
  // The product is formed in 128 bits so a huge row count times a length cannot wrap before the
  // check. Example: 3 rows of length 2 give offsets [0, 2, 4, 6].
  const i128 total = static_cast<i128>(rows) * c;
  if (total > std::numeric_limits<int32_t>::max())
    return fail(CoreError::invalid_file("List of more than 2147483647 items exceeds 32-bit offsets"));
  std::vector<int32_t> offsets(static_cast<size_t>(rows) + 1);
  for (int64_t i = 0; i <= rows; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i * c);
  return offsets;
}

// The first child holds either per-row lengths or, when named __const_len, one length shared by
// every row. With two children the second holds the items; with three or more, the second and
// third are the __bases and __deltas of a list of numbers.
Result<RebuiltColumn> rebuild_list(const ColumnDescriptor& d, const LeafMap& leaves) {
  if (d.children.size() < 2) return fail(CoreError::invalid_file("List must have \u22652 children"));
  const ColumnDescriptor& first = d.children[0];
  const bool numbers = d.children.size() >= 3;

  std::vector<int32_t> offsets;
  std::shared_ptr<arrow::Array> items;
  std::shared_ptr<arrow::Field> item_field;
  std::shared_ptr<arrow::UInt64Array> bases, deltas;

  if (first.name == "__const_len") {
    VESK_ASSIGN_OR_RETURN(auto lengths, int32_child(first, leaves, "List lengths not Int32"));
    if (lengths->length() < 1) return fail(CoreError::invalid_file("List __const_len holds no value"));
    // Only the first value of __const_len is read.
    const int32_t c = lengths->Value(0);
    if (c < 0) return fail(CoreError::invalid_file("List __const_len " + std::to_string(c) + " is negative"));
    int64_t rows = 0;
    if (numbers) {
      VESK_ASSIGN_OR_RETURN(bases, uint64_child(d.children[1], leaves, "bases not UInt64"));
      VESK_ASSIGN_OR_RETURN(deltas, uint64_child(d.children[2], leaves, "deltas not UInt64"));
      // There is one base per row, so the number of bases is the row count.
      rows = bases->length();
    } else {
      VESK_ASSIGN_OR_RETURN(RebuiltColumn child, rebuild(d.children[1], leaves));
      items = std::move(child.array);
      item_field = std::move(child.field);
      // Without a non-zero length the item count says nothing about the number of rows.
      if (c == 0) return fail(CoreError::invalid_file("List __const_len 0 leaves the row count unknown"));
      if (items->length() % c != 0)
        return fail(CoreError::invalid_file("List of " + std::to_string(items->length()) +
                                            " items is not a whole number of rows of length " + std::to_string(c)));
      // Example: 12 items with a constant length of 4 make 3 rows.
      rows = items->length() / c;
    }
    VESK_ASSIGN_OR_RETURN(offsets, constant_offsets(rows, c));
  } else {
    VESK_ASSIGN_OR_RETURN(auto lengths, int32_child(first, leaves, "List lengths not Int32"));
    VESK_ASSIGN_OR_RETURN(offsets, offsets_from_lengths(*lengths, "List"));
    if (numbers) {
      VESK_ASSIGN_OR_RETURN(bases, uint64_child(d.children[1], leaves, "bases not UInt64"));
      VESK_ASSIGN_OR_RETURN(deltas, uint64_child(d.children[2], leaves, "deltas not UInt64"));
    } else {
      VESK_ASSIGN_OR_RETURN(RebuiltColumn child, rebuild(d.children[1], leaves));
      items = std::move(child.array);
      item_field = std::move(child.field);
    }
  }
  // Both layouts end in offsets; their size less one is the row count used below.
  const int64_t rows = static_cast<int64_t>(offsets.size()) - 1;

  // A list of numbers stores one base per row and one delta per item; each item is the sum of its
  // delta and its row's base.
  if (numbers) {
    if (bases->length() != rows)
      return fail(CoreError::invalid_file("List __bases hold " + std::to_string(bases->length()) + " values for " +
                                          std::to_string(rows) + " rows"));
    VESK_RETURN_IF_ERROR(check_item_count(offsets.back(), deltas->length(), "List", "__deltas"));
    std::vector<int64_t> values(static_cast<size_t>(deltas->length()));
    const uint64_t* base = bases->raw_values();
    const uint64_t* delta = deltas->raw_values();
    for (int64_t i = 0; i < rows; ++i) {
      const uint64_t b = base[i];
      // Example: offsets [0, 3, 5], bases [100, 7] and deltas [0, 1, 5, 2, 0] give items [100,
      // 101, 105, 9, 7].
      for (int32_t k = offsets[static_cast<size_t>(i)]; k < offsets[static_cast<size_t>(i) + 1]; ++k)
        values[static_cast<size_t>(k)] = static_cast<int64_t>(delta[k] + b);  // wrapping, as written
    }
    const auto count = static_cast<int64_t>(values.size());
    // The summed Int64 items pass through restore_number_items with the __deltas descriptor, which
    // yields the recorded item type and field.
    VESK_ASSIGN_OR_RETURN(
        RebuiltColumn item,
        restore_number_items(d.children[2],
                             std::make_shared<arrow::Int64Array>(count, arrow::Buffer::FromVector(std::move(values))),
                             leaves));
    items = std::move(item.array);
    item_field = std::move(item.field);
  } else {
    VESK_RETURN_IF_ERROR(check_item_count(offsets.back(), items->length(), "List", "items"));
  }
  // The list type takes the item field as rebuilt, so its name and nullability come from the items
  // child or from the deltas' extras.
  auto type = arrow::list(item_field);
  auto array = std::make_shared<arrow::ListArray>(type, rows, arrow::Buffer::FromVector(std::move(offsets)), items);
  return RebuiltColumn{field_of(d, type), array};
}

Result<RebuiltColumn> rebuild_map(const ColumnDescriptor& d, const LeafMap& leaves) {
  // Children are, in order, lengths, keys and values; keys and values each hold one entry per
  // item.
  if (d.children.size() != 3) return fail(CoreError::invalid_file("Map must have 3 children"));
  VESK_ASSIGN_OR_RETURN(auto lengths, int32_child(d.children[0], leaves, "Map lengths not Int32"));
  VESK_ASSIGN_OR_RETURN(std::vector<int32_t> offsets, offsets_from_lengths(*lengths, "Map"));
  VESK_ASSIGN_OR_RETURN(RebuiltColumn keys, rebuild(d.children[1], leaves));
  VESK_ASSIGN_OR_RETURN(RebuiltColumn values, rebuild(d.children[2], leaves));
  VESK_RETURN_IF_ERROR(check_item_count(offsets.back(), keys.array->length(), "Map", "keys"));
  VESK_RETURN_IF_ERROR(check_item_count(offsets.back(), values.array->length(), "Map", "values"));
  // Entries are always marked as not sorted by key, whatever order they are stored in.
  auto type = std::make_shared<arrow::MapType>(keys.field, values.field, /*keys_sorted=*/false);
  const int64_t rows = static_cast<int64_t>(offsets.size()) - 1;
  auto array = std::make_shared<arrow::MapArray>(type, rows, arrow::Buffer::FromVector(std::move(offsets)), keys.array,
                                                 values.array);
  return RebuiltColumn{field_of(d, type), array};
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> numeric_array(DType dtype, std::shared_ptr<arrow::Buffer> values, unsigned bits,
                                                    int64_t length) {
  // Three paths, chosen by comparing the stored width with target_bits: pack into a bitmap, hand
  // the buffer over unchanged, or convert value by value.
  if (!is_numeric_code(dtype))
    return fail(
        CoreError::internal("reconstruct_array: unsupported dtype_tag " + std::string(dtype_variant_name(dtype))));
  VESK_ASSERT(values && values->size() >= length * static_cast<int64_t>(bits / 8),
              "leaf buffer shorter than its values");
  auto type = dtype_to_arrow(dtype);
  const unsigned target = target_bits(dtype);
  std::shared_ptr<arrow::Buffer> out;
  // Boolean: any non-zero stored value sets its bit. Example: stored values [0, 3, 1] set bits 1
  // and 2.
  if (target == 1) {
    VESK_ASSIGN_OR_RETURN(out, allocate(arrow::bit_util::BytesForBits(length)));
    uint8_t* bitmap = out->mutable_data();
    std::memset(bitmap, 0, static_cast<size_t>(out->size()));
    // S is the element type that with_value_type chooses for the stored width.
    with_value_type(bits, [&](auto s) {
      using S = decltype(s);
      const S* src = typed<S>(*values);
      for (int64_t i = 0; i < length; ++i)
        if (src[i] != 0) arrow::bit_util::SetBit(bitmap, i);
    });
  } else if (target == bits) {
    out = std::move(values);  // already at the type's width: hand the buffer over as it is
  } else {
    // Widths differ. Example: 16-bit stored values of a 32-bit type are converted one by one with
    // static_cast into a new buffer of length * 4 bytes.
    VESK_ASSIGN_OR_RETURN(out, allocate(length * static_cast<int64_t>(target / 8)));
    uint8_t* dst = out->mutable_data();
    with_value_type(bits, [&](auto s) {
      using S = decltype(s);
      const S* src = typed<S>(*values);
      with_value_type(target, [&](auto t) {
        using D = decltype(t);
        D* d = reinterpret_cast<D*>(dst);
        for (int64_t i = 0; i < length; ++i) d[i] = static_cast<D>(src[i]);
      });
    });
  }
  // There is no validity buffer and the null count is 0; restore attaches nulls later when a
  // validity leaf exists.
  return arrow::MakeArray(arrow::ArrayData::Make(type, length, {nullptr, std::move(out)}, 0));
}

namespace {

Result<RebuiltColumn> rebuild_node(const ColumnDescriptor& descriptor, const LeafMap& leaves) {
  // Applies no extras; every type code other than the three container codes is treated as a leaf.
  switch (descriptor.dtype) {
    case DType::StructContainer:
      return rebuild_struct(descriptor, leaves);
    case DType::ListContainer:
      return rebuild_list(descriptor, leaves);
    case DType::MapContainer:
      return rebuild_map(descriptor, leaves);
    default:
      return rebuild_leaf(descriptor, leaves);
  }
}

}  // namespace

Result<RebuiltColumn> rebuild(const ColumnDescriptor& descriptor, const LeafMap& leaves) {
  // Extras are applied on the way back up, so a parent is built from children that already have
  // their restored types.
  VESK_ASSIGN_OR_RETURN(RebuiltColumn column, rebuild_node(descriptor, leaves));
  return restore(descriptor, std::move(column), leaves);
}

}  // namespace vesk
