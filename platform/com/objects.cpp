/*
 * Implements connection points and the factories for string, connection and connection point
 * enumerators. A sink passed to Advise is held under a cookie until Unadvise or Clear drops it.
 * Enumerators work on snapshots, so later changes to the sinks do not disturb them. The sink map
 * is guarded by a mutex, while handlers and the final release of removed sinks run outside it.
 */
#include "platform/com/objects.h"

namespace orv::com {

ComPtr<IEnumString> MakeStringEnumerator(std::vector<ComString> strings) {
  auto items = std::make_shared<const std::vector<ComString>>(std::move(strings));
  auto e = ComObject<IEnumString>::Make<StringEnumerator>(std::move(items));
  // Detach and Adopt hand over the single first reference without changing the count; if
  // allocation failed, the result is empty.
  return ComPtr<IEnumString>::Adopt(e.Detach());
}

namespace {
using ConnectionEnumerator = Enumerator<IEnumConnections, CONNECTDATA, CONNECTDATA, ConnectionCopy>;

// Keeps the sinks referenced while the snapshot lives.
struct HeldConnections {
  // The pointers in data are borrowed from refs, so both must live and die together.
  std::vector<ComPtr<IUnknown>> refs;
  std::vector<CONNECTDATA> data;
};

// Passes the base a shared pointer that points at data but owns the whole HeldConnections. Clones
// copy that pointer, so the sinks stay referenced until the last enumerator is gone.
class ConnectionEnumeratorHolder final : public ConnectionEnumerator {
 public:
  ConnectionEnumeratorHolder(std::shared_ptr<HeldConnections> held)
      : ConnectionEnumerator(std::shared_ptr<const std::vector<CONNECTDATA>>(held, &held->data)) {}
};

using PointEnumerator =
    Enumerator<IEnumConnectionPoints, IConnectionPoint*, ComPtr<IConnectionPoint>, InterfaceCopy<IConnectionPoint>>;
}  // namespace

// The container is kept as a plain pointer: the point lives inside it, and a counted reference
// would keep the container alive forever.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& iid, std::size_t max_sinks,
                                 ConnectHandler on_connect)
    : container_(container), iid_(iid), max_sinks_(max_sinks), on_connect_(std::move(on_connect)) {}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  *ppCPC = container_;
  container_->AddRef();
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (pdwCookie) *pdwCookie = 0;
  if (!pUnkSink || !pdwCookie) return E_POINTER;
  ComPtr<IUnknown> sink;
  // Asks for the point's own interface before taking the lock, since this runs the sink's code.
  // The reference obtained is the one stored.
  if (FAILED(pUnkSink->QueryInterface(iid_, reinterpret_cast<void**>(sink.Put()))) || !sink)
    return CONNECT_E_CANNOTCONNECT;
  DWORD cookie;
  {
    std::lock_guard lock(mutex_);
    if (max_sinks_ != 0 && sinks_.size() >= max_sinks_) return CONNECT_E_ADVISELIMIT;
    cookie = next_cookie_++;
    sinks_.emplace(cookie, sink);
  }
  *pdwCookie = cookie;
  // Called after the lock is released, so the handler may call back into the point, for instance
  // Sinks.
  if (on_connect_) on_connect_(sink.get(), true);
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD dwCookie) {
  ComPtr<IUnknown> sink;
  {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(dwCookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    // Moved out of the map so that the sink outlives the handler call and its release happens
    // without the lock.
    sink = std::move(it->second);
    sinks_.erase(it);
  }
  if (on_connect_) on_connect_(sink.get(), false);
  return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  auto held = std::make_shared<HeldConnections>();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [cookie, sink] : sinks_) {
      held->refs.push_back(sink);
      held->data.push_back(CONNECTDATA{sink.get(), cookie});
    }
  }
  auto e = ComObject<IEnumConnections>::Make<ConnectionEnumeratorHolder>(std::move(held));
  *ppEnum = e.Detach();
  return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

// Returns counted copies, so callers can call the sinks without the lock even if one is unadvised
// meanwhile.
std::vector<ComPtr<IUnknown>> ConnectionPoint::Sinks() const {
  std::lock_guard lock(mutex_);
  std::vector<ComPtr<IUnknown>> out;
  for (const auto& [cookie, sink] : sinks_) out.push_back(sink);
  return out;
}

void ConnectionPoint::Clear() {
  // Declared before the lock so that it is destroyed after the unlock; sinks released here may
  // then call back without deadlock. The connect handler is not told.
  std::map<DWORD, ComPtr<IUnknown>> gone;
  std::lock_guard lock(mutex_);
  gone.swap(sinks_);
}

ComPtr<IEnumConnectionPoints> MakeConnectionPointEnumerator(std::vector<IConnectionPoint*> points) {
  std::vector<ComPtr<IConnectionPoint>> held;
  // Takes a reference to each point, which for a ConnectionPoint counts on its container.
  for (auto* p : points) held.emplace_back(p);
  auto items = std::make_shared<const std::vector<ComPtr<IConnectionPoint>>>(std::move(held));
  auto e = ComObject<IEnumConnectionPoints>::Make<PointEnumerator>(std::move(items));
  return ComPtr<IEnumConnectionPoints>::Adopt(e.Detach());
}

}  // namespace orv::com
