#pragma once
// A queued request: what the client asked for, the items it names, and the results the request
// thread fills in for delivery. One type serves every request kind; the fields a kind does not
// use stay empty. Results are kept as engine values and become COM structures at delivery.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "opc_hda/engine/item.h"

namespace orv::hda {

// Request kinds, also the message numbers of the request thread.
namespace kind {
constexpr uint32_t kReadRaw = 0x8001, kAdviseRaw = 0x8002, kReadRawWithUpdate = 0x8003, kReadProcessed = 0x8004,
                   kAdviseProcessed = 0x8005, kReadProcessedWithUpdate = 0x8006, kReadAtTime = 0x8007,
                   kReadAttribute = 0x8008, kReadModified = 0x8009, kInsert = 0x800A, kReplace = 0x800B,
                   kInsertReplace = 0x800C, kDeleteRaw = 0x800D, kDeleteAtTime = 0x800E, kReadAnnotations = 0x800F,
                   kInsertAnnotations = 0x8010;
constexpr bool IsSubscription(uint32_t k) {
  return k == kAdviseRaw || k == kReadRawWithUpdate || k == kAdviseProcessed || k == kReadProcessedWithUpdate;
}
constexpr bool IsAdvise(uint32_t k) { return k == kAdviseRaw || k == kAdviseProcessed; }
constexpr bool IsValid(uint32_t k) { return k >= kReadRaw && k <= kInsertAnnotations; }
}  // namespace kind

struct COpcHdaTransaction;

// Where a finished transaction goes: the issuing server object's completion callback.
class TransactionCallback {
 public:
  virtual ~TransactionCallback() = default;
  virtual void ProcessMessage(COpcHdaTransaction& t) = 0;
};

struct COpcHdaTransaction {
  // A new request takes the next cancel id (never 0).
  static uint32_t NextCancelId();

  uint32_t cancelId = 0;
  uint32_t kind = 0;
  std::shared_ptr<TransactionCallback> callback;
  uint32_t clientTransactionId = 0;
  int32_t status = 0;
  FileTime start = 0, end = 0;
  uint32_t numValues = 0;
  std::vector<FileTime> times;
  std::vector<COpcHdaItem*> items;
  std::vector<uint32_t> clientHandles;
  std::vector<int32_t> errors;

  // Reads and subscriptions.
  bool bounds = false;
  int64_t resampleInterval = 0;
  int64_t span = 0;
  int64_t updateInterval = 0;
  FileTime lastUpdate = 0;
  FileTime rangeEnd = 0;  // the end of the whole playback range
  std::vector<uint32_t> aggregates;
  std::vector<FileTime> nextStart;
  std::vector<uint32_t> skip;  // values already delivered, per item (continuations)
  bool finalRound = false;     // the last round of a playback: delivered, then the request ends
  std::vector<ItemValues> results;
  std::vector<std::vector<ModifiedEntry>> modified;
  std::vector<uint32_t> attributeIds;
  std::vector<AttributeValues> attributes;
  std::vector<std::vector<Annotation>> annotations;
  // Updates.
  std::vector<Variant> values;
  std::vector<uint32_t> qualities;

  void Process() {
    if (callback) callback->ProcessMessage(*this);
  }
  // Keeps the leading `n` entries of every per-item list.
  void SetItemCount(size_t n);
  // A copy for the next round or a continuation: same id, kind, callback and request, no results.
  std::unique_ptr<COpcHdaTransaction> CopyRequest() const;
};

}  // namespace orv::hda
