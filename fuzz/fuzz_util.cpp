/*
 * Checks arrays and batches in two passes and aborts on the first wrong result through fuzz_fail.
 * The first pass is Arrow's structural Validate on the array as produced. The second pass is
 * ValidateFull on a copy retyped by as_bytes, which leaves buffers and offsets under full checking
 * while values go unjudged. TempFile and TempDir create uniquely named entries under /dev/shm when
 * that directory exists, else under the system temporary directory. Either one aborts when it
 * cannot create or write them.
 */
#include "fuzz_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "fuzz_targets.h"

namespace vesk::fuzz {
namespace {

// The same layout with every type whose values Arrow checks read as plain storage (Utf8 as Binary,
// Date64 as Int64, decimals as 16 bytes), so that validation checks structure and offsets but
// not values: the reader hands back whatever values were written.
std::shared_ptr<arrow::DataType> as_bytes(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case arrow::Type::STRING:
      return arrow::binary();
    case arrow::Type::LARGE_STRING:
      return arrow::large_binary();
    case arrow::Type::DATE64:
      return arrow::int64();
    case arrow::Type::DECIMAL128:
      return arrow::fixed_size_binary(16);
    default:
      break;
  }
  // Leaf types that need no retyping come back unchanged; only types with children are rebuilt
  // below.
  if (type->num_fields() == 0) return type;
  arrow::FieldVector fields;
  for (const auto& f : type->fields()) fields.push_back(f->WithType(as_bytes(f->type())));
  switch (type->id()) {
    case arrow::Type::STRUCT:
      return arrow::struct_(fields);
    case arrow::Type::LIST:
      // A list type has exactly one child field, so fields[0] is its retyped value field.
      return arrow::list(fields[0]);
    case arrow::Type::LARGE_LIST:
      return arrow::large_list(fields[0]);
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      // The map's single child is its entries struct, retyped as a whole; keys_sorted is carried
      // over so the layout is unchanged.
      return std::make_shared<arrow::MapType>(fields[0], map.keys_sorted());
    }
    default:
      return type;
  }
}

std::shared_ptr<arrow::ArrayData> with_byte_types(const arrow::ArrayData& data) {
  // Copy shares the buffers and copies only the description, so only the type differs from the
  // original.
  auto copy = data.Copy();
  copy->type = as_bytes(data.type);
  for (auto& child : copy->child_data) child = with_byte_types(*child);
  return copy;
}

}  // namespace

[[noreturn]] void fuzz_fail(std::string_view target, const std::string& what) {
  std::cerr << "fuzz target " << target << ": " << what << std::endl;
  // abort rather than exit, so libFuzzer records a crash and the replay test fails.
  std::abort();
}

void check_array(std::string_view target, const arrow::Array& array) {
  if (auto st = array.Validate(); !st.ok()) fuzz_fail(target, "invalid array: " + st.ToString());
  auto bytes = arrow::MakeArray(with_byte_types(*array.data()));
  if (auto st = bytes->ValidateFull(); !st.ok()) fuzz_fail(target, "invalid array data: " + st.ToString());
}

void check_batch(std::string_view target, const arrow::RecordBatch& batch) {
  if (auto st = batch.Validate(); !st.ok()) fuzz_fail(target, "invalid batch: " + st.ToString());
  for (const auto& column : batch.columns()) check_array(target, *column);
}

namespace {
std::string temp_root() {
  // /dev/shm keeps the many small files of a fuzzing run off the disk when it is there.
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}
}  // namespace

TempFile::TempFile(ByteSpan bytes) {
  std::string pattern = temp_root() + "/vesk-fuzz-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd < 0) fuzz_fail("TempFile", "cannot create a temporary file");
  path_ = pattern;
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at `done`; a zero return is
  // treated as failure rather than retried forever.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fuzz_fail("TempFile", "cannot write a temporary file");
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Only the name is removed here; the constructor already closed the descriptor.
TempFile::~TempFile() { ::unlink(path_.c_str()); }

TempDir::TempDir() {
  std::string pattern = temp_root() + "/vesk-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) fuzz_fail("TempDir", "cannot create a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vesk::fuzz
