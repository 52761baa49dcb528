/*
 * Flattens one Arrow column, possibly nested or dictionary-encoded, into a descriptor tree, a flat
 * list of leaf arrays and a separate list of validity arrays. flatten picks the options,
 * flatten_column binds the output vectors into a Flattening context, and flatten_into recurses
 * depth-first. Leaves take the next id from a caller-owned counter, while struct, list and map
 * nodes take kContainerColumnId. Lists and maps become synthetic leaves (__lengths or __const_len,
 * plus __bases and __deltas for number items) beside their item, key and value subtrees. Calls
 * sharing one counter never reuse an id.
 */
#include "arrow/nested_flatten.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <string_view>

#include "arrow/arrow_util.h"
#include "arrow/dtype_arrow.h"
#include "arrow/storable.h"
#include "format/byte_io.h"

namespace vesk {

namespace {

// Hands out ids in order and leaves the counter one past the last id. It fails once the counter
// reaches kContainerColumnId, the id container nodes use, and ids handed out before an error stay
// consumed.
Result<uint16_t> take_id(uint16_t& counter) {
  if (counter >= kContainerColumnId)
    return fail(CoreError::internal("too many physical columns: column ids run out at 65535"));
  return counter++;
}

ColumnDescriptor leaf_descriptor(const std::string& name, DType dtype, uint16_t id) {
  ColumnDescriptor d;
  d.name = name;
  d.dtype = dtype;
  d.column_id = id;
  return d;
}

// Wraps a moved-in vector as a fixed-width array with no validity buffer; the length is the
// element count.
template <class ArrayType, class T>
std::shared_ptr<arrow::Array> make_array(std::vector<T>&& values) {
  const auto n = static_cast<int64_t>(values.size());
  return std::make_shared<ArrayType>(n, arrow::Buffer::FromVector(std::move(values)));
}

// Item types whose lists are stored as per-row bases and per-item deltas: those with a native
// bit pattern of at most 64 bits. Decimal items have none and take the item-subtree form.
bool is_number_item(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      return true;
    default:
      return false;
  }
}

// Bases (first item of each row, 0 for an empty row) and deltas (item minus its row's base,
// wrapping) of the items' native bit patterns, zero-extended to 64 bits.
template <class T>
void bases_and_deltas(const uint8_t* items, const int32_t* offsets, int64_t rows, std::vector<uint64_t>& bases,
                      std::vector<uint64_t>& deltas) {
  // Offsets may start above zero when the list is a slice; subtracting the first one makes every
  // index relative to the sliced items.
  const int64_t first = offsets[0];
  bases.resize(static_cast<size_t>(rows));
  deltas.resize(static_cast<size_t>(offsets[rows] - first));
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t begin = offsets[r] - first, end = offsets[r + 1] - first;
    // T is an unsigned type of the item's width, so signed and floating values are read as raw
    // bits. For example, a row of bytes [10, 12, 9] gives base 10 and deltas 0, 2 and 2^64 - 1.
    const uint64_t base = begin < end ? static_cast<uint64_t>(load_le<T>(items + begin * sizeof(T))) : 0;
    bases[static_cast<size_t>(r)] = base;
    for (int64_t k = begin; k < end; ++k)
      deltas[static_cast<size_t>(k)] = static_cast<uint64_t>(load_le<T>(items + k * sizeof(T))) - base;
  }
}

Status number_leaves(const arrow::Array& items, const int32_t* offsets, int64_t rows, std::vector<uint64_t>& bases,
                     std::vector<uint64_t>& deltas) {
  const uint8_t* raw = items.data()->buffers[1] ? items.data()->buffers[1]->data() : nullptr;
  const auto width = static_cast<size_t>(items.type()->byte_width());
  // A missing value buffer is accepted only when the rows hold no items at all.
  if (raw == nullptr && offsets[rows] != offsets[0])
    return fail(CoreError::internal("list items without a value buffer"));
  // The sliced items share their parent's buffer, so the pointer is advanced by the slice offset
  // to land on the first item of the first row.
  if (raw) raw += static_cast<size_t>(items.offset()) * width;
  // Dispatches on byte width: half floats take the 2-byte path, and any width other than 1, 2, 4
  // or 8 is an error.
  switch (width) {
    case 1:
      bases_and_deltas<uint8_t>(raw, offsets, rows, bases, deltas);
      break;
    case 2:
      bases_and_deltas<uint16_t>(raw, offsets, rows, bases, deltas);
      break;
    case 4:
      bases_and_deltas<uint32_t>(raw, offsets, rows, bases, deltas);
      break;
    case 8:
      bases_and_deltas<uint64_t>(raw, offsets, rows, bases, deltas);
      break;
    default:
      return fail(CoreError::internal("list item width " + std::to_string(width) + " has no 64-bit value"));
  }
  return {};
}

Result<std::shared_ptr<arrow::Array>> take(const std::shared_ptr<arrow::Array>& values,
                                           const std::shared_ptr<arrow::Array>& indices) {
  // Registers Arrow's compute functions once before the first Take; a failed registration is
  // remembered and returned on every later call.
  static std::once_flag init;
  static arrow::Status init_status;
  std::call_once(init, [] { init_status = arrow::compute::Initialize(); });
  if (!init_status.ok()) return fail(from_arrow(init_status));
  auto taken = arrow::compute::Take(values, indices);
  if (!taken.ok()) return fail(from_arrow(taken.status()));
  return taken->make_array();
}

// Puts each row's entries in ascending byte order of their Utf8 keys (stable), carrying the
// values along. Rows already in order cost one comparison pass and no copy.
Status sort_map_rows(const int32_t* offsets, int64_t rows, std::shared_ptr<arrow::Array>& keys,
                     std::shared_ptr<arrow::Array>& values) {
  const auto& k = static_cast<const arrow::StringArray&>(*keys);
  const int64_t first = offsets[0];
  bool sorted = true;
  // The check stops at the first out-of-order pair. Each row's comparisons start at its second
  // entry, so empty and single-entry rows cost nothing.
  for (int64_t r = 0; r < rows && sorted; ++r)
    for (int64_t i = offsets[r] - first + 1; i < offsets[r + 1] - first; ++i)
      if (k.GetView(i) < k.GetView(i - 1)) {
        sorted = false;
        break;
      }
  if (sorted) return {};
  // One permutation covers all entries but is sorted only within each row's range, so entries
  // never move between rows. For example, a row holding keys "b" and "a" at positions 0 and 1
  // gives order [1, 0]. Stable sorting keeps duplicate keys in their original order.
  std::vector<int64_t> order(static_cast<size_t>(k.length()));
  std::iota(order.begin(), order.end(), int64_t{0});
  for (int64_t r = 0; r < rows; ++r) {
    auto begin = order.begin() + (offsets[r] - first), end = order.begin() + (offsets[r + 1] - first);
    std::stable_sort(begin, end, [&](int64_t a, int64_t b) { return k.GetView(a) < k.GetView(b); });
  }
  auto indices = make_array<arrow::Int64Array>(std::move(order));
  // Keys and values are taken with the same indices, so each value stays with its key; both come
  // back as new arrays in place of the slices.
  VESK_ASSIGN_OR_RETURN(keys, take(keys, indices));
  VESK_ASSIGN_OR_RETURN(values, take(values, indices));
  return {};
}

// What flattening collects besides the descriptor tree.
struct Flattening {
  // Both vectors are references into the FlattenedColumn being built, so the context must not
  // outlive it.
  std::vector<FlatLeaf>& leaves;
  std::vector<std::shared_ptr<arrow::Array>>& validity;
  bool record_nullability = false;
  bool keep_map_order = false;
};

Status flatten_into(const arrow::Field* field, const std::string& name, const std::shared_ptr<arrow::Array>& input,
                    uint16_t& counter, ColumnDescriptor& out, Flattening& ctx);

Status add_leaf(const std::string& name, std::shared_ptr<arrow::Array> array, DType dtype, uint16_t& counter,
                ColumnDescriptor& parent, Flattening& ctx) {
  // The id is taken before anything is appended, so a failure leaves both the descriptor and the
  // leaf list unchanged.
  VESK_ASSIGN_OR_RETURN(uint16_t id, take_id(counter));
  parent.children.push_back(leaf_descriptor(name, dtype, id));
  ctx.leaves.push_back({id, dtype, std::move(array)});
  return {};
}

// Records a node's validity; its member holds the list index until the writer numbers it.
Status take_validity(std::shared_ptr<arrow::Array> validity, ColumnExtras& extras, Flattening& ctx) {
  if (!validity) return {};
  // Validity entries are capped by the same bound as column ids.
  if (ctx.validity.size() >= kContainerColumnId)
    return fail(CoreError::internal("too many physical columns: column ids run out at 65535"));
  extras.validity = static_cast<uint16_t>(ctx.validity.size());
  ctx.validity.push_back(std::move(validity));
  return {};
}

// The "type" text of a list-of-numbers item type other than Int64 (the type those lists read
// back as by default).
std::string number_item_text(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::INT8:
      return stored_type_text({StoredAs::Int8});
    case arrow::Type::INT16:
      return stored_type_text({StoredAs::Int16});
    case arrow::Type::INT32:
      return stored_type_text({StoredAs::Int32});
    case arrow::Type::UINT8:
      return stored_type_text({StoredAs::UInt8});
    case arrow::Type::UINT16:
      return stored_type_text({StoredAs::UInt16});
    case arrow::Type::UINT32:
      return stored_type_text({StoredAs::UInt32});
    case arrow::Type::UINT64:
      return stored_type_text({StoredAs::UInt64});
    case arrow::Type::HALF_FLOAT:
      return stored_type_text({StoredAs::Float16});
    case arrow::Type::FLOAT:
      return stored_type_text({StoredAs::Float32});
    case arrow::Type::DOUBLE:
      return stored_type_text({StoredAs::Float64});
    // Int64, the type these lists read back as by default, also lands here and gets empty text.
    default:
      return {};
  }
}

// The item field of a list of numbers has no node of its own; its "__deltas" leaf, one value
// per item, carries what the rebuilt items need to come back as they were.
Status describe_number_items(const arrow::ListArray& list, const std::shared_ptr<arrow::Array>& items,
                             ColumnDescriptor& deltas, Flattening& ctx) {
  const auto& item_field = list.list_type()->value_field();
  VESK_ASSIGN_OR_RETURN(StorableNode node,
                        storable_node(item_field.get(), items, ctx.record_nullability, /*nullable_by_default=*/true));
  deltas.extras = std::move(node.extras);
  deltas.extras.type = number_item_text(items->type_id());
  if (item_field->name() != "item") deltas.extras.item_name = item_field->name();
  return take_validity(std::move(node.validity), deltas.extras, ctx);
}

Status flatten_list(const arrow::ListArray& list, uint16_t& counter, ColumnDescriptor& out, Flattening& ctx) {
  const int64_t rows = list.length();
  const int32_t* offsets = list.raw_value_offsets();
  std::vector<int32_t> lengths(static_cast<size_t>(rows));
  // A list column with zero rows never counts as constant, so it always stores an empty __lengths
  // leaf.
  bool constant = rows > 0;
  for (int64_t r = 0; r < rows; ++r) {
    lengths[static_cast<size_t>(r)] = offsets[r + 1] - offsets[r];
    constant = constant && lengths[static_cast<size_t>(r)] == lengths[0];
  }
  // Slicing to the span between the first and last offsets drops items that belong to no row of
  // this column.
  const auto items = list.values()->Slice(rows ? offsets[0] : 0, rows ? offsets[rows] - offsets[0] : 0);
  const auto item_type = list.list_type()->value_type()->id();
  const bool numbers = rows > 0 && is_number_item(item_type);
  // A constant length gives the row count only through a child that counts rows: the bases,
  // or a leaf of items holding at least one item per row. Otherwise store every length.
  const bool use_const =
      constant && (numbers || (lengths[0] > 0 && !stores_as_container(*list.list_type()->value_type())));
  if (use_const) {
    std::vector<int32_t> one{lengths[0]};
    VESK_RETURN_IF_ERROR(
        add_leaf("__const_len", make_array<arrow::Int32Array>(std::move(one)), DType::Int32, counter, out, ctx));
  } else {
    VESK_RETURN_IF_ERROR(
        add_leaf("__lengths", make_array<arrow::Int32Array>(std::move(lengths)), DType::Int32, counter, out, ctx));
  }
  if (numbers) {
    std::vector<uint64_t> bases, deltas;
    VESK_RETURN_IF_ERROR(number_leaves(*items, offsets, rows, bases, deltas));
    VESK_RETURN_IF_ERROR(
        add_leaf("__bases", make_array<arrow::UInt64Array>(std::move(bases)), DType::UInt64, counter, out, ctx));
    VESK_RETURN_IF_ERROR(
        add_leaf("__deltas", make_array<arrow::UInt64Array>(std::move(deltas)), DType::UInt64, counter, out, ctx));
    // out.children.back() is the __deltas leaf just added, so the item field's metadata and
    // validity attach to it.
    return describe_number_items(list, items, out.children.back(), ctx);
  }
  // Items that are not numbers, and any list with zero rows, are flattened as a subtree under the
  // item field's own name.
  ColumnDescriptor item;
  const auto& item_field = list.list_type()->value_field();
  VESK_RETURN_IF_ERROR(flatten_into(item_field.get(), item_field->name(), items, counter, item, ctx));
  out.children.push_back(std::move(item));
  return {};
}

Status flatten_map(const arrow::MapArray& map, uint16_t& counter, ColumnDescriptor& out, Flattening& ctx) {
  const int64_t rows = map.length();
  const int32_t* offsets = map.raw_value_offsets();
  std::vector<int32_t> lengths(static_cast<size_t>(rows));
  // Map lengths are always stored in full, since maps have no constant-length shortcut.
  for (int64_t r = 0; r < rows; ++r) lengths[static_cast<size_t>(r)] = offsets[r + 1] - offsets[r];
  const int64_t first = rows ? offsets[0] : 0, count = rows ? offsets[rows] - offsets[0] : 0;
  auto keys = map.keys()->Slice(first, count);
  auto values = map.items()->Slice(first, count);
  // Without keep_map_order, rows with Utf8 keys are put into key order; other key types keep their
  // order, and columns with no entries skip the pass.
  if (keys->type_id() == arrow::Type::STRING && count > 0 && !ctx.keep_map_order)
    VESK_RETURN_IF_ERROR(sort_map_rows(offsets, rows, keys, values));
  if (ctx.keep_map_order) {
    const auto& type = *map.map_type();
    const std::string entries = type.value_field()->name(), key = type.key_field()->name(),
                      value = type.item_field()->name();
    // Entry, key and value names are recorded only when one of them differs from Arrow's defaults;
    // the children below are always named "key" and "value".
    if (entries != "entries" || key != "key" || value != "value") out.extras.map_names = {entries, key, value};
    out.extras.keys_sorted = type.keys_sorted();
  }
  VESK_RETURN_IF_ERROR(
      add_leaf("__lengths", make_array<arrow::Int32Array>(std::move(lengths)), DType::Int32, counter, out, ctx));
  ColumnDescriptor key, value;
  VESK_RETURN_IF_ERROR(flatten_into(map.map_type()->key_field().get(), "key", keys, counter, key, ctx));
  out.children.push_back(std::move(key));
  VESK_RETURN_IF_ERROR(flatten_into(map.map_type()->item_field().get(), "value", values, counter, value, ctx));
  out.children.push_back(std::move(value));
  return {};
}

Status flatten_into(const arrow::Field* field, const std::string& name, const std::shared_ptr<arrow::Array>& input,
                    uint16_t& counter, ColumnDescriptor& out, Flattening& ctx) {
  out.name = name;
  // The node's array, not the input, is what gets stored below, and its validity is recorded
  // before any id is taken.
  VESK_ASSIGN_OR_RETURN(StorableNode node, storable_node(field, input, ctx.record_nullability));
  out.extras = std::move(node.extras);
  VESK_RETURN_IF_ERROR(take_validity(std::move(node.validity), out.extras, ctx));
  if (node.dictionary) {
    // The indices are this node (a leaf); the values follow as a column of their own.
    out.dtype = dtype_for_arrow(*node.array->type());
    VESK_ASSIGN_OR_RETURN(out.column_id, take_id(counter));
    ctx.leaves.push_back({out.column_id, out.dtype, node.array});
    ColumnDescriptor values;
    // The dictionary values are flattened with no field, as a subtree of their own, and their ids
    // come after the id of the indices.
    VESK_RETURN_IF_ERROR(flatten_into(nullptr, "dictionary", node.dictionary, counter, values, ctx));
    out.dictionary.push_back(std::move(values));
    return {};
  }
  const std::shared_ptr<arrow::Array>& array = node.array;
  switch (array->type_id()) {
    case arrow::Type::STRUCT: {
      const auto& s = static_cast<const arrow::StructArray&>(*array);
      out.dtype = DType::StructContainer;
      out.column_id = kContainerColumnId;
      // Children are flattened in field order, so leaf ids follow a depth-first walk of the
      // struct.
      for (int i = 0; i < s.num_fields(); ++i) {
        ColumnDescriptor child;
        const auto& child_field = s.struct_type()->field(i);
        VESK_RETURN_IF_ERROR(flatten_into(child_field.get(), child_field->name(), s.field(i), counter, child, ctx));
        out.children.push_back(std::move(child));
      }
      return {};
    }
    case arrow::Type::LIST:
      out.dtype = DType::ListContainer;
      out.column_id = kContainerColumnId;
      return flatten_list(static_cast<const arrow::ListArray&>(*array), counter, out, ctx);
    case arrow::Type::MAP:
      out.dtype = DType::MapContainer;
      out.column_id = kContainerColumnId;
      return flatten_map(static_cast<const arrow::MapArray&>(*array), counter, out, ctx);
    default: {
      // Types without a code of their own become Utf8 here through dtype_for_arrow.
      out.dtype = dtype_for_arrow(*array->type());
      VESK_ASSIGN_OR_RETURN(out.column_id, take_id(counter));
      ctx.leaves.push_back({out.column_id, out.dtype, array});
      return {};
    }
  }
}

Result<FlattenedColumn> flatten_column(const arrow::Field* field, const std::string& name,
                                       const std::shared_ptr<arrow::Array>& array, uint16_t& counter,
                                       bool record_nullability, bool keep_map_order) {
  FlattenedColumn result;
  // The context binds to result's vectors, so leaves and validity land directly in the value
  // returned.
  Flattening ctx{result.leaves, result.validity, record_nullability, keep_map_order};
  VESK_RETURN_IF_ERROR(flatten_into(field, name, array, counter, result.descriptor, ctx));
  return result;
}

}  // namespace

Result<FlattenedColumn> flatten(const std::string& name, const std::shared_ptr<arrow::Array>& array,
                                uint16_t& counter) {
  // With no field, nullability is not recorded and Utf8 map keys are always sorted.
  return flatten_column(nullptr, name, array, counter, false, false);
}

Result<FlattenedColumn> flatten(const arrow::Field& field, const std::shared_ptr<arrow::Array>& array,
                                uint16_t& counter, bool record_nullability, bool keep_map_order) {
  return flatten_column(&field, field.name(), array, counter, record_nullability, keep_map_order);
}

}  // namespace vesk
