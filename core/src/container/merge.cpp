#include "container/merge.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "codecs/numeric/rle.h"
#include "format/checksum.h"

namespace vesk {

namespace {

constexpr uint16_t kContainerId = 65535;

// The nodes of a tree, depth first (the trees of a merge have one shape).
void walk(const ColumnDescriptor& d, std::vector<const ColumnDescriptor*>& out) {
  out.push_back(&d);
  for (const auto& c : d.children) walk(c, out);
}
std::vector<const ColumnDescriptor*> nodes_of(const std::vector<ColumnDescriptor>& tree) {
  std::vector<const ColumnDescriptor*> out;
  for (const auto& d : tree) walk(d, out);
  return out;
}
void walk_mut(ColumnDescriptor& d, std::vector<ColumnDescriptor*>& out) {
  out.push_back(&d);
  for (auto& c : d.children) walk_mut(c, out);
}

// What must agree between the inputs: everything but validity, nullability and the schema
// metadata (taken from the first input, like the tree).
bool same_kind(const ColumnExtras& a, const ColumnExtras& b) {
  return a.type == b.type && a.precision == b.precision && a.scale == b.scale && a.tz == b.tz &&
         a.item_name == b.item_name && a.metadata == b.metadata;
}

// Rows of a node in one input, from its entries' row counts; none when the tree does not tell.
struct Rows {
  const std::vector<BlockEntry>& entries;
  std::optional<uint64_t> leaf(uint16_t id) const {
    uint64_t n = 0;
    bool any = false;
    for (const auto& e : entries)
      if (e.column_id == id) n += e.row_count, any = true;
    if (!any) return std::nullopt;
    return n;
  }
  std::optional<uint64_t> of(const ColumnDescriptor& d) const {
    switch (d.dtype) {
      case DType::StructContainer:
        for (const auto& c : d.children)
          if (auto r = of(c)) return r;
        return std::nullopt;
      case DType::MapContainer:
        return d.children.empty() ? std::nullopt : of(d.children[0]);
      case DType::ListContainer:
        if (d.children.size() < 2) return std::nullopt;
        if (d.children[0].name != "__const_len") return of(d.children[0]);
        if (d.children.size() == 3) return of(d.children[1]);
        return std::nullopt;
      default:
        return d.column_id == kContainerId ? std::nullopt : leaf(d.column_id);
    }
  }
};

Result<BlockEntry> all_valid_block(uint64_t rows, uint16_t id, Bytes& bytes) {
  if (rows > UINT32_MAX) return fail(CoreError::internal("merge_vesk_buffers: validity of more than 4294967295 rows"));
  std::vector<uint8_t> ones(static_cast<size_t>(rows), 1);
  VESK_ASSIGN_OR_RETURN(Bytes block, rle::compress<uint8_t>(ones));
  BlockEntry e;
  e.offset = bytes.size();
  e.z_min = 1;
  e.z_max = 1;
  e.strategy = Strategy::Rle;
  e.row_count = static_cast<uint32_t>(rows);
  e.column_id = id;
  e.checksum = crc32(block);
  e.dtype = DType::Boolean;
  bytes.insert(bytes.end(), block.begin(), block.end());
  return e;
}

}  // namespace

Status merge_members(const std::vector<MergedInput>& inputs, std::vector<ColumnDescriptor>& tree,
                     std::vector<BlockEntry>& entries, Bytes& bytes) {
  std::vector<std::vector<const ColumnDescriptor*>> nodes;
  bool any_validity = false;
  for (const auto& in : inputs) {
    if (in.footer.columns.empty()) {
      nodes.emplace_back();
      continue;
    }
    nodes.push_back(nodes_of(in.footer.columns));
    for (const auto* n : nodes.back()) any_validity = any_validity || n->extras.validity.has_value();
  }
  std::vector<ColumnDescriptor*> merged;
  for (auto& d : tree) walk_mut(d, merged);
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (nodes[k].empty()) continue;
    if (nodes[k].size() != merged.size())
      return fail(
          CoreError::invalid_file("merge_vesk_buffers: buffer " + std::to_string(k) + " has another column tree"));
    for (size_t n = 0; n < merged.size(); ++n)
      if (!same_kind(merged[n]->extras, nodes[k][n]->extras))
        return fail(CoreError::invalid_file("merge_vesk_buffers: column '" + merged[n]->name + "' of buffer " +
                                            std::to_string(k) + " has another type, zone, scale or metadata"));
  }
  if (!any_validity) return {};

  // One validity leaf per node that holds nulls in any input, numbered after every data id.
  uint32_t next = 0;
  for (const auto* n : merged)
    if (n->column_id != kContainerId && n->children.empty()) next = std::max<uint32_t>(next, n->column_id + 1u);
  std::vector<std::optional<uint16_t>> ids(merged.size());
  for (size_t n = 0; n < merged.size(); ++n) {
    bool nulls = false;
    for (const auto& input_nodes : nodes) nulls = nulls || (!input_nodes.empty() && input_nodes[n]->extras.validity);
    if (!nulls) continue;
    if (next >= kContainerId)
      return fail(CoreError::internal("too many physical columns: column ids run out at 65535"));
    ids[n] = static_cast<uint16_t>(next++);
  }

  // Each input's data entries stay where they are; its validity entries are dropped and
  // re-issued under the merged ids, input by input, so every leaf keeps its rows in order.
  // The merge copied every entry's block on its own, back to back: an entry's bytes run to the
  // next entry's offset. A block that serves a second merged id is copied again, since only the
  // members of a cross-column group may share an offset.
  const size_t copied_end = bytes.size();
  auto extent = [&](size_t j) {
    const uint64_t end = j + 1 < entries.size() ? entries[j + 1].offset : copied_end;
    return std::pair<uint64_t, uint64_t>{entries[j].offset, end};
  };
  std::set<size_t> issued;
  std::vector<BlockEntry> out;
  std::vector<BlockEntry> validity;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const size_t begin = inputs[k].first_entry;
    const size_t end = k + 1 < inputs.size() ? inputs[k + 1].first_entry : entries.size();
    std::set<uint16_t> own;
    for (const auto* n : nodes[k])
      if (n->extras.validity) own.insert(*n->extras.validity);
    for (size_t j = begin; j < end; ++j)
      if (!own.contains(entries[j].column_id)) out.push_back(entries[j]);
    const Rows rows{inputs[k].footer.entries};
    for (size_t n = 0; n < merged.size(); ++n) {
      if (!ids[n]) continue;
      const ColumnDescriptor* node = nodes[k].empty() ? nullptr : nodes[k][n];
      if (node && node->extras.validity) {
        for (size_t j = begin; j < end; ++j) {
          if (entries[j].column_id != *node->extras.validity) continue;
          BlockEntry copy = entries[j];
          copy.column_id = *ids[n];
          if (!issued.insert(j).second) {
            const auto [from, to] = extent(j);
            if (from > to || to > copied_end)
              return fail(CoreError::invalid_file("merge_vesk_buffers: validity block of buffer " + std::to_string(k) +
                                                  " does not lie inside the merged bytes"));
            const Bytes block(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(to));
            copy.offset = bytes.size();
            bytes.insert(bytes.end(), block.begin(), block.end());
          }
          validity.push_back(copy);
        }
        continue;
      }
      const auto count = rows.of(node ? *node : *merged[n]);
      if (!count)
        return fail(CoreError::invalid_file("merge_vesk_buffers: the rows of column '" + merged[n]->name +
                                            "' in buffer " + std::to_string(k) + " are not known"));
      if (*count == 0) continue;
      VESK_ASSIGN_OR_RETURN(BlockEntry e, all_valid_block(*count, *ids[n], bytes));
      validity.push_back(e);
    }
  }
  out.insert(out.end(), validity.begin(), validity.end());
  entries = std::move(out);
  for (size_t n = 0; n < merged.size(); ++n) {
    merged[n]->extras.validity = ids[n];
    if (ids[n]) merged[n]->extras.nullable.reset();
  }
  return {};
}

}  // namespace vesk
