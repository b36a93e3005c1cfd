/*
 * Serves a client's browsing: it keeps a current position as a path and asks the historian what
 * lies there. ChangeBrowsePosition moves the position; GetEnum, GetItemID and GetBranchPosition
 * answer relative to it. The position is shared state, so these methods hold the mutex while they
 * use it. An empty position is the root.
 */
#include "opc_hda/server/browser.h"

#include "opc_hda/server/module.h"

namespace orv::hda {

// A browser holds the historian like a server object does, so a client that keeps its browser
// after letting the server object go never browses a historian that is gone.
com::ComPtr<COpcHdaBrowser> COpcHdaBrowser::Make(COpcHdaHistorian* historian, std::vector<BrowseFilter> filters) {
  if (!OpcHdaAcquireHistorian()) {
    OpcHdaReleaseHistorian();
    return {};
  }
  auto made = com::ComObject<IOPCHDA_Browser>::Make<COpcHdaBrowser>(historian, std::move(filters));
  // Without an object no destructor will give the hold back.
  if (!made) OpcHdaReleaseHistorian();
  return made;
}

COpcHdaBrowser::~COpcHdaBrowser() { OpcHdaReleaseHistorian(); }

STDMETHODIMP COpcHdaBrowser::GetEnum(OPCHDA_BROWSETYPE type, LPENUMSTRING* out) {
  if (!out || type < OPCHDA_BRANCH || type > OPCHDA_ITEMS) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  *out = nullptr;
  std::vector<std::string> names;
  if (!historian_->Browse(position_, static_cast<uint32_t>(type), filters_, names)) return E_FAIL;
  std::vector<com::ComString> strings;
  strings.reserve(names.size());
  for (const auto& n : names) strings.push_back(com::FromUtf8(n));
  // Taken before the strings are moved into the enumerator. An empty result still hands out an
  // enumerator, with S_FALSE.
  const bool any = !strings.empty();
  *out = com::MakeStringEnumerator(std::move(strings)).Detach();
  if (!*out) return E_OUTOFMEMORY;
  return any ? S_OK : S_FALSE;
}

STDMETHODIMP COpcHdaBrowser::ChangeBrowsePosition(OPCHDA_BROWSEDIRECTION direction, LPCWSTR text) {
  std::lock_guard lock(mutex_);
  const std::string s = com::ToUtf8(text);
  std::string to;
  switch (direction) {
    case OPCHDA_BROWSE_UP:
      if (position_.empty()) return E_FAIL;
      if (!historian_->GetParentPath(position_, to)) {
        // A position whose parent cannot be found falls back to the root, and the call still
        // fails.
        position_.clear();
        return E_FAIL;
      }
      position_ = to;
      return S_OK;
    case OPCHDA_BROWSE_DOWN:
      // The new path goes to a local first, so a failed move leaves the position unchanged.
      if (s.empty() || !historian_->GetChildPath(position_, s, to)) return E_INVALIDARG;
      position_ = to;
      return S_OK;
    case OPCHDA_BROWSE_DIRECT:
      // An empty text jumps to the root.
      if (s.empty()) {
        position_.clear();
        return S_OK;
      }
      if (!historian_->GetBranchPath(s, to)) return E_INVALIDARG;
      position_ = to;
      return S_OK;
    default: return E_INVALIDARG;
  }
}

STDMETHODIMP COpcHdaBrowser::GetItemID(LPCWSTR node, LPWSTR* itemId) {
  if (!itemId || !node || !*node) return E_FAIL;
  std::lock_guard lock(mutex_);
  *itemId = nullptr;
  std::string id;
  if (!historian_->GetItemIDAt(position_, com::ToUtf8(node), id)) return E_INVALIDARG;
  *itemId = com::TaskMemStringUtf8(id);
  return *itemId ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP COpcHdaBrowser::GetBranchPosition(LPWSTR* out) {
  if (!out) return E_INVALIDARG;
  std::lock_guard lock(mutex_);
  std::string_view p = position_;
  // Clients see "/a/b" as "a/b", and the root as an empty string.
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  *out = com::TaskMemStringUtf8(p);
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace orv::hda
