#include "table/scan.h"

#include <arrow/compute/api.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "arrow/arrow_util.h"
#include "arrow/dtype_arrow.h"

namespace vesk::table {

namespace {

std::string dtype_name(DType t) { return std::string(dtype_variant_name(t)); }

CoreError incompatible_default(const DefaultValue& v, DType t) {
  return CoreError::schema_evolution("literal default " + v.display() + " incompatible with dtype " + dtype_name(t));
}

template <class N>
CoreError overflowing_default(N value, DType t) {
  return CoreError::schema_evolution("literal default " + std::to_string(value) + " overflows " + dtype_name(t));
}

// The unsigned value of an unsigned target's default: UInt, or an Int of zero or more (the log
// reads small UInt defaults back as Int).
Result<uint64_t> unsigned_default(const DefaultValue& v, DType t, uint64_t max) {
  if (const auto* u = std::get_if<uint64_t>(&v.value)) {
    if (*u > max) return fail(overflowing_default(*u, t));
    return *u;
  }
  if (const auto* i = std::get_if<int64_t>(&v.value)) {
    if (*i < 0) return fail(incompatible_default(v, t));
    if (static_cast<uint64_t>(*i) > max) return fail(overflowing_default(*i, t));
    return static_cast<uint64_t>(*i);
  }
  return fail(incompatible_default(v, t));
}

Result<int64_t> signed_default(const DefaultValue& v, DType t, int64_t min, int64_t max) {
  const auto* i = std::get_if<int64_t>(&v.value);
  if (i == nullptr) return fail(incompatible_default(v, t));
  if (*i < min || *i > max) return fail(overflowing_default(*i, t));
  return *i;
}

Result<std::shared_ptr<arrow::Scalar>> default_scalar(const DefaultValue& v, DType t) {
  using std::make_shared;
  switch (t) {
    case DType::UInt8: {
      VESK_ASSIGN_OR_RETURN(uint64_t u, unsigned_default(v, t, std::numeric_limits<uint8_t>::max()));
      return make_shared<arrow::UInt8Scalar>(static_cast<uint8_t>(u));
    }
    case DType::UInt16: {
      VESK_ASSIGN_OR_RETURN(uint64_t u, unsigned_default(v, t, std::numeric_limits<uint16_t>::max()));
      return make_shared<arrow::UInt16Scalar>(static_cast<uint16_t>(u));
    }
    case DType::UInt32: {
      VESK_ASSIGN_OR_RETURN(uint64_t u, unsigned_default(v, t, std::numeric_limits<uint32_t>::max()));
      return make_shared<arrow::UInt32Scalar>(static_cast<uint32_t>(u));
    }
    case DType::UInt64: {
      VESK_ASSIGN_OR_RETURN(uint64_t u, unsigned_default(v, t, std::numeric_limits<uint64_t>::max()));
      return make_shared<arrow::UInt64Scalar>(u);
    }
    case DType::Int8: {
      VESK_ASSIGN_OR_RETURN(int64_t i, signed_default(v, t, INT8_MIN, INT8_MAX));
      return make_shared<arrow::Int8Scalar>(static_cast<int8_t>(i));
    }
    case DType::Int16: {
      VESK_ASSIGN_OR_RETURN(int64_t i, signed_default(v, t, INT16_MIN, INT16_MAX));
      return make_shared<arrow::Int16Scalar>(static_cast<int16_t>(i));
    }
    case DType::Int32: {
      VESK_ASSIGN_OR_RETURN(int64_t i, signed_default(v, t, INT32_MIN, INT32_MAX));
      return make_shared<arrow::Int32Scalar>(static_cast<int32_t>(i));
    }
    case DType::Int64: {
      VESK_ASSIGN_OR_RETURN(int64_t i, signed_default(v, t, INT64_MIN, INT64_MAX));
      return make_shared<arrow::Int64Scalar>(i);
    }
    case DType::Float32:
      // The narrowing conversion rounds to nearest; out-of-range values become infinities.
      if (const auto* d = std::get_if<double>(&v.value)) return make_shared<arrow::FloatScalar>(static_cast<float>(*d));
      break;
    case DType::Float64:
      if (const auto* d = std::get_if<double>(&v.value)) return make_shared<arrow::DoubleScalar>(*d);
      break;
    case DType::Boolean:
      if (const auto* b = std::get_if<bool>(&v.value)) return make_shared<arrow::BooleanScalar>(*b);
      break;
    case DType::Utf8:
      if (const auto* s = std::get_if<std::string>(&v.value)) return make_shared<arrow::StringScalar>(*s);
      break;
    default:
      break;
  }
  return fail(incompatible_default(v, t));
}

// Failures that Arrow itself would report when assembling a batch, phrased as it does.
CoreError arrow_invalid(const std::string& text) { return CoreError::arrow(arrow::Status::Invalid(text)); }

}  // namespace

std::shared_ptr<arrow::DataType> cast_target_type(DType target) {
  if (target == DType::Decimal128) return arrow::decimal128(38, 0);
  return dtype_to_arrow(target);
}

Result<std::shared_ptr<arrow::Array>> fill_with_default(const DefaultValue& value, DType target, int64_t rows) {
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Scalar> scalar, default_scalar(value, target));
  if (const auto* s = std::get_if<std::string>(&value.value)) {
    // Arrow repeats the value without checking that its 32-bit offsets can hold the total.
    const uint64_t limit = std::numeric_limits<int32_t>::max();
    if (!s->empty() && rows > 0 && static_cast<uint64_t>(rows) > limit / s->size()) {
      return fail(CoreError::arrow(
          arrow::Status::CapacityError("array cannot contain more than ", limit, " bytes, have ",
                                       u128_to_string(static_cast<u128>(s->size()) * static_cast<u128>(rows)))));
    }
  }
  return from_arrow(arrow::MakeArrayFromScalar(*scalar, rows));
}

Result<ProjectionPlan> build_projection_plan(const TableSchema& target, const TableSchema* stamped) {
  ProjectionPlan plan;
  plan.entries.reserve(target.fields.size());
  for (const SchemaField& g : target.fields) {
    const SchemaField* h = stamped != nullptr ? stamped->field_by_id(g.field_id) : nullptr;
    if (h != nullptr) {
      if (h->dtype != g.dtype && !is_permitted_promotion(h->dtype, g.dtype)) {
        return fail(CoreError::schema_evolution("field_id " + std::to_string(g.field_id) + " ('" + g.name +
                                                "'): dtype change " + dtype_name(h->dtype) + " \xE2\x86\x92 " +
                                                dtype_name(g.dtype) + " is not a permitted promotion"));
      }
      plan.entries.emplace_back(DecodeEntry{h->name, g.name, h->dtype, g.dtype, g.nullable});
      auto& cols = plan.file_physical_columns;
      if (std::find(cols.begin(), cols.end(), h->name) == cols.end()) cols.push_back(h->name);
      continue;
    }
    if (!g.nullable && !g.default_value) {
      return fail(CoreError::field_missing("field_id " + std::to_string(g.field_id) + " ('" + g.name +
                                           "') is non-nullable and has no default, but is absent from the file"));
    }
    plan.entries.emplace_back(FillEntry{g.name, g.dtype, g.default_value, g.nullable});
  }
  return plan;
}

// ---- VeskScan ----

VeskScan::VeskScan(std::optional<TableSchema> target, std::string root, std::vector<FileManifest> files,
                   std::map<uint32_t, TableSchema> schemas)
    : target_(std::move(target)), root_(std::move(root)), files_(std::move(files)), schemas_(std::move(schemas)) {}

// Not noexcept: moving during a step is a programming error that the assertion reports by throwing.
// NOLINTNEXTLINE(performance-noexcept-move-constructor)
VeskScan::VeskScan(VeskScan&& other)
    : target_(std::move(other.target_)),
      root_(std::move(other.root_)),
      files_(std::move(other.files_)),
      schemas_(std::move(other.schemas_)),
      position_(other.position_),
      plans_(std::move(other.plans_)),
      predicate_(std::move(other.predicate_)) {
  VESK_ASSERT(!other.busy_.load(), "a VeskScan was moved during a step");
}

// As the move constructor.
// NOLINTNEXTLINE(performance-noexcept-move-constructor)
VeskScan& VeskScan::operator=(VeskScan&& other) {
  if (this == &other) return *this;
  VESK_ASSERT(!busy_.load() && !other.busy_.load(), "a VeskScan was moved during a step");
  target_ = std::move(other.target_);
  root_ = std::move(other.root_);
  files_ = std::move(other.files_);
  schemas_ = std::move(other.schemas_);
  position_ = other.position_;
  plans_ = std::move(other.plans_);
  predicate_ = std::move(other.predicate_);
  return *this;
}

Result<VeskScan> VeskScan::create(const VeskTable& table) {
  VESK_ASSIGN_OR_RETURN(TableSnapshot snap, table.snapshot());
  std::optional<TableSchema> target;
  if (const TableSchema* current = snap.current_schema()) target = *current;
  std::vector<FileManifest> files;
  files.reserve(snap.live_files.size());
  // live_files is ordered by the bytes of the paths; replay gives every live file a manifest.
  for (const std::string& path : snap.live_files) {
    auto it = snap.manifests.find(path);
    files.push_back(it != snap.manifests.end() ? it->second : FileManifest::empty(path));
  }
  return VeskScan(std::move(target), table.root(), std::move(files), std::move(snap.schemas));
}

Result<VeskScan> scan(const VeskTable& table) { return VeskScan::create(table); }

std::shared_ptr<const ProjectionPlan> VeskScan::cached_plan(std::optional<uint32_t> schema_id) const {
  auto it = plans_.find(schema_id);
  return it == plans_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const ProjectionPlan>> VeskScan::plan_for(const FileManifest& manifest) {
  if (auto cached = cached_plan(manifest.schema_id)) return cached;
  if (!target_) {
    return fail(
        CoreError::schema_evolution("scan has no target schema; call VeskTable::evolve_schema first or pass one via "
                                    "VeskScan::with_target_schema"));
  }
  const TableSchema* stamped = nullptr;
  if (manifest.schema_id) {
    auto it = schemas_.find(*manifest.schema_id);
    if (it != schemas_.end()) stamped = &it->second;
  }
  VESK_ASSIGN_OR_RETURN(ProjectionPlan built, build_projection_plan(*target_, stamped));
  auto plan = std::make_shared<const ProjectionPlan>(std::move(built));
  plans_.emplace(manifest.schema_id, plan);
  return plan;
}

Result<VeskScan::Batch> VeskScan::materialize(const ProjectionPlan& plan, const FileManifest& manifest) const {
  std::shared_ptr<arrow::RecordBatch> decoded;
  int64_t rows = 0;
  if (plan.file_physical_columns.empty()) {
    // Nothing to decode: the file is not even opened.
    if (manifest.row_count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(arrow_invalid("row count " + std::to_string(manifest.row_count) + " of " + manifest.path +
                                " exceeds the range of an array length"));
    rows = static_cast<int64_t>(manifest.row_count);
  } else {
    // A log path never leads outside the table's data directory.
    VESK_ASSIGN_OR_RETURN(std::string path, resolve_data_path(root_, manifest.path));
    const Predicate* predicate = predicate_ ? &*predicate_ : nullptr;
    VESK_ASSIGN_OR_RETURN(decoded,
                          read_container_file(path, {.predicate = predicate, .columns = plan.file_physical_columns}));
    rows = decoded->num_rows();
  }

  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  fields.reserve(plan.entries.size());
  columns.reserve(plan.entries.size());
  for (const PlanEntry& entry : plan.entries) {
    if (const auto* d = std::get_if<DecodeEntry>(&entry)) {
      // Looked up in the schema: the batch's own lookup error would print its data.
      auto found = arrow::FieldRef(d->physical_name).FindOne(*decoded->schema());
      if (!found.ok()) return fail(from_arrow(found.status()));
      // The column as the reader restored it (nulls, decimal scale, time zone, exact type);
      // casts and defaults apply to that.
      const int index = found->indices().front();
      std::shared_ptr<arrow::Array> column = decoded->column(index);
      const auto& file_field = decoded->schema()->field(index);
      std::shared_ptr<arrow::DataType> type;
      // The dtype the file really holds: appends of earlier releases were not checked against
      // the schema, so it may differ from the one the file is stamped with.
      const auto& own = *column->type();
      const DType held = arrow_type_supported(own) ? dtype_for_arrow(own) : d->file_dtype;
      if (held != d->file_dtype && held != d->target_dtype) {
        if (!is_permitted_promotion(held, d->target_dtype))
          return fail(CoreError::schema_evolution("data file " + manifest.path + " cannot be read: its column '" +
                                                  d->physical_name + "' is " + dtype_name(held) + ", and " +
                                                  dtype_name(held) + " \xE2\x86\x92 " + dtype_name(d->target_dtype) +
                                                  " is not a permitted promotion"));
        type = cast_target_type(d->target_dtype);
        VESK_RETURN_IF_ERROR(ensure_compute_initialized());
        VESK_ASSIGN_OR_RETURN(column,
                              from_arrow(arrow::compute::Cast(*column, type, arrow::compute::CastOptions::Safe())));
      } else if (d->file_dtype == d->target_dtype) {
        // The column's own type where it refines the dtype (decimal scale, time zone) or was
        // stored through it (time32 through int32); a column of another type keeps the
        // dtype's type, and assembly refuses it.
        const bool refines = arrow_type_supported(own) ? dtype_for_arrow(own) == d->target_dtype : true;
        type = refines ? column->type() : dtype_to_arrow(d->target_dtype);
      } else {
        type = cast_target_type(d->target_dtype);
        VESK_RETURN_IF_ERROR(ensure_compute_initialized());
        // A column stored through the file's dtype (time32 through int32, say) is cast from
        // that storage type, the only one the promotions know.
        const auto storage = dtype_to_arrow(d->file_dtype);
        if (!column->type()->Equals(*storage)) {
          auto view = column->View(storage);
          if (view.ok()) column = *view;
        }
        VESK_ASSIGN_OR_RETURN(column,
                              from_arrow(arrow::compute::Cast(*column, type, arrow::compute::CastOptions::Safe())));
      }
      // The file's own field metadata travels along, as a plain read of the file keeps it.
      fields.push_back(arrow::field(d->output_name, std::move(type), d->nullable, file_field->metadata()));
      columns.push_back(std::move(column));
    } else {
      const auto& f = std::get<FillEntry>(entry);
      std::shared_ptr<arrow::Array> column;
      if (f.default_value) {
        VESK_ASSIGN_OR_RETURN(column, fill_with_default(*f.default_value, f.target_dtype, rows));
      } else {
        VESK_ASSIGN_OR_RETURN(column, from_arrow(arrow::MakeArrayOfNull(dtype_to_arrow(f.target_dtype), rows)));
      }
      fields.push_back(arrow::field(f.output_name, column->type(), f.nullable));
      columns.push_back(std::move(column));
    }
  }

  // Arrow accepts batches that these rules refuse: no columns at all, and nulls under a field
  // declared non-nullable.
  if (columns.empty()) return fail(arrow_invalid("must either specify a row count or at least one column"));
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!fields[i]->nullable() && columns[i]->null_count() > 0)
      return fail(
          arrow_invalid("Column '" + fields[i]->name() + "' is declared as non-nullable but contains null values"));
  }
  auto batch = arrow::RecordBatch::Make(
      arrow::schema(std::move(fields), decoded ? decoded->schema()->metadata() : nullptr), rows, std::move(columns));
  if (auto st = batch->Validate(); !st.ok()) return fail(from_arrow(st));
  return batch;
}

namespace {
std::function<void()>& step_hook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void scan_detail::set_step_hook(std::function<void()> hook) { step_hook() = std::move(hook); }

Result<std::optional<VeskScan::Batch>> VeskScan::next() {
  if (busy_.exchange(true, std::memory_order_acquire))
    return fail(CoreError::internal("VeskScan is already busy with another step"));
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{busy_};
  if (step_hook()) step_hook()();

  if (position_ >= files_.size()) return std::optional<Batch>{};
  const FileManifest& manifest = files_[position_];
  ++position_;
  VESK_ASSIGN_OR_RETURN(std::shared_ptr<const ProjectionPlan> plan, plan_for(manifest));
  // The local reference keeps the plan alive even if the cache entry goes away meanwhile.
  VESK_ASSIGN_OR_RETURN(Batch batch, materialize(*plan, manifest));
  return std::optional<Batch>(std::move(batch));
}

}  // namespace vesk::table
