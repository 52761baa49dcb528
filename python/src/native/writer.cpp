// Compression with the writer options the package's own layers choose.
#include "arrow_exchange.h"
#include "native_api.h"

#include <arrow/api.h>

#include "container/writer.h"

namespace vnative {

namespace {

// `t` with the map field names of `names` (entries, key, value for every map, in the order a
// depth-first walk over fields meets them; dictionaries and run-end-encoded columns by their
// values): Arrow's C data interface names a map's fields "entries", "key" and "value" whatever
// they were, so the package sends the names beside the data.
std::shared_ptr<arrow::DataType> with_map_names(const std::shared_ptr<arrow::DataType>& t,
                                                const std::vector<std::string>& names, size_t& at) {
  auto fields = [&](const arrow::DataType& type) {
    arrow::FieldVector out;
    // Each child is rebuilt with its type walked recursively; the walk advances the shared `at`,
    // so children are visited in field order and the names list stays in depth-first order.
    for (const auto& f : type.fields()) out.push_back(f->WithType(with_map_names(f->type(), names, at)));
    return out;
  };
  switch (t->id()) {
    case arrow::Type::MAP: {
      const auto& m = static_cast<const arrow::MapType&>(*t);
      std::string e = "entries", k = "key", v = "value";
      // When fewer than three names remain, the map keeps Arrow's default names. `at` still moves
      // on by three, so every later map also falls back. For example, four names and two maps: the
      // first map takes names 0 to 2, and the second finds 6 > 4 and keeps the defaults.
      if (at + 3 <= names.size()) e = names[at], k = names[at + 1], v = names[at + 2];
      at += 3;
      // The map's own three names come first, then the key's subtree, then the value's, so a map
      // nested in the key takes its names before one nested in the value.
      auto key = m.key_field()->WithName(k)->WithType(with_map_names(m.key_type(), names, at));
      auto item = m.item_field()->WithName(v)->WithType(with_map_names(m.item_type(), names, at));
      // The entries field is rebuilt under the given name as a non-nullable struct, and the
      // sorted-keys flag is carried over.
      return std::make_shared<arrow::MapType>(arrow::field(e, arrow::struct_({key, item}), false), m.keys_sorted());
    }
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(*t);
      // Only the value type is walked; the index type and ordered flag stay as they were.
      return arrow::dictionary(d.index_type(), with_map_names(d.value_type(), names, at), d.ordered());
    }
    case arrow::Type::RUN_END_ENCODED: {
      const auto& r = static_cast<const arrow::RunEndEncodedType&>(*t);
      return arrow::run_end_encoded(r.run_end_type(), with_map_names(r.value_type(), names, at));
    }
    // List-like types have one child, so `fields(*t)[0]` walks it exactly once. Fixed-size lists
    // keep their size and unions keep their type codes.
    case arrow::Type::STRUCT:
      return arrow::struct_(fields(*t));
    case arrow::Type::LIST:
      return arrow::list(fields(*t)[0]);
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(fields(*t)[0]);
    case arrow::Type::LIST_VIEW:
      return arrow::list_view(fields(*t)[0]);
    case arrow::Type::LARGE_LIST_VIEW:
      return arrow::large_list_view(fields(*t)[0]);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(fields(*t)[0], static_cast<const arrow::FixedSizeListType&>(*t).list_size());
    case arrow::Type::SPARSE_UNION:
      return arrow::sparse_union(fields(*t), static_cast<const arrow::UnionType&>(*t).type_codes());
    case arrow::Type::DENSE_UNION:
      return arrow::dense_union(fields(*t), static_cast<const arrow::UnionType&>(*t).type_codes());
    // Any other type id comes back as the same pointer, unrenamed.
    default:
      return t;
  }
}

// The array data under `type`, which differs from its own only in field names.
std::shared_ptr<arrow::ArrayData> named_as(const std::shared_ptr<arrow::ArrayData>& data,
                                           const std::shared_ptr<arrow::DataType>& type) {
  // The input data is left as it is; only the copy's type and child pointers are replaced,
  // recursively.
  auto out = data->Copy();
  out->type = type;
  // A dictionary's values sit outside `child_data`, so they are renamed separately, and only when
  // present.
  if (type->id() == arrow::Type::DICTIONARY) {
    if (data->dictionary)
      out->dictionary = named_as(data->dictionary, static_cast<const arrow::DictionaryType&>(*type).value_type());
  } else if (type->id() == arrow::Type::MAP) {
    // A map's single child is its entries struct, which is the map type's value type, so the
    // recursion renames the key and value fields inside it.
    out->child_data[0] = named_as(data->child_data[0], static_cast<const arrow::MapType&>(*type).value_type());
  } else {
    // Bounded by both the child count and the field count, so a mismatch between data and type
    // cannot index past either.
    for (size_t i = 0; i < out->child_data.size() && i < static_cast<size_t>(type->num_fields()); ++i)
      out->child_data[i] = named_as(data->child_data[i], type->field(static_cast<int>(i))->type());
  }
  return out;
}

// Record-batch form: one counter runs across all columns left to right, so a later column's maps
// take names after every map of the earlier columns. Schema metadata and row count are kept.
std::shared_ptr<arrow::RecordBatch> with_map_names(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                   const std::vector<std::string>& names) {
  size_t at = 0;
  arrow::FieldVector fields = batch->schema()->fields();
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  for (int i = 0; i < batch->num_columns(); ++i) {
    auto type = with_map_names(fields[static_cast<size_t>(i)]->type(), names, at);
    fields[static_cast<size_t>(i)] = fields[static_cast<size_t>(i)]->WithType(type);
    columns.push_back(named_as(batch->column_data(i), type));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch->schema()->metadata()), batch->num_rows(),
                                  std::move(columns));
}

// Python `compress`: parses the arguments, imports the table, applies any map names, builds the
// writer config, and compresses with the GIL released.
PyObject* fn_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    // The order of these keywords is also the positional order, and it indexes `a` below.
    static const char* const names[] = {"table",     "profile", "strategy", "u64_only", "record_nullability",
                                        "selection", "exact",   "map_names"};
    PyObject* a[8];
    if (!vpy::bind("compress", args, kwargs, names, 1, a)) return nullptr;
    // Slots left unset by the caller are null and keep these defaults, which match the docstring.
    std::string strategy_name = "auto", profile_name = "balanced", selection_name = "specified";
    bool u64_only = false, record_nullability = false, exact = false;
    if (a[1] && !vpy::to_str(a[1], "profile", profile_name)) return nullptr;
    // `strategy=None` means "auto"; the other options take no None.
    if (a[2] && a[2] != Py_None && !vpy::to_str(a[2], "strategy", strategy_name)) return nullptr;
    if (a[3] && !vpy::to_bool(a[3], "u64_only", u64_only)) return nullptr;
    if (a[4] && !vpy::to_bool(a[4], "record_nullability", record_nullability)) return nullptr;
    if (a[5] && !vpy::to_str(a[5], "selection", selection_name)) return nullptr;
    if (a[6] && !vpy::to_bool(a[6], "exact", exact)) return nullptr;
    auto strategy = vesk::strategy_from_request_name(strategy_name);
    if (!strategy) {
      return vpy::raise_value("unknown strategy '" + strategy_name + "'. Use: auto|rle|delta|dict|bitslab|lz4");
    }
    auto profile = vesk::profile_from_request_name(profile_name);
    if (!profile) return vpy::raise_value("unknown profile '" + profile_name + "'. Use: speed|balanced|archive|brotli");
    vesk::Selection selection;
    // Matched exactly and case-sensitively, like the lookups above.
    if (selection_name == "specified") {
      selection = vesk::Selection::Specified;
    } else if (selection_name == "searched") {
      selection = vesk::Selection::Searched;
    } else {
      return vpy::raise_value("unknown selection '" + selection_name + "'. Use: specified|searched");
    }
    std::shared_ptr<arrow::Schema> as_given;
    // `as_given` receives the schema as the caller gave it and is handed to the compressor
    // alongside the imported batch.
    std::shared_ptr<arrow::RecordBatch> batch = vpy::import_table(a[0], &as_given, exact);
    if (!batch) return nullptr;
    // Any Python sequence of strings works. A negative size or a null item means Python has
    // already set an exception, so returning null raises it.
    if (a[7] && a[7] != Py_None) {
      std::vector<std::string> names;
      const Py_ssize_t n = PySequence_Size(a[7]);
      if (n < 0) return nullptr;
      for (Py_ssize_t i = 0; i < n; ++i) {
        // `PySequence_GetItem` returns a new reference, hence `steal`.
        vpy::Ref item = vpy::Ref::steal(PySequence_GetItem(a[7], i));
        if (!item) return nullptr;
        std::string name;
        if (!vpy::to_str(item.get(), "map_names", name)) return nullptr;
        names.push_back(std::move(name));
      }
      // An empty list still rebuilds the batch, with every map keeping its default names.
      batch = with_map_names(batch, names);
    }
    vesk::WriterConfig config;
    config.strategy = *strategy;
    config.profile = *profile;
    config.u64_only = u64_only;
    // `exact` turns on nullability recording, map order and the footer checksum, whatever the
    // other flags say.
    config.record_nullability = record_nullability || exact;
    config.keep_map_order = exact;
    config.footer_checksum = exact;
    config.selection = selection;
    // A dictionary cache that dies with the call would only cost training time.
    if (selection == vesk::Selection::Searched) config.dict_cache = nullptr;
    // Only the compression runs without the GIL; the lambda touches no Python objects.
    auto bytes = vpy::without_gil([&] { return vesk::compress_batch(config, *batch, as_given.get()); });
    // A core error becomes a Python exception; success is copied into a `bytes` object.
    if (!bytes) return vpy::raise_core(bytes.error());
    return to_py_bytes(*bytes);
  });
}

}  // namespace

// The null sentinel ends the table. The cast through `void (*)()` lets the three-argument function
// sit in a `PyCFunction` slot, as `METH_KEYWORDS` requires. The "--" line gives Python the text
// signature.
PyMethodDef kWriterFunctions[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_compress)), METH_VARARGS | METH_KEYWORDS,
     "compress(table, profile=\"balanced\", strategy=\"auto\", u64_only=False, record_nullability=False, "
     "selection=\"specified\", exact=False, map_names=None)\n--\n\n"
     "One record batch (or one-batch table) as container bytes. record_nullability records every\n"
     "field's nullable flag, so that reads give back the schema exactly. selection=\"searched\" keeps,\n"
     "for every numeric segment and string block, the smallest of the blocks and layouts measured for it.\n"
     "exact=True keeps every Arrow type as it is (views, dictionaries, map entry order and names), records\n"
     "nullability and seals the footer with a checksum: what the file API writes. map_names: the\n"
     "entries, key and value names of every map, depth first (the C data interface loses them)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
