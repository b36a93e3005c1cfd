/*
 * Hands lists to COM clients in batches: a fixed list of strings, and the attributes of the items
 * in a group. Both kinds keep the index of the next entry; Next advances it by what it delivered,
 * and Skip moves it through a shared helper. What Next hands out is task memory that the client
 * must free, so a batch that fails halfway is freed here and the index stays where it was. The
 * string list does not change after creation, whereas the item list is read live from the group.
 */
#include "opc_da/engine/enumerators.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "opc_da/engine/group.h"
#include "opc_da/services/task_mem.h"

namespace orv::opcda {

namespace {
constexpr ULONG kMaxCelt = static_cast<ULONG>(std::numeric_limits<int32_t>::max());

// Moves `pos` on by `celt`, stopping at the end. With 5 entries and `pos` 2, skipping 3 gives 5
// and S_OK; skipping 4 also stops at 5 but returns S_FALSE.
HRESULT SkipIn(std::size_t& pos, std::size_t size, ULONG celt) {
  if (pos + celt > size) {
    pos = size;
    return S_FALSE;
  }
  pos += celt;
  return S_OK;
}
}  // namespace

sOPCStringEnumerator::sOPCStringEnumerator(std::shared_ptr<const std::vector<com::ComString>> list)
    : FList(std::move(list)) {}

STDMETHODIMP sOPCStringEnumerator::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
  EngineLogf("sOPCStringEnumerator.Next");
  // COM lets a caller that asks for one string leave out the count.
  if ((!pceltFetched && celt != 1) || !rgelt) return E_INVALIDARG;
  if (pceltFetched) *pceltFetched = 0;
  // The count is already zero here. A request above 2147483647 is answered like a request for
  // nothing, with the same success code.
  if (celt == 0 || celt > kMaxCelt) return kNothingRequested;
  const std::size_t size = FList->size();
  if (nextIndex >= size) return S_FALSE;
  ULONG n = 0;
  for (; n < celt && nextIndex + n < size; ++n) {
    rgelt[n] = com::TaskMemString((*FList)[nextIndex + n]);
    if (!rgelt[n]) {
      // Memory ran out at string n: the n copies already made are freed. `nextIndex` has not
      // moved, so a later call starts from the same string.
      for (ULONG k = 0; k < n; ++k) {
        CoTaskMemFree(rgelt[k]);
        rgelt[k] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
  }
  nextIndex += n;
  if (pceltFetched) *pceltFetched = n;
  // A short batch is still delivered: with 5 strings, `nextIndex` 3 and `celt` 4, two strings are
  // handed out, the index becomes 5 and the result is S_FALSE.
  return n == celt ? S_OK : S_FALSE;
}

STDMETHODIMP sOPCStringEnumerator::Skip(ULONG celt) { return SkipIn(nextIndex, FList->size(), celt); }

STDMETHODIMP sOPCStringEnumerator::Reset() {
  nextIndex = 0;
  return S_OK;
}

STDMETHODIMP sOPCStringEnumerator::Clone(IEnumString** ppenum) {
  if (!ppenum) return E_INVALIDARG;
  *ppenum = nullptr;
  auto e = Make<sOPCStringEnumerator>(FList);
  if (!e) return E_OUTOFMEMORY;
  *ppenum = e.Detach();
  return S_OK;
}

com::ComPtr<IEnumString> MakeStringEnumerator(std::vector<com::ComString> strings) {
  auto list = std::make_shared<const std::vector<com::ComString>>(std::move(strings));
  auto e = com::ComObject<IEnumString>::Make<sOPCStringEnumerator>(std::move(list));
  return com::ComPtr<IEnumString>::Adopt(e.Detach());
}

com::ComPtr<IEnumString> MakeStringEnumerator(const std::vector<std::string>& utf8) {
  std::vector<com::ComString> strings;
  strings.reserve(utf8.size());
  for (const auto& s : utf8) strings.push_back(com::FromUtf8(s));
  return MakeStringEnumerator(std::move(strings));
}

namespace {

void FreeAttributes(OPCITEMATTRIBUTES& a) {
  CoTaskMemFree(a.szAccessPath);
  CoTaskMemFree(a.szItemID);
  VariantClear(&a.vEUInfo);
}

class sOPCItemEnumerator final : public com::ComObject<IEnumOPCItemAttributes> {
 public:
  explicit sOPCItemEnumerator(com::ComPtr<sOPCGroup> group) : group_(std::move(group)) {}

  STDMETHODIMP Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override {
    // Engine() throws once the engine has ended; Guarded turns that into E_UNEXPECTED, so no
    // exception crosses the COM boundary.
    return Guarded("sOPCItemEnumerator.Next", [&] { return DoNext(celt, ppItemArray, pceltFetched); });
  }
  HRESULT DoNext(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
    if (ppItemArray) *ppItemArray = nullptr;
    if (!pceltFetched && celt != 1) return E_UNEXPECTED;
    if (pceltFetched) *pceltFetched = 0;
    if (!ppItemArray) return E_INVALIDARG;
    if (celt == 0) return kNothingRequested;
    group_->Engine();  // the items' nodes belong to the engine: nothing is read once it has ended
    auto& items = group_->Items();
    // Items removed since the last call can leave the index beyond the end; without the "greater"
    // half of this test the subtraction below would wrap.
    if (nextIndex >= items.size()) return S_FALSE;
    // Only the entries handed out are allocated, whatever celt asks for.
    const std::size_t n = std::min<std::size_t>(celt, items.size() - nextIndex);
    auto* out = static_cast<OPCITEMATTRIBUTES*>(n <= SIZE_MAX / sizeof(OPCITEMATTRIBUTES)
                                              ? CoTaskMemAlloc(n * sizeof(OPCITEMATTRIBUTES))
                                              : nullptr);
    if (!out) return E_OUTOFMEMORY;
    std::memset(out, 0, n * sizeof(OPCITEMATTRIBUTES));
    for (std::size_t i = 0; i < n; ++i) {
      if (!items[nextIndex + i]->GetOPCItemAttributes(out[i])) {
        // The entries before i are complete and are freed one by one. Entry i is not, so
        // GetOPCItemAttributes must leave nothing allocated in it when it returns false.
        for (std::size_t k = 0; k < i; ++k) FreeAttributes(out[k]);
        CoTaskMemFree(out);
        return E_OUTOFMEMORY;
      }
    }
    nextIndex += n;
    *ppItemArray = out;
    if (pceltFetched) *pceltFetched = static_cast<ULONG>(n);
    return n == celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG celt) override { return SkipIn(nextIndex, group_->Items().size(), celt); }
  STDMETHODIMP Reset() override {
    nextIndex = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(IEnumOPCItemAttributes** ppEnum) override {
    if (!ppEnum) return E_INVALIDARG;
    *ppEnum = nullptr;
    auto e = Make<sOPCItemEnumerator>(group_);
    if (!e) return E_OUTOFMEMORY;
    *ppEnum = e.Detach();
    return S_OK;
  }

 private:
  com::ComPtr<sOPCGroup> group_;
  std::size_t nextIndex = 0;
};

}  // namespace

com::ComPtr<IEnumOPCItemAttributes> MakeItemEnumerator(com::ComPtr<sOPCGroup> group) {
  auto e = com::ComObject<IEnumOPCItemAttributes>::Make<sOPCItemEnumerator>(std::move(group));
  return com::ComPtr<IEnumOPCItemAttributes>::Adopt(e.Detach());
}

}  // namespace orv::opcda
