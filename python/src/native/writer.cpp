// Compression with the writer options the package's own layers choose.
#include "arrow_exchange.h"
#include "native_api.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/reader.h>

#include "container/writer.h"

namespace vnative {

namespace {

// Whether two types differ at most in the names of their fields (Arrow's C data interface
// names a map's fields "entries", "key" and "value" whatever they were).
bool same_but_names(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.id() != b.id() || a.num_fields() != b.num_fields()) return false;
  if (a.num_fields() == 0) return a.Equals(b);
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto &fa = *a.field(i), &fb = *b.field(i);
    if (fa.nullable() != fb.nullable() || !same_but_names(*fa.type(), *fb.type())) return false;
  }
  switch (a.id()) {
    case arrow::Type::MAP:
      return static_cast<const arrow::MapType&>(a).keys_sorted() == static_cast<const arrow::MapType&>(b).keys_sorted();
    case arrow::Type::FIXED_SIZE_LIST:
      return static_cast<const arrow::FixedSizeListType&>(a).list_size() ==
             static_cast<const arrow::FixedSizeListType&>(b).list_size();
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      return static_cast<const arrow::UnionType&>(a).type_codes() ==
             static_cast<const arrow::UnionType&>(b).type_codes();
    default:
      return true;
  }
}

std::shared_ptr<arrow::ArrayData> named_as(const std::shared_ptr<arrow::ArrayData>& data,
                                           const std::shared_ptr<arrow::DataType>& type) {
  auto out = data->Copy();
  out->type = type;
  if (type->id() == arrow::Type::MAP) {
    out->child_data[0] = named_as(data->child_data[0], static_cast<const arrow::MapType&>(*type).value_type());
  } else {
    for (size_t i = 0; i < out->child_data.size() && i < static_cast<size_t>(type->num_fields()); ++i)
      out->child_data[i] = named_as(data->child_data[i], type->field(static_cast<int>(i))->type());
  }
  return out;
}

// The batch with the field names of `given` (an IPC-serialised schema of the caller's table)
// where only names differ; unchanged when the schema cannot be read or does not match.
std::shared_ptr<arrow::RecordBatch> with_given_names(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                     vesk::ByteSpan serialized) {
  arrow::io::BufferReader reader(std::make_shared<arrow::Buffer>(serialized.data(), serialized.size()));
  arrow::ipc::DictionaryMemo memo;
  auto given = arrow::ipc::ReadSchema(&reader, &memo);
  if (!given.ok() || (*given)->num_fields() != batch->num_columns()) return batch;
  arrow::FieldVector fields = batch->schema()->fields();
  std::vector<std::shared_ptr<arrow::ArrayData>> columns;
  bool changed = false;
  for (int i = 0; i < batch->num_columns(); ++i) {
    const auto& type = (*given)->field(i)->type();
    auto data = batch->column_data(i);
    if (!type->Equals(*data->type) && same_but_names(*data->type, *type)) {
      data = named_as(data, type);
      fields[static_cast<size_t>(i)] = fields[static_cast<size_t>(i)]->WithType(type);
      changed = true;
    }
    columns.push_back(std::move(data));
  }
  if (!changed) return batch;
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch->schema()->metadata()), batch->num_rows(),
                                  std::move(columns));
}

PyObject* fn_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"table",     "profile", "strategy", "u64_only", "record_nullability",
                                        "selection", "exact",   "schema"};
    PyObject* a[8];
    if (!vpy::bind("compress", args, kwargs, names, 1, a)) return nullptr;
    std::string strategy_name = "auto", profile_name = "balanced", selection_name = "specified";
    bool u64_only = false, record_nullability = false, exact = false;
    if (a[1] && !vpy::to_str(a[1], "profile", profile_name)) return nullptr;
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
    if (selection_name == "specified") {
      selection = vesk::Selection::Specified;
    } else if (selection_name == "searched") {
      selection = vesk::Selection::Searched;
    } else {
      return vpy::raise_value("unknown selection '" + selection_name + "'. Use: specified|searched");
    }
    std::shared_ptr<arrow::Schema> as_given;
    std::shared_ptr<arrow::RecordBatch> batch = vpy::import_table(a[0], &as_given, exact);
    if (!batch) return nullptr;
    if (a[7] && a[7] != Py_None) {
      BufferView schema;
      if (!schema.acquire(a[7], "schema")) return nullptr;
      batch = with_given_names(batch, schema.bytes());
    }
    vesk::WriterConfig config;
    config.strategy = *strategy;
    config.profile = *profile;
    config.u64_only = u64_only;
    config.record_nullability = record_nullability || exact;
    config.keep_map_order = exact;
    config.footer_checksum = exact;
    config.selection = selection;
    // A dictionary cache that dies with the call would only cost training time.
    if (selection == vesk::Selection::Searched) config.dict_cache = nullptr;
    auto bytes = vpy::without_gil([&] { return vesk::compress_batch(config, *batch, as_given.get()); });
    if (!bytes) return vpy::raise_core(bytes.error());
    return to_py_bytes(*bytes);
  });
}

}  // namespace

PyMethodDef kWriterFunctions[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn_compress)), METH_VARARGS | METH_KEYWORDS,
     "compress(table, profile=\"balanced\", strategy=\"auto\", u64_only=False, record_nullability=False, "
     "selection=\"specified\", exact=False, schema=None)\n--\n\n"
     "One record batch (or one-batch table) as container bytes. record_nullability records every\n"
     "field's nullable flag, so that reads give back the schema exactly. selection=\"searched\" keeps,\n"
     "for every numeric segment and string block, the smallest of the blocks and layouts measured for it.\n"
     "exact=True keeps every Arrow type as it is (views, dictionaries, map entry order and names), records\n"
     "nullability and seals the footer with a checksum: what the file API writes. schema: the\n"
     "table's schema serialised (pyarrow.Schema.serialize()), whose field names the import keeps."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
