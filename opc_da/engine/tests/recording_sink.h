/*
 * Stands in for the client in the engine's tests. Data changes, read completions and write
 * completions all pass through Record, which turns the caller's arrays into one RecordedCall,
 * appends it to `calls` and then runs the `during` hook. Tests tick the engine and look at `calls`
 * afterwards. Shutdown requests go to a list of their own and do not run the hook.
 */
#pragma once
// A client's callback object that records every callback it gets, with copies of what came.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "opc_da/opc/opc_da.h"
#include "opc_da/services/time_convert.h"
#include "platform/com/objects.h"
#include "platform/com/variant.h"

namespace orv::opcda::testing {

// Entry i of every vector belongs to the same item. For "write" the values, qualities and times
// stay empty, because that callback does not carry them.
struct RecordedCall {
  std::string kind;  // "data", "read", "write"
  DWORD transid = 0;
  OPCHANDLE group = 0;
  HRESULT masterQuality = 0, masterError = 0;
  std::vector<OPCHANDLE> handles;
  std::vector<com::Variant> values;
  std::vector<WORD> qualities;
  std::vector<std::uint64_t> times;
  std::vector<HRESULT> errors;
};

class RecordingSink final : public com::ComObject<IOPCDataCallback, IOPCShutdown> {
 public:
  STDMETHODIMP OnDataChange(DWORD transid, OPCHANDLE group, HRESULT mq, HRESULT me, DWORD count, OPCHANDLE* items,
                            VARIANT* values, WORD* qualities, FILETIME* times, HRESULT* errors) override {
    Record("data", transid, group, mq, me, count, items, values, qualities, times, errors);
    return S_OK;
  }
  STDMETHODIMP OnReadComplete(DWORD transid, OPCHANDLE group, HRESULT mq, HRESULT me, DWORD count, OPCHANDLE* items,
                              VARIANT* values, WORD* qualities, FILETIME* times, HRESULT* errors) override {
    Record("read", transid, group, mq, me, count, items, values, qualities, times, errors);
    return S_OK;
  }
  STDMETHODIMP OnWriteComplete(DWORD transid, OPCHANDLE group, HRESULT me, DWORD count, OPCHANDLE* items,
                               HRESULT* errors) override {
    Record("write", transid, group, S_OK, me, count, items, nullptr, nullptr, nullptr, errors);
    return S_OK;
  }
  // Leaves no trace, so an empty `calls` does not prove that no cancel notice came.
  STDMETHODIMP OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
  STDMETHODIMP ShutdownRequest(LPCWSTR reason) override {
    shutdowns.push_back(com::ToUtf8(reason));
    return S_OK;
  }

  std::vector<RecordedCall> calls;
  std::vector<std::string> shutdowns;
  std::function<void()> during;  // runs inside every callback

 private:
  void Record(const char* kind, DWORD transid, OPCHANDLE group, HRESULT mq, HRESULT me, DWORD count, OPCHANDLE* items,
              VARIANT* values, WORD* qualities, FILETIME* times, HRESULT* errors) {
    RecordedCall c;
    c.kind = kind;
    c.transid = transid;
    c.group = group;
    c.masterQuality = mq;
    c.masterError = me;
    for (DWORD i = 0; i < count; ++i) {
      c.handles.push_back(items[i]);
      c.errors.push_back(errors[i]);
      if (values) {
        com::Variant v;
        // A deep copy: a string, for example, is duplicated, so the record outlives the caller's
        // variant.
        VariantCopy(v.get(), &values[i]);
        c.values.push_back(std::move(v));
        c.qualities.push_back(qualities[i]);
        c.times.push_back(FileTimeTicks(times[i]));
      }
    }
    calls.push_back(std::move(c));
    // Runs last, when the call is already stored, so the hook can find it in `calls`.
    if (during) during();
  }
};

}  // namespace orv::opcda::testing
