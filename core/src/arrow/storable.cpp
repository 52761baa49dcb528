/*
 * Converts one Arrow column into the form the writer's codecs store, and records in the node's
 * extras what target_type needs to rebuild the original type. storable_node moves extension types
 * into metadata, expands run-end encoding, splits a dictionary into indices and values, and takes
 * the validity bitmap. It then rewrites each type outside the plain set into a plain one,
 * recording its kind, units, sizes, precision, scale, time zone and type codes: views become
 * integers, wide or narrow decimals become Decimal128 or binary, some intervals and unions become
 * structs, and list variants become lists. check_storable walks a whole type tree beforehand, and
 * stores_as_container tells which top-level types take the flattening route.
 */
#include "arrow/storable.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/extension_type.h>

#include <cstring>
#include <limits>

#include "arrow/arrow_util.h"
#include "format/byte_io.h"

namespace vesk {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Arrow's name of a time unit is the index of the unit texts of the "type" member.
int32_t unit_index(arrow::TimeUnit::type unit) { return static_cast<int32_t>(unit); }

// A zero-copy reinterpretation of the same buffers. It is used only between types of equal byte
// width, such as half float as UInt16 or time32 as Int32.
Result<ArrayPtr> view_as(const ArrayPtr& array, const std::shared_ptr<arrow::DataType>& type) {
  return from_arrow(array->View(type));
}

// Safe cast options make Arrow return an error rather than truncate or overflow a value. The
// compute registry is set up first because Cast goes through it.
Result<ArrayPtr> cast_to(const ArrayPtr& array, const std::shared_ptr<arrow::DataType>& type) {
  VESK_RETURN_IF_ERROR(ensure_compute_initialized());
  auto cast = arrow::compute::Cast(*array, type, arrow::compute::CastOptions::Safe());
  if (!cast.ok()) return fail(from_arrow(cast.status()));
  return *cast;
}

// Points at the first value in the data buffer, skipping `offset` values of `width` bytes so a
// sliced array reads from its own start. Returns null when the array has no data buffer.
const uint8_t* value_bytes(const arrow::Array& array, size_t width) {
  const auto& buf = array.data()->buffers[1];
  return buf ? buf->data() + static_cast<size_t>(array.offset()) * width : nullptr;
}

// Decimal32 and Decimal64 values sign-extended to 128 bits: exact, and the numeric codecs and
// block ranges apply to them as to any Decimal128 column.
template <class S>
Result<ArrayPtr> widen_decimal(const arrow::Array& array) {
  // The result is decimal128(38, 10) with no validity buffer. storable_node records the column's
  // own precision and scale in extras and its nulls in node.validity, both taken from the original
  // array.
  const auto n = static_cast<size_t>(array.length());
  std::vector<u128> out(n);
  const uint8_t* src = value_bytes(array, sizeof(S));
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<u128>(static_cast<i128>(load_le<S>(src + i * sizeof(S))));
  return std::make_shared<arrow::Decimal128Array>(arrow::decimal128(38, 10), static_cast<int64_t>(n),
                                                  arrow::Buffer::FromVector(std::move(out)));
}

// Decimal256 values as Decimal128 when every valid one fits 128 bits, otherwise as 32-byte
// little-endian binary values; both keep every value exactly.
Result<ArrayPtr> store_decimal256(const arrow::Array& array) {
  const auto n = array.length();
  const uint8_t* src = value_bytes(array, 32);
  bool fits = true;
  // A value fits 128 bits when its upper two limbs are the sign extension of limb 1: all zeros
  // when limb 1 is non-negative, all ones when it is negative. Example: -1 has every byte 0xFF and
  // fits; 2^127 has a negative limb 1 but zero upper limbs, so it does not. Null rows are skipped,
  // so bytes behind a null never force binary.
  for (int64_t i = 0; i < n && fits; ++i) {
    if (array.IsNull(i)) continue;
    const auto low_high = static_cast<int64_t>(load_le<uint64_t>(src + i * 32 + 8));
    const uint64_t sign = low_high < 0 ? ~uint64_t{0} : 0;
    fits = load_le<uint64_t>(src + i * 32 + 16) == sign && load_le<uint64_t>(src + i * 32 + 24) == sign;
  }
  if (fits) {
    std::vector<u128> out(static_cast<size_t>(n));
    // Keeps the low 16 bytes of every value, nulls included. The check above makes this exact for
    // every valid row.
    for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = load_u128(src + i * 32);
    return std::make_shared<arrow::Decimal128Array>(arrow::decimal128(38, 10), n,
                                                    arrow::Buffer::FromVector(std::move(out)));
  }
  // The last offset is n * 32, so n must stay at or below int32 max / 32 for that offset to fit.
  if (n > std::numeric_limits<int32_t>::max() / 32)
    return fail(CoreError::internal("decimal256 column of " + std::to_string(n) + " rows exceeds 32-bit offsets"));
  // Every value takes exactly 32 bytes, so three rows give offsets 0, 32, 64, 96. The data is a
  // zero-copy slice of the original values starting at the array's offset.
  std::vector<int32_t> offsets(static_cast<size_t>(n) + 1);
  for (int64_t i = 0; i <= n; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i * 32);
  auto data = arrow::SliceBuffer(array.data()->buffers[1], array.offset() * 32, n * 32);
  return std::make_shared<arrow::BinaryArray>(n, arrow::Buffer::FromVector(std::move(offsets)), std::move(data));
}

// A null-typed column as Boolean zeros: a handful of run-length blocks whatever its length.
Result<ArrayPtr> store_null(int64_t n) {
  // BytesForBits rounds up, so 10 rows take 2 bytes. The memset zeroes the whole buffer, and the
  // array gets no validity buffer, so every row reads false.
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> bits,
                        from_arrow(arrow::AllocateBuffer(arrow::bit_util::BytesForBits(n))));
  std::memset(bits->mutable_data(), 0, static_cast<size_t>(bits->size()));
  return std::make_shared<arrow::BooleanArray>(n, std::shared_ptr<arrow::Buffer>(std::move(bits)));
}

// Copies the field's metadata pairs in their order. A null field, or one without metadata, gives
// an empty list.
KeyValues key_values_of(const arrow::Field* field) {
  KeyValues out;
  if (field == nullptr || !field->metadata()) return out;
  const auto& md = *field->metadata();
  for (int64_t i = 0; i < md.size(); ++i) out.emplace_back(md.key(i), md.value(i));
  return out;
}

// The decoded values of a run-end-encoded array (the node then describes them, with "run_ends").
Result<ArrayPtr> run_end_decoded(const ArrayPtr& array) {
  VESK_RETURN_IF_ERROR(ensure_compute_initialized());
  // The "run_end_decode" compute function expands each run into one value per logical row.
  auto decoded = arrow::compute::CallFunction("run_end_decode", {arrow::Datum(array)});
  if (!decoded.ok()) return fail(from_arrow(decoded.status()));
  return decoded->make_array();
}

// Fixed-width values of `width` bytes split into child arrays of the given widths (the parts of
// an interval), for a struct node whose leaves the codecs compress as integers.
Result<ArrayPtr> split_fixed(const arrow::Array& array,
                             const std::vector<std::pair<std::string, std::shared_ptr<arrow::DataType>>>& parts) {
  const int64_t n = array.length();
  int64_t width = 0;
  // The row width is the sum of the part widths: 4 + 4 = 8 bytes for a day-time interval, and 4 +
  // 4 + 8 = 16 for a month-day-nano one.
  for (const auto& [name, type] : parts) width += type->byte_width();
  const uint8_t* src = value_bytes(array, static_cast<size_t>(width));
  arrow::ArrayVector children;
  arrow::FieldVector fields;
  int64_t at = 0;
  for (const auto& [name, type] : parts) {
    const int64_t w = type->byte_width();
    VESK_ASSIGN_OR_RETURN(std::unique_ptr<arrow::Buffer> buf, from_arrow(arrow::AllocateBuffer(n * w)));
    // Without a data buffer, every part is zero-filled instead of read.
    if (src == nullptr) {
      std::memset(buf->mutable_data(), 0, static_cast<size_t>(n * w));
    } else {
      // Part bytes are copied from offset `at` within each row. For month-day-nano row i, months
      // start at byte 16i, days at 16i + 4 and nanoseconds at 16i + 8.
      for (int64_t i = 0; i < n; ++i)
        std::memcpy(buf->mutable_data() + i * w, src + i * width + at, static_cast<size_t>(w));
    }
    // The children carry no validity and their fields are non-nullable. The interval's nulls
    // travel in node.validity, which storable_node takes before calling here.
    children.push_back(arrow::MakeArray(arrow::ArrayData::Make(type, n, {nullptr, std::move(buf)}, 0)));
    fields.push_back(arrow::field(name, type, false));
    at += w;
  }
  VESK_ASSIGN_OR_RETURN(ArrayPtr out, from_arrow(arrow::StructArray::Make(children, fields)));
  return out;
}

// A union as a struct: the type ids first ("__type_ids", Int8), then one child per union field
// with a value for every row. Dense children are spread out to every row (Take with the row's
// offset where the row selects the child, the child's first value elsewhere; an empty child is
// null throughout), so both modes read back through the same struct.
Result<ArrayPtr> union_as_struct(const arrow::UnionArray& u) {
  const auto& type = *u.union_type();
  const int64_t n = u.length();
  // Union type ids are one byte per row, so the buffer slice starts at the union's offset. The
  // child is Int8 with no validity.
  ArrayPtr type_ids = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::int8(), n, {nullptr, arrow::SliceBuffer(u.data()->buffers[1], u.offset(), n)}, 0));
  arrow::ArrayVector children{type_ids};
  arrow::FieldVector fields{arrow::field("__type_ids", arrow::int8(), false)};
  const int8_t* codes = u.raw_type_codes();
  for (int i = 0; i < type.num_fields(); ++i) {
    ArrayPtr child = u.field(i);
    if (type.mode() == arrow::UnionMode::DENSE) {
      const auto& dense = static_cast<const arrow::DenseUnionArray&>(u);
      const int32_t* offsets = dense.raw_value_offsets();
      const int8_t code = type.type_codes()[static_cast<size_t>(i)];
      // An empty child has no first value to fill the other rows with, so it becomes nulls of its
      // type for every row.
      if (child->length() == 0) {
        VESK_ASSIGN_OR_RETURN(child, from_arrow(arrow::MakeArrayOfNull(child->type(), n)));
      } else {
        // Rows that pick another child take index 0, the child's first value, so Take always gets
        // a valid index. Example: codes [0, 1, 0] with offsets [0, 0, 1] give child 0 the indices
        // [0, 0, 1] and child 1 the indices [0, 0, 0].
        std::vector<int32_t> take(static_cast<size_t>(n), 0);
        for (int64_t r = 0; r < n; ++r)
          if (codes[r] == code) take[static_cast<size_t>(r)] = offsets[r];
        auto indices = std::make_shared<arrow::Int32Array>(n, arrow::Buffer::FromVector(std::move(take)));
        VESK_RETURN_IF_ERROR(ensure_compute_initialized());
        auto taken = arrow::compute::Take(child, indices);
        if (!taken.ok()) return fail(from_arrow(taken.status()));
        child = taken->make_array();
      }
    } else if (child->length() != n || child->offset() != 0) {
      // A sparse child already holds one value per row. It is cut to the union's row count when
      // its length or offset differ.
      child = child->Slice(0, n);
    }
    const auto& f = type.field(i);
    // An empty dense child spread out is null throughout.
    const bool all_null = type.mode() == arrow::UnionMode::DENSE && u.field(i)->length() == 0;
    children.push_back(std::move(child));
    // The all-null child gets a nullable field so the struct matches its nulls; every other field
    // stays as the union had it.
    fields.push_back(all_null ? f->WithNullable(true) : f);
  }
  VESK_ASSIGN_OR_RETURN(ArrayPtr out, from_arrow(arrow::StructArray::Make(children, fields)));
  return out;
}

// Types the codecs take in their own form, so no "type" member is recorded for them. A type in
// neither this list nor stored_through is refused.
bool plain_type(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::DATE32:
    case arrow::Type::DATE64:
    case arrow::Type::TIMESTAMP:
    case arrow::Type::DECIMAL128:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::STRUCT:
    case arrow::Type::LIST:
    case arrow::Type::MAP:
      return true;
    default:
      return false;
  }
}

// Types rewritten into a plain type before storing, each recording the kind it went through;
// run-end encoding records "run_ends" instead. The dictionary, run-end and union entries also let
// check_storable descend into their nested types.
bool stored_through(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::TIME32:
    case arrow::Type::TIME64:
    case arrow::Type::DURATION:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL256:
    case arrow::Type::NA:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::INTERVAL_MONTHS:
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::RUN_END_ENCODED:
    case arrow::Type::DICTIONARY:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      return true;
    default:
      return false;
  }
}

// Follows storage_type() through nested extension types until the id is no longer EXTENSION.
const arrow::DataType& storage_of(const arrow::DataType& type) {
  const arrow::DataType* t = &type;
  while (t->id() == arrow::Type::EXTENSION) t = static_cast<const arrow::ExtensionType*>(t)->storage_type().get();
  return *t;
}

}  // namespace

CoreError unsupported_type(const arrow::DataType& type) {
  return CoreError::internal("unsupported Arrow data type for VeskWriter: " + type.ToString());
}

bool stores_as_container(const arrow::DataType& type) {
  // Looks at the storage of extension types, so an extension over a struct also takes the
  // container route.
  switch (storage_of(type).id()) {
    case arrow::Type::STRUCT:
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::MAP:
    // Stored as struct or list nodes, or with a dictionary or decoded values whose type may be
    // nested: all take the flattening route.
    case arrow::Type::INTERVAL_DAY_TIME:
    case arrow::Type::INTERVAL_MONTH_DAY_NANO:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::RUN_END_ENCODED:
    case arrow::Type::DICTIONARY:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      return true;
    default:
      return false;
  }
}

// Recurses through the whole type tree. A dictionary is checked by its value type, and any other
// type by each of its child fields. So list<half_float> passes, while a list of an unsupported
// type fails at the item.
Status check_storable(const arrow::DataType& type) {
  const arrow::DataType& t = storage_of(type);
  if (!plain_type(t.id()) && !stored_through(t.id())) return fail(unsupported_type(t));
  if (t.id() == arrow::Type::DICTIONARY)
    return check_storable(*static_cast<const arrow::DictionaryType&>(t).value_type());
  for (const auto& child : t.fields()) VESK_RETURN_IF_ERROR(check_storable(*child->type()));
  return {};
}

// `field` supplies the metadata and the nullable flag and may be null; `record_nullability` and
// `nullable_by_default` decide whether the flag is written. The steps run in a fixed order,
// because each unwrap leaves the array the next step expects: extensions, run-end encoding,
// dictionary, validity, then the type rewrite.
Result<StorableNode> storable_node(const arrow::Field* field, const std::shared_ptr<arrow::Array>& input,
                                   bool record_nullability, bool nullable_by_default) {
  StorableNode node;
  node.extras.metadata = key_values_of(field);
  ArrayPtr array = input;
  // Extension types travel as their storage; their name and metadata go with the field's
  // metadata, where Arrow's own interchange formats put them.
  while (array->type_id() == arrow::Type::EXTENSION) {
    const auto& ext = static_cast<const arrow::ExtensionType&>(*array->type());
    // Each extension layer adds its name and serialized metadata, outermost first, after the
    // field's own metadata copied above.
    node.extras.metadata.emplace_back("ARROW:extension:name", ext.extension_name());
    node.extras.metadata.emplace_back("ARROW:extension:metadata", ext.Serialize());
    array = static_cast<const arrow::ExtensionArray&>(*array).storage();
  }
  if (array->type_id() == arrow::Type::RUN_END_ENCODED) {
    const auto& ree = static_cast<const arrow::RunEndEncodedType&>(*array->type());
    // The run-end type's name is the text run_end_type parses back on read. Decoded values that
    // are extension arrays are unwrapped to their storage below.
    node.extras.run_ends = ree.run_end_type()->ToString();
    VESK_ASSIGN_OR_RETURN(array, run_end_decoded(array));
    while (array->type_id() == arrow::Type::EXTENSION)
      array = static_cast<const arrow::ExtensionArray&>(*array).storage();
  }
  // A dictionary column continues as its integer indices. The values go to node.dictionary, and
  // the ordered flag is kept for DictionaryType::Make on read.
  if (array->type_id() == arrow::Type::DICTIONARY) {
    const auto& dict = static_cast<const arrow::DictionaryArray&>(*array);
    node.extras.type = stored_type_text(StoredType{StoredAs::Dictionary});
    node.extras.ordered = dict.dict_type()->ordered();
    node.dictionary = dict.dictionary();
    array = dict.indices();
  }
  const auto& type = *array->type();
  const auto id = type.id();
  // The check runs after unwrapping, so an extension or dictionary over an unsupported type is
  // refused here as well.
  if (!plain_type(id) && !stored_through(id)) return fail(unsupported_type(type));

  // Unions keep their nulls in their children.
  if (id != arrow::Type::NA && id != arrow::Type::SPARSE_UNION && id != arrow::Type::DENSE_UNION &&
      array->null_count() > 0) {
    // The validity is taken before the rewrites below, sharing the original null bitmap at the
    // original offset, because several rewrites build arrays without one. Null-typed arrays have
    // no bitmap; their nullability comes from the flag logic at the end.
    const auto& data = *array->data();
    node.validity = std::make_shared<arrow::BooleanArray>(array->length(), data.buffers[0], nullptr, 0, data.offset);
  }

  // Writes the "type" member text from the kind, an optional unit index and an optional size.
  // target_type reads these back through parse_stored_type.
  auto set_type = [&](StoredAs kind, int32_t unit = 0, int64_t size = 0) {
    node.extras.type = stored_type_text(StoredType{kind, unit, size});
  };
  switch (id) {
    case arrow::Type::TIMESTAMP:
      // The zone is stored as text and rebuilt with the stored unit on read.
      node.extras.tz = static_cast<const arrow::TimestampType&>(type).timezone();
      // Every read refuses a zone Arrow cannot locate: refuse it before writing.
      if (!node.extras.tz.empty() && !arrow_knows_zone(node.extras.tz))
        return fail(CoreError::internal("timestamp column in the time zone '" + node.extras.tz +
                                        "', which Arrow's time zone database does not know"));
      break;
    case arrow::Type::DECIMAL128: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      // decimal128(38, 10) is also the type the widened decimals carry, so only other precisions
      // and scales are recorded. For example, decimal128(20, 4) records 20 and 4, while (38, 10)
      // records nothing.
      if (d.precision() != 38 || d.scale() != 10) {
        node.extras.precision = d.precision();
        node.extras.scale = d.scale();
      }
      break;
    }
    case arrow::Type::HALF_FLOAT: {
      set_type(StoredAs::Float16);
      VESK_ASSIGN_OR_RETURN(array, view_as(array, arrow::uint16()));
      break;
    }
    case arrow::Type::TIME32: {
      set_type(StoredAs::Time32, unit_index(static_cast<const arrow::Time32Type&>(type).unit()));
      VESK_ASSIGN_OR_RETURN(array, view_as(array, arrow::int32()));
      break;
    }
    case arrow::Type::TIME64: {
      set_type(StoredAs::Time64, unit_index(static_cast<const arrow::Time64Type&>(type).unit()));
      VESK_ASSIGN_OR_RETURN(array, view_as(array, arrow::int64()));
      break;
    }
    case arrow::Type::DURATION: {
      set_type(StoredAs::Duration, unit_index(static_cast<const arrow::DurationType&>(type).unit()));
      VESK_ASSIGN_OR_RETURN(array, view_as(array, arrow::int64()));
      break;
    }
    case arrow::Type::FIXED_SIZE_BINARY: {
      const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
      set_type(StoredAs::FixedSizeBinary, 0, width);
      // The product is computed in 128 bits so a large width times a long column cannot overflow.
      // For example, width 16 over 200,000,000 rows is 3.2e9 bytes, above int32 max, so
      // large_binary is chosen.
      const bool large = static_cast<i128>(width) * array->length() > std::numeric_limits<int32_t>::max();
      VESK_ASSIGN_OR_RETURN(array, cast_to(array, large ? arrow::large_binary() : arrow::binary()));
      break;
    }
    case arrow::Type::DECIMAL32:
    case arrow::Type::DECIMAL64:
    case arrow::Type::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(type);
      // Precision and scale are always recorded for these kinds, because target_type refuses them
      // without both.
      node.extras.precision = d.precision();
      node.extras.scale = d.scale();
      if (id == arrow::Type::DECIMAL32) {
        set_type(StoredAs::Decimal32);
        VESK_ASSIGN_OR_RETURN(array, widen_decimal<uint32_t>(*array));
      } else if (id == arrow::Type::DECIMAL64) {
        set_type(StoredAs::Decimal64);
        VESK_ASSIGN_OR_RETURN(array, widen_decimal<uint64_t>(*array));
      } else {
        set_type(StoredAs::Decimal256);
        VESK_ASSIGN_OR_RETURN(array, store_decimal256(*array));
      }
      break;
    }
    case arrow::Type::NA: {
      set_type(StoredAs::Null);
      VESK_ASSIGN_OR_RETURN(array, store_null(array->length()));
      break;
    }
    case arrow::Type::LARGE_LIST: {
      set_type(StoredAs::LargeList);
      VESK_ASSIGN_OR_RETURN(array,
                            cast_to(array, arrow::list(static_cast<const arrow::LargeListType&>(type).value_field())));
      break;
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      // Offsets made by hand: Arrow's cast does not take every item type (dictionaries).
      const auto& fsl = static_cast<const arrow::FixedSizeListType&>(type);
      set_type(StoredAs::FixedSizeList, 0, fsl.list_size());
      const int64_t n = array->length(), size = fsl.list_size();
      // The last offset is n * size, which must fit an int32; size 3 over 2 rows gives offsets 0,
      // 3, 6.
      if (n * size > std::numeric_limits<int32_t>::max())
        return fail(CoreError::internal("fixed_size_list column of " + std::to_string(n * size) +
                                        " items exceeds 32-bit offsets"));
      std::vector<int32_t> offsets(static_cast<size_t>(n) + 1);
      for (int64_t i = 0; i <= n; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i * size);
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(*array);
      // The items are a slice starting at the array's offset times the list size, so a sliced
      // column keeps only its own rows. Null rows keep their `size` items, and the list gets no
      // bitmap because the validity was taken above.
      array = std::make_shared<arrow::ListArray>(arrow::list(fsl.value_field()), n,
                                                 arrow::Buffer::FromVector(std::move(offsets)),
                                                 list.values()->Slice(list.offset() * size, n * size));
      break;
    }
    case arrow::Type::STRING_VIEW:
    case arrow::Type::BINARY_VIEW: {
      const bool text = id == arrow::Type::STRING_VIEW;
      set_type(text ? StoredAs::StringView : StoredAs::BinaryView);
      // Large offsets only when the bytes need them.
      int64_t bytes = 0;
      const auto& views = static_cast<const arrow::BinaryViewArray&>(*array);
      // The byte lengths are summed over every row, nulls included, so 32-bit offsets are chosen
      // only when the total fits.
      for (int64_t i = 0; i < views.length(); ++i) bytes += static_cast<int64_t>(views.GetView(i).size());
      const bool large = bytes > std::numeric_limits<int32_t>::max();
      VESK_ASSIGN_OR_RETURN(array, cast_to(array, text ? (large ? arrow::large_utf8() : arrow::utf8())
                                                       : (large ? arrow::large_binary() : arrow::binary())));
      break;
    }
    case arrow::Type::INTERVAL_MONTHS: {
      set_type(StoredAs::MonthInterval);
      VESK_ASSIGN_OR_RETURN(array, view_as(array, arrow::int32()));
      break;
    }
    case arrow::Type::INTERVAL_DAY_TIME: {
      set_type(StoredAs::DayTimeInterval);
      VESK_ASSIGN_OR_RETURN(array, split_fixed(*array, {{"days", arrow::int32()}, {"milliseconds", arrow::int32()}}));
      break;
    }
    case arrow::Type::INTERVAL_MONTH_DAY_NANO: {
      set_type(StoredAs::MonthDayNanoInterval);
      VESK_ASSIGN_OR_RETURN(
          array,
          split_fixed(*array, {{"months", arrow::int32()}, {"days", arrow::int32()}, {"nanoseconds", arrow::int64()}}));
      break;
    }
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW: {
      // The rows' items laid out in row order, then the offsets narrowed as for large lists.
      const auto& item = static_cast<const arrow::BaseListType&>(type).value_field();
      set_type(id == arrow::Type::LIST_VIEW ? StoredAs::ListView : StoredAs::LargeListView);
      // A list view becomes a list directly. A large list view first becomes a large list and is
      // then cast down to 32-bit offsets with the original item field; LIST is the only stored
      // form the ListView and LargeListView kinds accept on read.
      if (id == arrow::Type::LIST_VIEW) {
        VESK_ASSIGN_OR_RETURN(
            array, from_arrow(arrow::ListArray::FromListView(static_cast<const arrow::ListViewArray&>(*array),
                                                             arrow::default_memory_pool())));
      } else {
        VESK_ASSIGN_OR_RETURN(
            array, from_arrow(arrow::LargeListArray::FromListView(static_cast<const arrow::LargeListViewArray&>(*array),
                                                                  arrow::default_memory_pool())));
        VESK_ASSIGN_OR_RETURN(array, cast_to(array, arrow::list(item)));
      }
      break;
    }
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION: {
      const auto& u = static_cast<const arrow::UnionType&>(type);
      set_type(id == arrow::Type::SPARSE_UNION ? StoredAs::SparseUnion : StoredAs::DenseUnion);
      // Codes are recorded in field order, the order in which union_type_of pairs them with the
      // struct's children after "__type_ids".
      for (int8_t code : u.type_codes()) node.extras.type_codes.push_back(code);
      VESK_ASSIGN_OR_RETURN(array, union_as_struct(static_cast<const arrow::UnionArray&>(*array)));
      break;
    }
    case arrow::Type::STRUCT: {
      // A struct without fields has no leaf to give its length: one null-typed child does.
      if (type.num_fields() == 0) {
        set_type(StoredAs::EmptyStruct);
        auto rows = std::make_shared<arrow::NullArray>(array->length());
        VESK_ASSIGN_OR_RETURN(array,
                              from_arrow(arrow::StructArray::Make({rows}, {arrow::field("__rows", arrow::null())})));
      }
      break;
    }
    default:
      break;
  }
  if (record_nullability && field != nullptr) {
    // The flag is recorded only when it differs from what the reader assumes: nullable when the
    // column has a validity bitmap, is nullable by default, or is null-typed. Example: a nullable
    // field with no nulls and nullable_by_default false records nullable = true, while the same
    // field holding nulls records nothing.
    const bool implied = node.validity != nullptr || nullable_by_default || id == arrow::Type::NA;
    if (field->nullable() != implied) node.extras.nullable = field->nullable();
  }
  node.array = std::move(array);
  return node;
}

}  // namespace vesk
