#pragma once
// Building blocks of COM objects, the same in both builds: a smart pointer, a reference-counted
// object base, enumerators and a connection point.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/strings.h"

namespace orv::com {

// Holds one reference to an interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : p_(p) { if (p_) p_->AddRef(); }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  ~ComPtr() { if (p_) p_->Release(); }

  // Adopts a reference the caller already owns.
  static ComPtr Adopt(T* p) { ComPtr c; c.p_ = p; return c; }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(p_, nullptr); }
  // Releases the held reference and returns the slot for an out parameter.
  T** Put() { if (p_) p_->Release(); p_ = nullptr; return &p_; }

  // Typed QueryInterface; an empty pointer when the object does not answer for U.
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(InterfaceId<U>::value(), reinterpret_cast<void**>(out.Put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Reference counting and QueryInterface for an object that implements `Interfaces`. The object
// is deleted when its count drops to 0; create it with `Make`, which hands out the first
// reference. A derived class answers for further IIDs (such as a base interface) by overriding
// FindInterface.
template <class... Interfaces>
class ComObject : public Interfaces... {
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      *ppv = FindInterface(riid);
    }
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // The object's own IUnknown (its identity), without a new reference.
  IUnknown* Identity() { return static_cast<IUnknown*>(static_cast<First*>(this)); }

  template <class T, class... Args>
  static ComPtr<T> Make(Args&&... args) {
    static_assert(std::is_base_of_v<IUnknown, T>);
    T* obj = new (std::nothrow) T(std::forward<Args>(args)...);
    return ComPtr<T>::Adopt(obj);  // starts with one reference
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  virtual void* FindInterface(REFIID riid) {
    void* found = nullptr;
    ((found == nullptr && IsEqualIID(riid, InterfaceId<Interfaces>::value())
          ? (found = static_cast<Interfaces*>(this), 0)
          : 0),
     ...);
    return found;
  }

 private:
  std::atomic<long> refs_{1};
};

// Enumerator over a snapshot of elements. Clones share the snapshot and copy the position.
// `Copy(const Stored&, Element*)` fills one element handed to the caller (who owns it then) and
// returns false when memory runs out; `Free(Element*)` undoes it.
template <class Interface, class Element, class Stored, class Policy>
class Enumerator : public ComObject<Interface> {
 public:
  explicit Enumerator(std::shared_ptr<const std::vector<Stored>> items, std::size_t pos = 0)
      : items_(std::move(items)), pos_(pos) {}

  STDMETHODIMP Next(ULONG celt, Element* rgelt, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!rgelt || (celt > 1 && !fetched)) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    ULONG n = 0;
    while (n < celt && pos_ + n < items_->size()) {
      if (!Policy::Copy((*items_)[pos_ + n], &rgelt[n])) {
        for (ULONG k = 0; k < n; ++k) Policy::Free(&rgelt[k]);
        return E_OUTOFMEMORY;
      }
      ++n;
    }
    pos_ += n;
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG celt) override {
    std::lock_guard lock(mutex_);
    const std::size_t left = items_->size() - pos_;
    pos_ += celt < left ? celt : left;
    return celt <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    std::lock_guard lock(mutex_);
    pos_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Interface** out) override {
    if (!out) return E_POINTER;
    std::size_t pos;
    {
      std::lock_guard lock(mutex_);
      pos = pos_;
    }
    auto copy = ComObject<Interface>::template Make<Enumerator>(items_, pos);
    *out = copy.Detach();
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::shared_ptr<const std::vector<Stored>> items_;
  std::size_t pos_;
  std::mutex mutex_;
};

struct StringCopy {
  static bool Copy(const ComString& s, LPOLESTR* out) { return (*out = TaskMemString(s)) != nullptr; }
  static void Free(LPOLESTR* out) { CoTaskMemFree(*out); *out = nullptr; }
};
template <class T>
struct InterfaceCopy {
  static bool Copy(const ComPtr<T>& p, T** out) { *out = p.get(); if (*out) (*out)->AddRef(); return true; }
  static void Free(T** out) { if (*out) (*out)->Release(); *out = nullptr; }
};
struct ConnectionCopy {
  static bool Copy(const CONNECTDATA& c, CONNECTDATA* out) { *out = c; if (out->pUnk) out->pUnk->AddRef(); return true; }
  static void Free(CONNECTDATA* out) { if (out->pUnk) out->pUnk->Release(); out->pUnk = nullptr; }
};

// IEnumString over copies of the given strings; the caller frees each string it receives with
// CoTaskMemFree.
using StringEnumerator = Enumerator<IEnumString, LPOLESTR, ComString, StringCopy>;
ComPtr<IEnumString> MakeStringEnumerator(std::vector<ComString> strings);

// One connection point of a container. It lives inside its container and shares its reference
// count, so a client's reference to the point keeps the container alive.
class ConnectionPoint : public IConnectionPoint {
 public:
  // Called after a sink was advised (connecting) and after one was unadvised.
  using ConnectHandler = std::function<void(IUnknown* sink, bool connecting)>;

  // `container` is the owner's IConnectionPointContainer; `max_sinks` 0 means no limit.
  ConnectionPoint(IConnectionPointContainer* container, const IID& iid, std::size_t max_sinks,
                  ConnectHandler on_connect = {});

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return container_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return container_->Release(); }
  STDMETHODIMP GetConnectionInterface(IID* pIID) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  STDMETHODIMP Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  STDMETHODIMP Unadvise(DWORD dwCookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** ppEnum) override;

  const IID& Iid() const { return iid_; }
  // The advised sinks (as the point's interface), in the order of their cookies.
  std::vector<ComPtr<IUnknown>> Sinks() const;
  // Drops every sink (the owner is going away).
  void Clear();

 private:
  IConnectionPointContainer* container_;
  IID iid_;
  std::size_t max_sinks_;
  ConnectHandler on_connect_;
  mutable std::mutex mutex_;
  std::map<DWORD, ComPtr<IUnknown>> sinks_;
  DWORD next_cookie_ = 1;
};

// IEnumConnectionPoints over the points of a container (which it keeps alive).
ComPtr<IEnumConnectionPoints> MakeConnectionPointEnumerator(std::vector<IConnectionPoint*> points);

}  // namespace orv::com
