#pragma once
// The two enumerators of the server: strings (group names, browse results) and the attributes
// of a group's items.
#include <memory>
#include <vector>

#include "opc_da/engine/engine.h"

namespace orv::opcda {

class sOPCGroup;

// Success code of Next with nothing asked for.
inline constexpr HRESULT kNothingRequested = 1781;

class sOPCStringEnumerator final : public com::ComObject<IEnumString> {
 public:
  explicit sOPCStringEnumerator(std::shared_ptr<const std::vector<com::ComString>> list);
  STDMETHODIMP Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
  STDMETHODIMP Skip(ULONG celt) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumString** ppenum) override;

 private:
  std::shared_ptr<const std::vector<com::ComString>> FList;
  std::size_t nextIndex = 0;
};

com::ComPtr<IEnumString> MakeStringEnumerator(const std::vector<std::string>& utf8);
com::ComPtr<IEnumString> MakeStringEnumerator(std::vector<com::ComString> strings);

// Walks the group's own item list, so it sees items added or removed after its creation; it
// holds the group, which therefore lives as long as the enumerator.
com::ComPtr<IEnumOPCItemAttributes> MakeItemEnumerator(com::ComPtr<sOPCGroup> group);

}  // namespace orv::opcda
