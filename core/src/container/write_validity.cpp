// What the specified format cannot say about a batch: the storable form of its columns (exact
// types, metadata), and the validity leaves that no descriptor lists as a child.
#include <arrow/util/bit_run_reader.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include "arrow/storable.h"
#include "codecs/numeric/rle.h"
#include "codecs/wrapping.h"
#include "container/writer_parts.h"
#include "format/checksum.h"

namespace vesk::writer_detail {

namespace {

// The member of a top-level column that an import boundary narrowed to 32-bit offsets.
std::string narrowed_type(const arrow::Schema* as_given, int c, const arrow::DataType& type) {
  if (as_given == nullptr || c >= as_given->num_fields()) return {};
  const auto given = as_given->field(c)->type()->id();
  if (given == arrow::Type::LARGE_STRING && type.id() == arrow::Type::STRING)
    return stored_type_text({StoredAs::LargeString});
  if (given == arrow::Type::LARGE_BINARY && type.id() == arrow::Type::BINARY)
    return stored_type_text({StoredAs::LargeBinary});
  return {};
}

}  // namespace

Result<StoredBatch> stored_batch(const WriterConfig& config, const arrow::RecordBatch& batch,
                                 const arrow::Schema* as_given) {
  const int ncols = batch.num_columns();
  StoredBatch out;
  out.extras.resize(static_cast<size_t>(ncols));
  out.validity.resize(static_cast<size_t>(ncols));
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (int c = 0; c < ncols; ++c) {
    const auto& field = batch.schema()->field(c);
    const auto& array = batch.column(c);
    if (stores_as_container(*array->type())) {
      fields.push_back(field);
      arrays.push_back(array);
      continue;
    }
    VESK_ASSIGN_OR_RETURN(StorableNode node, storable_node(field.get(), array, config.record_nullability));
    if (auto narrowed = narrowed_type(as_given, c, *array->type()); !narrowed.empty()) node.extras.type = narrowed;
    out.extras[static_cast<size_t>(c)] = std::move(node.extras);
    out.validity[static_cast<size_t>(c)] = std::move(node.validity);
    fields.push_back(arrow::field(field->name(), node.array->type()));
    arrays.push_back(std::move(node.array));
  }
  out.batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch.num_rows(), std::move(arrays));
  return out;
}

// Gives a flat column its members and validity.
void attach_extras(ColumnResult& column, StoredBatch& stored, int c) {
  column.descriptor.extras = std::move(stored.extras[static_cast<size_t>(c)]);
  if (auto& v = stored.validity[static_cast<size_t>(c)]) {
    column.descriptor.extras.validity = 0;
    column.validity.push_back(std::move(v));
  }
}

namespace {

constexpr size_t kValiditySegmentRows = 65536;

// One validity block straight from the bitmap: the run-length block that the Boolean path
// writes for the same rows (runs split at 65535), built from bit runs instead of row by row.
Result<BlockRecord> validity_segment(const uint8_t* bitmap, int64_t start, int64_t rows, uint16_t id,
                                     const WriterConfig& config) {
  rle::RunWriter block;
  bool any_valid = false, any_null = false;
  arrow::internal::BitRunReader reader(bitmap, start, rows);
  for (auto run = reader.NextRun(); run.length > 0; run = reader.NextRun()) {
    (run.set ? any_valid : any_null) = true;
    for (int64_t left = run.length; left > 0;) {
      const auto count = static_cast<uint16_t>(std::min<int64_t>(left, 65535));
      block.add(run.set ? 1 : 0, count);
      left -= count;
    }
  }
  BlockRecord rec;
  VESK_ASSIGN_OR_RETURN(rec.payload, wrap_block(std::move(block).finish(), config.profile));
  rec.z_min = any_null ? 0 : 1;
  rec.z_max = any_valid ? 1 : 0;
  rec.row_count = static_cast<uint32_t>(rows);
  rec.checksum = crc32(rec.payload);
  rec.column_id = id;
  rec.strategy = Strategy::Rle;
  rec.dtype = DType::Boolean;
  rec.u64_only = config.u64_only;
  return rec;
}

// A validity leaf's blocks: 65536-row run-length segments, like any Boolean column; a strategy
// forced by the caller other than run-length takes the ordinary Boolean path.
Result<BlockGroup> validity_blocks(const arrow::Array& validity, uint16_t id, const WriterConfig& config) {
  if (config.strategy && *config.strategy != Strategy::Rle)
    return numeric_blocks(validity, Kind::Boolean, DType::Boolean, id, config);
  const auto& data = *validity.data();
  const int64_t n = validity.length();
  const size_t segments = (static_cast<size_t>(n) + kValiditySegmentRows - 1) / kValiditySegmentRows;
  std::vector<Result<BlockRecord>> slots(segments);
  tbb::parallel_for(size_t{0}, segments, [&](size_t k) {
    const auto start = static_cast<int64_t>(k * kValiditySegmentRows);
    slots[k] = validity_segment(data.buffers[1]->data(), data.offset + start,
                                std::min<int64_t>(n - start, kValiditySegmentRows), id, config);
  });
  if (const CoreError* e = first_error(slots)) return fail(*e);
  BlockGroup group;
  for (auto& rec : slots) group.push_back(std::move(*rec));
  return group;
}

void renumber_validity(ColumnDescriptor& d, const std::vector<uint16_t>& ids) {
  if (d.extras.validity) d.extras.validity = ids[*d.extras.validity];
  for (ColumnDescriptor& child : d.children) renumber_validity(child, ids);
  for (ColumnDescriptor& values : d.dictionary) renumber_validity(values, ids);
}

}  // namespace

// Numbers the validity leaves from `next_id` on, in descriptor order, and compresses them as
// ordinary Boolean columns. Equal validity (columns that are null in the same rows, common in
// real tables) is stored once and shared.
Result<std::vector<BlockGroup>> validity_leaves(const WriterConfig& config, uint32_t next_id,
                                                std::vector<ColumnDescriptor>& descriptors,
                                                std::vector<std::vector<std::shared_ptr<arrow::Array>>>& validity) {
  std::vector<std::pair<uint16_t, std::shared_ptr<arrow::Array>>> leaves;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    std::vector<uint16_t> ids;
    for (auto& v : validity[i]) {
      std::optional<uint16_t> id;
      for (const auto& [other_id, other] : leaves)
        if (other->length() == v->length() && other->Equals(*v)) {
          id = other_id;
          break;
        }
      if (!id) {
        if (next_id >= kContainerColumnId)
          return fail(CoreError::internal("too many physical columns: column ids run out at 65535"));
        id = static_cast<uint16_t>(next_id++);
        leaves.emplace_back(*id, std::move(v));
      }
      ids.push_back(*id);
    }
    if (!ids.empty()) renumber_validity(descriptors[i], ids);
  }
  std::vector<Result<BlockGroup>> slots(leaves.size());
  tbb::parallel_for(size_t{0}, leaves.size(),
                    [&](size_t k) { slots[k] = validity_blocks(*leaves[k].second, leaves[k].first, config); });
  if (const CoreError* e = first_error(slots)) return fail(*e);
  std::vector<BlockGroup> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

KeyValues schema_key_values(const arrow::Schema& schema) {
  KeyValues out;
  if (const auto& md = schema.metadata())
    for (int64_t i = 0; i < md->size(); ++i) out.emplace_back(md->key(i), md->value(i));
  return out;
}

}  // namespace vesk::writer_detail
