/*
 * Numbers queued requests, trims their per-item lists and copies them for another round, relying
 * on entry i of each per-item list belonging to item i.
 */
#include "opc_hda/server/transaction.h"

namespace orv::hda {

uint32_t COpcHdaTransaction::NextCancelId() {
  static std::atomic<uint32_t> counter{0};
  uint32_t id = ++counter;
  while (id == 0) id = ++counter;  // 0 means "no request" to clients
  return id;
}

// Only shrinks: lists already at or below `n`, such as those this kind leaves empty, stay as they
// are.
void COpcHdaTransaction::SetItemCount(size_t n) {
  auto keep = [n](auto& v) {
    if (v.size() > n) v.resize(n);
  };
  keep(items);
  keep(clientHandles);
  keep(errors);
  keep(aggregates);
  keep(nextStart);
  keep(skip);
  keep(results);
  keep(modified);
  keep(annotations);
  keep(values);
  keep(qualities);
  if (kind >= kind::kInsert) keep(times);  // per-item times of updates and inserts
}

std::unique_ptr<COpcHdaTransaction> COpcHdaTransaction::CopyRequest() const {
  auto c = std::make_unique<COpcHdaTransaction>();
  c->cancelId = cancelId;
  c->kind = kind;
  c->callback = callback;
  c->clientTransactionId = clientTransactionId;
  c->start = start;
  c->end = end;
  c->numValues = numValues;
  c->times = times;
  c->items = items;
  c->clientHandles = clientHandles;
  // Errors start at 0 for each item; status, finalRound, values and qualities keep the defaults of
  // a fresh object.
  c->errors.assign(items.size(), 0);
  c->bounds = bounds;
  c->resampleInterval = resampleInterval;
  c->span = span;
  c->updateInterval = updateInterval;
  c->lastUpdate = lastUpdate;
  c->rangeEnd = rangeEnd;
  c->aggregates = aggregates;
  c->nextStart = nextStart;
  c->skip = skip;
  c->attributeIds = attributeIds;
  return c;
}

}  // namespace orv::hda
