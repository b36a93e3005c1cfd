// Inserts, replaces and deletes of raw values and annotation inserts. They change the records in
// memory only; the next scheduled reload restores what the data file holds.
#include "opc_hda/engine/item.h"
#include "opc_hda/engine/item_internal.h"

namespace orv::hda {

// Copies the record as it is at the moment of the call. Replace and delete therefore call it
// before they touch the record, so the entry keeps the old value. Insertion by time keeps
// modified_ in the order that ReadModified searches.
void COpcHdaItem::AddModifiedValue(uint32_t editType, const RawValue& raw) {
  ModifiedValue m;
  m.value = raw.value;
  m.timestamp = raw.timestamp;
  m.quality = raw.quality;
  m.modificationTime = NowUtc();
  m.editType = editType;
  m.user = ctx_.userName;
  detail::InsertByTime(modified_, std::move(m));
}

int32_t COpcHdaItem::UpdateValue(uint32_t editType, FileTime time, const Variant& value, uint32_t clientQuality) {
  RefreshData();
  // The range check relies on the edit types having consecutive ids from kInsert to kDelete.
  if (editType < edit::kInsert || editType > edit::kDelete) return result::kInvalidArg;
  double v = 0;
  // A delete ignores the value. For the other edits a failed conversion returns before a record
  // has changed.
  if (editType != edit::kDelete) {
    Converted c = ChangeType(value, vt::kR8);
    if (c.error) return c.error;
    v = std::get<double>(c.value);
  }
  size_t i = detail::LowerBound(raw_, time);
  bool exists = i < raw_.size() && raw_[i].timestamp == time;
  uint32_t stored = quality::WithFlags(clientQuality, quality::kRaw);
  // An insert-or-replace on a free timestamp is handled, and recorded, as a plain insert.
  if (editType == edit::kInsert || (editType == edit::kInsertReplace && !exists)) {
    if (exists) return result::kDataExists;
    RawValue r{v, time, stored};
    detail::InsertByTime(raw_, r);
    AddModifiedValue(edit::kInsert, r);
  } else if (editType == edit::kReplace || editType == edit::kInsertReplace) {
    if (!exists) return result::kNoDataExists;
    RawValue& r = raw_[i];
    if (v != r.value || clientQuality != r.quality) AddModifiedValue(edit::kReplace, r);
    r.value = v;
    r.quality = stored;
  } else {
    if (!exists) return result::kNoDataExists;
    // Must precede the erase, after which index i no longer refers to this record.
    AddModifiedValue(edit::kDelete, raw_[i]);
    raw_.erase(raw_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  UpdateBounds();
  return result::kOk;
}

int32_t COpcHdaItem::DeleteRaw(FileTime start, FileTime end) {
  RefreshData();
  auto [a, b] = detail::RangeOf(raw_, detail::WindowOf(start, end));
  if (a >= b) return result::kNoData;
  // The entries are recorded before the single erase, because erasing would shift the indices
  // still to be visited.
  for (size_t k = a; k < b; ++k) AddModifiedValue(edit::kDelete, raw_[k]);
  raw_.erase(raw_.begin() + static_cast<std::ptrdiff_t>(a), raw_.begin() + static_cast<std::ptrdiff_t>(b));
  UpdateBounds();
  return result::kOk;
}

int32_t COpcHdaItem::InsertAnnotation(FileTime time, std::span<const Annotation> annotations) {
  RefreshData();
  for (const Annotation& a : annotations) {
    Annotation rec = a;
    // The time argument replaces the timestamp that came with the annotation, so a whole batch
    // lands at one time.
    rec.timestamp = time;
    detail::InsertByTime(annotations_, std::move(rec));
  }
  return result::kOk;
}

}  // namespace orv::hda
