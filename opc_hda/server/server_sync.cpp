// The synchronous reads, updates and annotations of the server object.
#include "opc_hda/server/convert.h"
#include "opc_hda/server/request_rules.h"
#include "opc_hda/server/server.h"

namespace orv::hda {

namespace {

// Result arrays of a read: both or neither.
template <class T>
bool AllocResults(DWORD count, T** values, HRESULT** errors) {
  *values = TaskArray<T>(count);
  *errors = TaskArray<HRESULT>(count);
  // CoTaskMemFree accepts null, so freeing both pointers is right whichever of the two allocations
  // failed.
  if (*values && *errors) return true;
  CoTaskMemFree(*values);
  CoTaskMemFree(*errors);
  *values = nullptr;
  *errors = nullptr;
  return false;
}

}  // namespace

// Turns the client's two time arguments into ticks and then applies RawRule to the range. Callers
// hold lock_ and treat any failed result as a refusal of the whole call. DeleteRaw and the
// annotation Read have no value limit and pass 0 for numValues.
HRESULT COpcHdaServer::ResolveRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues, FileTime& start,
                                  FileTime& end) {
  const auto s = ResolveTime(startTime), e = ResolveTime(endTime);
  // A time that cannot be resolved ends here, before start and end are written. After a RawRule
  // failure, by contrast, they already hold the resolved times.
  if (!s || !e) return E_INVALIDARG;
  start = *s;
  end = *e;
  return RawRule(start, end, numValues);
}

// Shared loop of the reads that take a list of handles: it allocates the result arrays, then runs
// work once for each known handle, whose return value becomes that handle's error. Callers must
// hold lock_ and have checked count and the pointers. The index is passed on so that work can
// reach arrays parallel to handles, as ReadProcessed does with its aggregates.
template <class T, class Work>
HRESULT COpcHdaServer::EachHandle(DWORD count, OPCHANDLE* handles, T** values, HRESULT** errors, Work work) {
  // On this path AllocResults has already set both out pointers to null, so the client receives no
  // half-built result.
  if (!AllocResults(count, values, errors)) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < count; ++i) {
    // An unknown handle costs only its own entry: work is skipped, the error is recorded at the
    // same index, and the loop goes on.
    auto h = LookupHandle(handles[i]);
    (*errors)[i] = h ? work(*h, (*values)[i], i) : OPC_E_INVALIDHANDLE;
  }
  // The result of the whole call is derived from the error array, so it can only be computed once
  // the loop has filled every entry.
  return AnyNonZero(*errors, count);
}

STDMETHODIMP COpcHdaServer::ReadRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues, BOOL bounds,
                                    DWORD count, OPCHANDLE* handles, OPCHDA_ITEM** values, HRESULT** errors) {
  // Rejected before the lock is taken and before anything is written through the out pointers,
  // since these may themselves be null.
  if (!startTime || !endTime || count == 0 || !handles || !values || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *values = nullptr;
  *errors = nullptr;
  FileTime start = 0, end = 0;
  // The out pointers were cleared above, so a refused range leaves the client with null arrays and
  // not with whatever they held before.
  if (HRESULT hr = ResolveRaw(startTime, endTime, numValues, start, end); FAILED(hr)) return hr;
  return EachHandle(count, handles, values, errors, [&](const HandleRecord& h, OPCHDA_ITEM& out, DWORD) {
    ItemValues v;
    // BOOL is an integer in which every nonzero value means true; the comparison turns it into a
    // real bool.
    const HRESULT r = historian_->ReadRaw(start, end, numValues, bounds != FALSE, 0, h.item, v);
    // The item is filled whatever the read returned, and r is passed on unchanged, so a success
    // code other than S_OK survives. Only a failed fill replaces it.
    return FillItem(v, 0, 0, out) ? r : E_OUTOFMEMORY;
  });
}

STDMETHODIMP COpcHdaServer::ReadProcessed(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, FILETIME interval,
                                          DWORD count, OPCHANDLE* handles, DWORD* aggregates, OPCHDA_ITEM** values,
                                          HRESULT** errors) {
  if (!startTime || !endTime || count == 0 || !handles || !aggregates || !values || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *values = nullptr;
  *errors = nullptr;
  // The times are resolved here and not through ResolveRaw because a processed read is judged by
  // ProcessedRule, which also needs the resample interval.
  const auto start = ResolveTime(startTime), end = ResolveTime(endTime);
  if (!start || !end) return E_INVALIDARG;
  // The interval is a length of time, not a moment, carried in a FILETIME's units of 100 ns: one
  // second is 10,000,000 ticks.
  const int64_t resample = TicksOf(interval);
  if (HRESULT hr = ProcessedRule(*start, *end, resample); FAILED(hr)) return hr;
  const HRESULT hr = EachHandle(count, handles, values, errors, [&](const HandleRecord& h, OPCHDA_ITEM& out, DWORD i) {
    ItemValues v;
    const HRESULT r = historian_->ReadProcessed(*start, *end, resample, aggregates[i], h.item, v);
    return FillItem(v, 0, aggregates[i], out) ? r : E_OUTOFMEMORY;
  });
  // Runs after EachHandle because the work is skipped for an unknown handle, and that entry must
  // name its aggregate too. When the allocation failed *values is null, and the loop condition
  // ends it at once.
  for (DWORD i = 0; *values && i < count; ++i) (*values)[i].haAggregate = aggregates[i];
  return hr;
}

STDMETHODIMP COpcHdaServer::ReadAtTime(DWORD numTimes, FILETIME* times, DWORD count, OPCHANDLE* handles,
                                       OPCHDA_ITEM** values, HRESULT** errors) {
  if (numTimes == 0 || !times || count == 0 || !handles || !values || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  // The times are converted once, in the client's order with duplicates kept, and the same list
  // serves every handle.
  std::vector<FileTime> at(numTimes);
  for (DWORD i = 0; i < numTimes; ++i) at[i] = TicksOf(times[i]);
  return EachHandle(count, handles, values, errors, [&](const HandleRecord& h, OPCHDA_ITEM& out, DWORD) {
    ItemValues v;
    const HRESULT r = historian_->ReadAtTime(at, h.item, v);
    return FillItem(v, 0, 0, out) ? r : E_OUTOFMEMORY;
  });
}

STDMETHODIMP COpcHdaServer::ReadModified(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD numValues, DWORD count,
                                         OPCHANDLE* handles, OPCHDA_MODIFIEDITEM** values, HRESULT** errors) {
  if (!startTime || !endTime || count == 0 || !handles || !values || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *values = nullptr;
  *errors = nullptr;
  FileTime start = 0, end = 0;
  // A modified read obeys the same range and count rule as ReadRaw; the two differ in the
  // historian call and in the type of the result items.
  if (HRESULT hr = ResolveRaw(startTime, endTime, numValues, start, end); FAILED(hr)) return hr;
  return EachHandle(count, handles, values, errors, [&](const HandleRecord& h, OPCHDA_MODIFIEDITEM& out, DWORD) {
    std::vector<ModifiedEntry> v;
    const HRESULT r = historian_->ReadModified(start, end, numValues, 0, h.item, v);
    return FillModified(v, 0, out) ? r : E_OUTOFMEMORY;
  });
}

// Here the arrays run over the attributes of one handle, not over handles, so EachHandle does not
// fit and the loop is written out.
STDMETHODIMP COpcHdaServer::ReadAttribute(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, OPCHANDLE handle,
                                          DWORD numAttributes, DWORD* attributeIds, OPCHDA_ATTRIBUTE** values,
                                          HRESULT** errors) {
  if (!startTime || !endTime || numAttributes == 0 || !attributeIds || !values || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *values = nullptr;
  *errors = nullptr;
  const auto start = ResolveTime(startTime), end = ResolveTime(endTime);
  if (!start || !end) return E_INVALIDARG;
  auto h = LookupHandle(handle);
  // With a single handle there is no entry to carry the error, so the whole call fails, with both
  // arrays still null.
  if (!h) return OPC_E_INVALIDHANDLE;
  if (!AllocResults(numAttributes, values, errors)) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < numAttributes; ++i) {
    AttributeValues v;
    (*errors)[i] = historian_->ReadAttribute(*start, *end, h->item, attributeIds[i], v);
    // Set after the read and whatever its result, so that even a failed entry tells the client
    // which attribute it belongs to.
    v.attributeId = attributeIds[i];
    // A failed fill overwrites the error of this attribute only; the remaining ones are still
    // read.
    if (!FillAttribute(v, 0, (*values)[i])) (*errors)[i] = E_OUTOFMEMORY;
  }
  return AnyNonZero(*errors, numAttributes);
}

STDMETHODIMP COpcHdaServer::QueryCapabilities(OPCHDA_UPDATECAPABILITIES* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<OPCHDA_UPDATECAPABILITIES>(OPCHDA_INSERTCAP | OPCHDA_REPLACECAP | OPCHDA_INSERTREPLACECAP |
                                                OPCHDA_DELETERAWCAP | OPCHDA_DELETEATTIMECAP);
  return S_OK;
}

// Common path of the value edits. It takes lock_ itself, so the callers only check arguments.
// values and qualities are either both given or, for a delete, both null. The historian gets the
// entries as one batch in parallel arrays, where a null item marks an entry that must not be
// applied but keeps its position.
HRESULT COpcHdaServer::UpdateCommon(uint32_t editType, DWORD count, OPCHANDLE* handles, FILETIME* times,
                                    VARIANT* values, DWORD* qualities, HRESULT** errors) {
  std::lock_guard lock(lock_);
  std::vector<COpcHdaItem*> items(count);
  std::vector<FileTime> at(count);
  std::vector<Variant> engineValues;
  std::vector<uint32_t> q;
  // Preset to S_OK so that a delete, which converts nothing, passes both FAILED tests below.
  std::vector<int32_t> conversion(count, S_OK);
  for (DWORD i = 0; i < count; ++i) {
    auto h = LookupHandle(handles[i]);
    items[i] = h ? h->item : nullptr;
    at[i] = TicksOf(times[i]);
    if (values) {
      // The element is added before the conversion and stays even if that fails, which keeps
      // engineValues[i] in line with items[i]. For a delete both engineValues and q remain empty.
      engineValues.emplace_back();
      conversion[i] = FromVariant(values[i], engineValues.back());
      q.push_back(qualities[i]);
    }
  }
  // A value the engine cannot hold is refused for its entry; the others go on.
  for (DWORD i = 0; i < count; ++i)
    if (FAILED(conversion[i])) items[i] = nullptr;
  std::vector<int32_t> results;
  const bool failed = historian_->UpdateValues(editType, items, at, engineValues, q, results);
  *errors = TaskArray<HRESULT>(count);
  if (!*errors) return E_OUTOFMEMORY;
  // The conversion error wins over the historian's answer, which for such an entry only concerns
  // the null item put in its place. An entry with both an unknown handle and a bad value therefore
  // reports OPC_E_INVALIDDATATYPE.
  for (DWORD i = 0; i < count; ++i) (*errors)[i] = FAILED(conversion[i]) ? OPC_E_INVALIDDATATYPE : results[i];
  return failed ? S_FALSE : S_OK;
}

STDMETHODIMP COpcHdaServer::Insert(DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                                   DWORD* qualities, HRESULT** errors) {
  // values must be checked here because UpdateCommon takes null to mean that there is no data, and
  // qualities because it is read without a check whenever values is given.
  if (count == 0 || !handles || !times || !values || !qualities || !errors) return E_INVALIDARG;
  return UpdateCommon(edit::kInsert, count, handles, times, values, qualities, errors);
}

STDMETHODIMP COpcHdaServer::Replace(DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                                    DWORD* qualities, HRESULT** errors) {
  if (count == 0 || !handles || !times || !values || !qualities || !errors) return E_INVALIDARG;
  return UpdateCommon(edit::kReplace, count, handles, times, values, qualities, errors);
}

STDMETHODIMP COpcHdaServer::InsertReplace(DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                                          DWORD* qualities, HRESULT** errors) {
  if (count == 0 || !handles || !times || !values || !qualities || !errors) return E_INVALIDARG;
  return UpdateCommon(edit::kInsertReplace, count, handles, times, values, qualities, errors);
}

STDMETHODIMP COpcHdaServer::DeleteAtTime(DWORD count, OPCHANDLE* handles, FILETIME* times, HRESULT** errors) {
  if (count == 0 || !handles || !times || !errors) return E_INVALIDARG;
  // The two null arrays tell UpdateCommon to skip conversion and hand the historian only items and
  // times.
  return UpdateCommon(edit::kDelete, count, handles, times, nullptr, nullptr, errors);
}

STDMETHODIMP COpcHdaServer::DeleteRaw(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD count, OPCHANDLE* handles,
                                      HRESULT** errors) {
  if (!startTime || !endTime || count == 0 || !handles || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *errors = nullptr;
  FileTime start = 0, end = 0;
  if (HRESULT hr = ResolveRaw(startTime, endTime, 0, start, end); FAILED(hr)) return hr;
  *errors = TaskArray<HRESULT>(count);
  if (!*errors) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < count; ++i) {
    // Each handle is deleted by its own historian call, so one unknown handle or failed delete
    // does not keep the others from being tried.
    auto h = LookupHandle(handles[i]);
    (*errors)[i] = h ? historian_->DeleteRaw(start, end, h->item) : OPC_E_INVALIDHANDLE;
  }
  return AnyNonZero(*errors, count);
}

STDMETHODIMP COpcHdaServer::QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(OPCHDA_READANNOTATIONCAP | OPCHDA_INSERTANNOTATIONCAP);
  return S_OK;
}

STDMETHODIMP COpcHdaServer::Read(OPCHDA_TIME* startTime, OPCHDA_TIME* endTime, DWORD count, OPCHANDLE* handles,
                                 OPCHDA_ANNOTATION** values, HRESULT** errors) {
  if (!startTime || !endTime || count == 0 || !handles || !values || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  *values = nullptr;
  *errors = nullptr;
  FileTime start = 0, end = 0;
  if (HRESULT hr = ResolveRaw(startTime, endTime, 0, start, end); FAILED(hr)) return hr;
  return EachHandle(count, handles, values, errors, [&](const HandleRecord& h, OPCHDA_ANNOTATION& out, DWORD) {
    std::vector<Annotation> v;
    const HRESULT r = historian_->ReadAnnotations(start, end, h.item, v);
    return FillAnnotation(v, 0, out) ? r : E_OUTOFMEMORY;
  });
}

STDMETHODIMP COpcHdaServer::Insert(DWORD count, OPCHANDLE* handles, FILETIME* times, OPCHDA_ANNOTATION* annotations,
                                   HRESULT** errors) {
  if (count == 0 || !handles || !times || !annotations || !errors) return E_INVALIDARG;
  std::lock_guard lock(lock_);
  std::vector<COpcHdaItem*> items(count);
  std::vector<FileTime> at(count);
  // A list per entry, because one OPCHDA_ANNOTATION from the client can carry several annotations.
  std::vector<std::vector<Annotation>> records(count);
  for (DWORD i = 0; i < count; ++i) {
    auto h = LookupHandle(handles[i]);
    // An unknown handle goes in as a null item, not left out, so that results[i] still answers
    // handles[i].
    items[i] = h ? h->item : nullptr;
    at[i] = TicksOf(times[i]);
    records[i] = AnnotationsOf(annotations[i]);
  }
  std::vector<int32_t> results;
  const bool failed = historian_->InsertAnnotations(items, at, records, results);
  *errors = TaskArray<HRESULT>(count);
  if (!*errors) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < count; ++i) (*errors)[i] = results[i];
  return failed ? S_FALSE : S_OK;
}

}  // namespace orv::hda
