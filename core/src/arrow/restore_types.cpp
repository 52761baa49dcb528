/*
 * Maps a column-tree node back to the Arrow type it was written as, reversing the conversions in
 * storable_node. target_type starts from the type the stored data reads back as and checks that
 * this type is the form the writer produces for the recorded "type" kind. It then builds the
 * original type and applies any time zone or map names on top. A recorded member that does not fit
 * the stored type returns an invalid-file error naming the column, and so does an Arrow factory
 * that rejects the recorded parameters. outer_type then wraps the result in run-end encoding where
 * the node records "run_ends".
 */
#include "arrow/restore_types.h"

#include <arrow/extension_type.h>

#include "arrow/arrow_util.h"

namespace vesk::restore_detail {

// The text is what the writer records from Arrow's name for the run-end type. "int16" and "int32"
// select those widths; every other text, an empty one included, gives int64.
TypePtr run_end_type(const std::string& text) {
  if (text == "int16") return arrow::int16();
  if (text == "int32") return arrow::int32();
  return arrow::int64();
}

namespace {

// Builds the invalid-file error shared by every refusal below, for example: column 'x': time zone
// does not fit its stored type int64.
CoreError misfit(const ColumnDescriptor& d, const std::string& what, const arrow::DataType& stored) {
  return CoreError::invalid_file("column '" + d.name + "': " + what + " does not fit its stored type " +
                                 stored.ToString());
}

// Turns an Arrow factory failure, such as a precision a decimal type refuses, into an invalid-file
// error prefixed with the column name. A success passes the type through unchanged.
Result<TypePtr> checked(arrow::Result<TypePtr>&& t, const ColumnDescriptor& d) {
  if (!t.ok()) return fail(CoreError::invalid_file("column '" + d.name + "': " + t.status().message()));
  return std::move(t).ValueUnsafe();
}

// The recorded unit is the Arrow TimeUnit enum value that the writer cast to an integer, so
// casting back restores it directly.
arrow::TimeUnit::type unit_of(const StoredType& t) { return static_cast<arrow::TimeUnit::type>(t.unit); }

// The type a node comes back as (before extension types are wrapped), from the type the
// specified rules give it and its members. `number_items`: the node is a "__deltas" leaf
// describing the Int64 items of a list of numbers.
bool is_struct_of(const TypePtr& t, std::initializer_list<arrow::Type::type> ids) {
  // True only when `t` is a struct with exactly as many fields as `ids` and field i has type id
  // ids[i], in order. The interval kinds use it to check the struct their parts were split into.
  if (t->id() != arrow::Type::STRUCT || t->num_fields() != static_cast<int>(ids.size())) return false;
  int i = 0;
  for (auto id : ids)
    if (t->field(i++)->type()->id() != id) return false;
  return true;
}

// A union from its struct form: the fields after "__type_ids", with the recorded codes.
Result<TypePtr> union_type_of(const ColumnDescriptor& d, const TypePtr& stored, bool dense) {
  // Field 0 of the stored struct must be the Int8 type ids, and each later field pairs with one
  // recorded code in order, so three fields need two codes. Example: struct<__type_ids: int8, a:
  // int32, b: utf8> with codes {0, 1} becomes union<a: int32 = 0, b: utf8 = 1>, dense or sparse as
  // `dense` says.
  const auto& codes = d.extras.type_codes;
  if (stored->id() != arrow::Type::STRUCT || stored->num_fields() < 1 ||
      stored->field(0)->type()->id() != arrow::Type::INT8 ||
      codes.size() != static_cast<size_t>(stored->num_fields() - 1))
    return fail(
        misfit(d, "type \"" + d.extras.type + "\" with " + std::to_string(codes.size()) + " type codes", *stored));
  // The fields after the type ids are copied unchanged, with their names and nullable flags.
  arrow::FieldVector fields(stored->fields().begin() + 1, stored->fields().end());
  std::vector<int8_t> c8(codes.begin(), codes.end());
  if (dense) return checked(arrow::DenseUnionType::Make(std::move(fields), std::move(c8)), d);
  return checked(arrow::SparseUnionType::Make(std::move(fields), std::move(c8)), d);
}

// The map type with the recorded field names and sorted flag.
TypePtr named_map(const ColumnDescriptor& d, const TypePtr& stored) {
  // `stored` must already be a map, since target_type checks the id before calling. The names are
  // read by position: index 0 names the entries struct, 1 the key and 2 the item. With no names,
  // the stored key and item fields stay, the entries struct is named "entries", and only the
  // sorted flag changes.
  const auto& map = static_cast<const arrow::MapType&>(*stored);
  const auto& names = d.extras.map_names;
  auto key = names.empty() ? map.key_field() : map.key_field()->WithName(names[1]);
  auto item = names.empty() ? map.item_field() : map.item_field()->WithName(names[2]);
  auto entries = arrow::field(names.empty() ? "entries" : names[0], arrow::struct_({key, item}), false);
  return std::make_shared<arrow::MapType>(std::move(entries), d.extras.keys_sorted);
}

}  // namespace

Result<TypePtr> target_type(const ColumnDescriptor& d, const TypePtr& stored, bool number_items,
                            const TypePtr& dictionary_values) {
  const ColumnExtras& e = d.extras;
  TypePtr t = stored;
  const auto id = stored->id();
  // A "type" member names the kind the column was stored through. Each case checks the stored id
  // against the form the writer produces for that kind, then builds the original type from it.
  if (!e.type.empty()) {
    const auto st = parse_stored_type(e.type);
    // need(ok) fails when the condition is false or when the text did not parse, so need(true) on
    // its own refuses a "type" member that cannot be parsed.
    auto need = [&](bool ok) -> Status {
      if (!ok || !st) return fail(misfit(d, "type \"" + e.type + "\"", *stored));
      return {};
    };
    VESK_RETURN_IF_ERROR(need(true));
    const bool decimal =
        st->kind == StoredAs::Decimal32 || st->kind == StoredAs::Decimal64 || st->kind == StoredAs::Decimal256;
    // The stored Decimal128 or binary values do not carry the original precision and scale, so
    // every stored-through decimal needs both.
    if (decimal && (!e.precision || !e.scale))
      return fail(misfit(d, "type \"" + e.type + "\" without precision and scale", *stored));
    switch (st->kind) {
      case StoredAs::None:
        break;
      case StoredAs::Float16: {
        // Half floats are stored as their UInt16 bits. As number items they come back through
        // Int64, like any other list of numbers.
        VESK_RETURN_IF_ERROR(need(id == (number_items ? arrow::Type::INT64 : arrow::Type::UINT16)));
        t = arrow::float16();
        break;
      }
      case StoredAs::Time32: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::INT32));
        t = arrow::time32(unit_of(*st));
        break;
      }
      case StoredAs::Time64: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::INT64));
        t = arrow::time64(unit_of(*st));
        break;
      }
      case StoredAs::Duration: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::INT64));
        t = arrow::duration(unit_of(*st));
        break;
      }
      case StoredAs::FixedSizeBinary: {
        VESK_RETURN_IF_ERROR(need(!number_items && (id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY)));
        // The byte width comes from the size in the type text. The stored form is binary or large
        // binary, whichever the writer chose for the column's total bytes.
        VESK_ASSIGN_OR_RETURN(t, checked(arrow::FixedSizeBinaryType::Make(static_cast<int32_t>(st->size)), d));
        break;
      }
      case StoredAs::Decimal32: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::DECIMAL128));
        VESK_ASSIGN_OR_RETURN(t, checked(arrow::Decimal32Type::Make(*e.precision, *e.scale), d));
        break;
      }
      case StoredAs::Decimal64: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::DECIMAL128));
        VESK_ASSIGN_OR_RETURN(t, checked(arrow::Decimal64Type::Make(*e.precision, *e.scale), d));
        break;
      }
      case StoredAs::Decimal256: {
        // Decimal256 is stored as Decimal128 when every value fits 128 bits and as 32-byte binary
        // otherwise, so both ids are accepted.
        VESK_RETURN_IF_ERROR(need(!number_items && (id == arrow::Type::DECIMAL128 || id == arrow::Type::BINARY)));
        VESK_ASSIGN_OR_RETURN(t, checked(arrow::Decimal256Type::Make(*e.precision, *e.scale), d));
        break;
      }
      case StoredAs::Null: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::BOOL));
        t = arrow::null();
        break;
      }
      case StoredAs::LargeList: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::LIST));
        // The list's item field, with its name and nullable flag, carries over into the restored
        // type.
        t = arrow::large_list(static_cast<const arrow::ListType&>(*stored).value_field());
        break;
      }
      case StoredAs::FixedSizeList: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::LIST));
        t = arrow::fixed_size_list(static_cast<const arrow::ListType&>(*stored).value_field(),
                                   static_cast<int32_t>(st->size));
        break;
      }
      case StoredAs::LargeString: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::STRING));
        t = arrow::large_utf8();
        break;
      }
      case StoredAs::LargeBinary: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::BINARY));
        t = arrow::large_binary();
        break;
      }
      case StoredAs::StringView: {
        VESK_RETURN_IF_ERROR(need(!number_items && (id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING)));
        t = arrow::utf8_view();
        break;
      }
      case StoredAs::BinaryView: {
        VESK_RETURN_IF_ERROR(need(!number_items && (id == arrow::Type::BINARY || id == arrow::Type::LARGE_BINARY)));
        t = arrow::binary_view();
        break;
      }
      case StoredAs::MonthInterval: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::INT32));
        t = arrow::month_interval();
        break;
      }
      case StoredAs::DayTimeInterval: {
        VESK_RETURN_IF_ERROR(need(!number_items && is_struct_of(stored, {arrow::Type::INT32, arrow::Type::INT32})));
        t = arrow::day_time_interval();
        break;
      }
      case StoredAs::MonthDayNanoInterval: {
        VESK_RETURN_IF_ERROR(
            need(!number_items && is_struct_of(stored, {arrow::Type::INT32, arrow::Type::INT32, arrow::Type::INT64})));
        t = arrow::month_day_nano_interval();
        break;
      }
      case StoredAs::ListView: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::LIST));
        t = arrow::list_view(static_cast<const arrow::ListType&>(*stored).value_field());
        break;
      }
      case StoredAs::LargeListView: {
        VESK_RETURN_IF_ERROR(need(!number_items && id == arrow::Type::LIST));
        t = arrow::large_list_view(static_cast<const arrow::ListType&>(*stored).value_field());
        break;
      }
      case StoredAs::Dictionary: {
        // The stored type is the integer index type. The values' type must be supplied, and the
        // node must have its dictionary.
        VESK_RETURN_IF_ERROR(
            need(!number_items && arrow::is_integer(id) && !d.dictionary.empty() && dictionary_values));
        VESK_ASSIGN_OR_RETURN(t, checked(arrow::DictionaryType::Make(stored, dictionary_values, e.ordered), d));
        break;
      }
      case StoredAs::SparseUnion:
      case StoredAs::DenseUnion: {
        VESK_RETURN_IF_ERROR(need(!number_items));
        VESK_ASSIGN_OR_RETURN(t, union_type_of(d, stored, st->kind == StoredAs::DenseUnion));
        break;
      }
      case StoredAs::EmptyStruct: {
        // The single field is the null-typed child the writer adds to give an empty struct its
        // length; it is dropped here.
        VESK_RETURN_IF_ERROR(need(!number_items && stored->id() == arrow::Type::STRUCT && stored->num_fields() == 1));
        t = arrow::struct_(arrow::FieldVector{});
        break;
      }
      case StoredAs::Int8:
      case StoredAs::Int16:
      case StoredAs::Int32:
      case StoredAs::UInt8:
      case StoredAs::UInt16:
      case StoredAs::UInt32:
      case StoredAs::UInt64:
      case StoredAs::Float32:
      case StoredAs::Float64: {
        // These kinds occur only as item types of a list of numbers, rebuilt as Int64; for
        // example, a "__deltas" leaf recorded as UInt8 gives uint8 items. Each kind appears once
        // in the table, so the loop picks exactly one type.
        VESK_RETURN_IF_ERROR(need(number_items && id == arrow::Type::INT64));
        static const std::pair<StoredAs, TypePtr> kItems[] = {
            {StoredAs::Int8, arrow::int8()},       {StoredAs::Int16, arrow::int16()},
            {StoredAs::Int32, arrow::int32()},     {StoredAs::UInt8, arrow::uint8()},
            {StoredAs::UInt16, arrow::uint16()},   {StoredAs::UInt32, arrow::uint32()},
            {StoredAs::UInt64, arrow::uint64()},   {StoredAs::Float32, arrow::float32()},
            {StoredAs::Float64, arrow::float64()},
        };
        for (const auto& [k, type] : kItems)
          if (k == st->kind) t = type;
        break;
      }
    }
  } else if (e.precision || e.scale) {
    // Without a "type" member, precision and scale describe a Decimal128 column. The writer
    // records them only when they differ from the 38 and 10 of its storage; for example, 20 and 4
    // give decimal128(20, 4). Both must be present.
    if (id != arrow::Type::DECIMAL128 || !e.precision || !e.scale)
      return fail(misfit(d, "precision and scale", *stored));
    VESK_ASSIGN_OR_RETURN(t, checked(arrow::Decimal128Type::Make(*e.precision, *e.scale), d));
  }
  // The time zone and map checks look at the stored id and replace whatever type the switch
  // produced. The timestamp keeps the stored unit.
  if (!e.tz.empty()) {
    if (id != arrow::Type::TIMESTAMP) return fail(misfit(d, "time zone", *stored));
    t = arrow::timestamp(static_cast<const arrow::TimestampType&>(*stored).unit(), e.tz);
  }
  // Either recorded names or a sorted flag rebuild the map. A sorted map with no names keeps the
  // stored field names.
  if (!e.map_names.empty() || e.keys_sorted) {
    if (id != arrow::Type::MAP) return fail(misfit(d, "map field names", *stored));
    t = named_map(d, stored);
  }
  return t;
}

// The type a node comes back as: its values' type, run-end encoded where "run_ends" says so.
TypePtr outer_type(const ColumnDescriptor& d, TypePtr values) {
  // Without a "run_ends" member the type stays as it is. Otherwise the values' type becomes the
  // values child of a run-end-encoded type whose index width run_end_type picks.
  if (d.extras.run_ends.empty()) return values;
  return arrow::run_end_encoded(run_end_type(d.extras.run_ends), std::move(values));
}

}  // namespace vesk::restore_detail
