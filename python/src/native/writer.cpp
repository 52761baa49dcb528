// Compression with the writer options the package's own layers choose.
#include "arrow_exchange.h"
#include "native_api.h"

#include <arrow/api.h>

#include "container/writer.h"

namespace vnative {

namespace {

PyObject* fn_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  return vpy::guarded([&]() -> PyObject* {
    static const char* const names[] = {"table", "profile", "strategy", "u64_only", "record_nullability", "selection"};
    PyObject* a[6];
    if (!vpy::bind("compress", args, kwargs, names, 1, a)) return nullptr;
    std::string strategy_name = "auto", profile_name = "balanced", selection_name = "specified";
    bool u64_only = false, record_nullability = false;
    if (a[1] && !vpy::to_str(a[1], "profile", profile_name)) return nullptr;
    if (a[2] && a[2] != Py_None && !vpy::to_str(a[2], "strategy", strategy_name)) return nullptr;
    if (a[3] && !vpy::to_bool(a[3], "u64_only", u64_only)) return nullptr;
    if (a[4] && !vpy::to_bool(a[4], "record_nullability", record_nullability)) return nullptr;
    if (a[5] && !vpy::to_str(a[5], "selection", selection_name)) return nullptr;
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
    std::shared_ptr<arrow::RecordBatch> batch = vpy::import_table(a[0], &as_given);
    if (!batch) return nullptr;
    vesk::WriterConfig config;
    config.strategy = *strategy;
    config.profile = *profile;
    config.u64_only = u64_only;
    config.record_nullability = record_nullability;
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
     "selection=\"specified\")\n--\n\n"
     "One record batch (or one-batch table) as container bytes. record_nullability records every\n"
     "field's nullable flag, so that reads give back the schema exactly. selection=\"searched\" keeps,\n"
     "for every numeric segment and string block, the smallest of the blocks and layouts measured for it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vnative
