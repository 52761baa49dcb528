// The writer: one Arrow record batch into one container of blocks and an Atlas footer.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "arrow/nested_flatten.h"
#include "codecs/selection.h"
#include "format/byte_io.h"
#include "format/dtype.h"
#include "format/error.h"

namespace vesk {

// Trained string dictionaries by column name, kept by a long-lived writer across batches. The
// writer locks it once to copy it before compressing and once to add new entries after success.
struct DictCache {
  std::mutex mutex;
  std::map<std::string, Bytes> dictionaries;

  size_t size() {
    std::lock_guard lock(mutex);
    return dictionaries.size();
  }
  void clear() {
    std::lock_guard lock(mutex);
    dictionaries.clear();
  }
};

struct WriterConfig {
  // A strategy forced on every numeric block; none for automatic choice.
  std::optional<Strategy> strategy;
  Profile profile = Profile::Speed;
  // Recorded in the strategy mask of numeric segment blocks; changes no block bytes.
  bool u64_only = false;
  // Stable field ids of top-level columns, by name.
  std::map<std::string, uint32_t> field_ids;
  // Consulted and filled only under Archive and Brotli, for top-level string columns of
  // batches without nested columns.
  std::shared_ptr<DictCache> dict_cache = std::make_shared<DictCache>();
  // Specified: the classifier and the string layout rules choose. Searched: every numeric
  // segment and string block takes the smallest of the blocks and layouts measured for it (a
  // forced strategy still forces numeric blocks).
  Selection selection = Selection::Specified;
  // Record every field's nullable flag, so that reads return the schema exactly. Off: a field
  // reads back nullable exactly when its column held nulls, and containers of null-free data
  // stay byte for byte those of a writer without this option (pyarrow fields are nullable by
  // default, so recording the flag would change nearly every footer).
  bool record_nullability = false;
  // Keep map entries in their order and record map field names (the format's writer sorts
  // entries with Utf8 keys), and seal the footer with a checksum that every read verifies.
  // Both on in the file API, off in `compress` and `VeskWriter`, whose containers stay as the
  // format specifies them.
  bool keep_map_order = false;
  bool footer_checksum = false;
};

// The container for one record batch, or the first error of any column. `as_given`, when
// set, is the schema the caller's data had before an import boundary narrowed column types
// (large strings to strings); such columns record their original type.
Result<Bytes> compress_batch(const WriterConfig& config, const arrow::RecordBatch& input,
                             const arrow::Schema* as_given = nullptr);

namespace writer_detail {

// The cross-group trial: whether compressing the members' heads (512 rows each) jointly beats
// compressing them one by one by more than 5%. A failed compression of any sample, like a
// failed joint compression, means grouping does not pay. The compressors are parameters so the
// failure paths can be exercised.
using SampleCompressor = std::function<Result<Bytes>(std::span<const std::string_view>)>;
using JointCompressor =
    std::function<Result<Bytes>(std::span<const std::pair<uint16_t, std::span<const std::string_view>>>)>;
bool cross_group_pays(std::span<const std::span<const std::string_view>> members, const SampleCompressor& single,
                      const JointCompressor& joint);

}  // namespace writer_detail

}  // namespace vesk
