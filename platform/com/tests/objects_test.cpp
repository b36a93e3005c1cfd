// Reference counting, enumerators and connection points of our COM building blocks.
#include <gtest/gtest.h>

#include "platform/com/objects.h"

namespace {

using namespace orv::com;

// A callback interface for the connection-point tests.
struct ITestSink : IUnknown {
  STDMETHOD(Ping)(int n) = 0;
};
const IID IID_ITestSink = {0x6b1c2a10, 0x1d2e, 0x4f00, {0x9a, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

}  // namespace

ORV_COM_INTERFACE_ID(ITestSink, IID_ITestSink);

namespace {

// Raised by the constructor and lowered by the destructor, so a test can see that the last Release
// really destroyed the object.
int g_live_sinks = 0;

class Sink : public ComObject<ITestSink> {
 public:
  Sink() { ++g_live_sinks; }
  ~Sink() override { --g_live_sinks; }
  STDMETHODIMP Ping(int n) override { last = n; return S_OK; }
  int last = 0;
};

// Something that answers only IUnknown: it cannot be a sink.
class Stranger : public ComObject<IPersist> {
 public:
  STDMETHODIMP GetClassID(CLSID*) override { return E_NOTIMPL; }
};

int g_live_sources = 0;

class Source : public ComObject<IConnectionPointContainer> {
 public:
  Source() { ++g_live_sources; }
  ~Source() override { --g_live_sources; }
  // Detach hands the enumerator's reference over to the caller, who must release it.
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (!out) return E_POINTER;
    *out = MakeConnectionPointEnumerator({&point}).Detach();
    return S_OK;
  }
  // Clears the out pointer before comparing the interface, so a refused request leaves null
  // behind. On a match the caller receives a reference of its own.
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(riid, point.Iid())) return CONNECT_E_NOCONNECTION;
    point.AddRef();
    *out = &point;
    return S_OK;
  }
  // Holds bare pointers without references, so the tests look at the count and the flag and do not
  // call through them.
  std::vector<std::pair<IUnknown*, bool>> events;
  // Declared after events because its callback appends there: members are built in order and
  // destroyed in reverse, so the list outlives the point. The limit of 1 is what makes a second
  // Advise fail.
  ConnectionPoint point{this, IID_ITestSink, 1, [this](IUnknown* s, bool c) { events.emplace_back(s, c); }};
};

TEST(ComObjects, ReferenceCountsDecideLifetime) {
  {
    auto sink = ComObject<ITestSink>::Make<Sink>();
    EXPECT_EQ(g_live_sinks, 1);
    ComPtr<IUnknown> unk = sink.As<IUnknown>();
    ComPtr<ITestSink> again = unk.As<ITestSink>();
    // Going through IUnknown and back must give the same interface pointer as the original object.
    EXPECT_EQ(again.get(), static_cast<ITestSink*>(sink.get()));
    EXPECT_FALSE(unk.As<IEnumString>());  // E_NOINTERFACE, no reference taken
    EXPECT_EQ(sink->AddRef(), 4u);        // Make, unk, again and this one
    EXPECT_EQ(sink->Release(), 3u);
    // A non-null start value makes it visible that a failed request resets the pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(IID_IEnumString, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sink->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  }
  // The inner block has ended, so the three smart pointers have let go and the count must be back
  // at zero.
  EXPECT_EQ(g_live_sinks, 0);
}

TEST(ComObjects, StringEnumeratorHandsOutCopies) {
  const long before = LiveTaskMemBlocks();
  auto e = MakeStringEnumerator({FromUtf8("a"), FromUtf8("б"), FromUtf8("c")});
  LPOLESTR got[4] = {};
  ULONG n = 99;
  EXPECT_EQ(e->Next(2, got, &n), S_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ToUtf8(got[1]), "б");

  ComPtr<IEnumString> clone;
  // Taken after "a" and "б" were read, so the clone's next item is "c" even though the original
  // then moves on to the end.
  ASSERT_EQ(e->Clone(clone.Put()), S_OK);  // keeps the position
  // Four are asked for and one is left: the short result is S_FALSE with the true count in n.
  EXPECT_EQ(e->Next(4, got + 2, &n), S_FALSE);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(ToUtf8(got[2]), "c");
  // A request for a single item may omit the count, since the return code already tells whether it
  // was delivered.
  EXPECT_EQ(clone->Next(1, got + 3, nullptr), S_OK);
  EXPECT_EQ(ToUtf8(got[3]), "c");

  EXPECT_EQ(e->Next(2, got, nullptr), E_INVALIDARG);  // more than one needs a count
  EXPECT_EQ(e->Reset(), S_OK);
  // Five is more than the three items, so the position stops at the end and the next request
  // yields nothing.
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  // Frees the four copies "a", "б", "c" and "c". The refused and empty calls above must not have
  // overwritten got[0], or the count below would be off.
  for (int i = 0; i < 4; ++i) CoTaskMemFree(got[i]);
  EXPECT_EQ(LiveTaskMemBlocks(), before);

#ifndef _WIN32
  // Out of memory half-way: nothing is handed out and nothing leaks.
  e->Reset();
  // The first copy succeeds and the second fails, so the enumerator has to free the first one
  // itself.
  FailTaskMemAfter(1);
  LPOLESTR two[2] = {};
  EXPECT_EQ(e->Next(2, two, &n), E_OUTOFMEMORY);
  FailTaskMemAfter(-1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(LiveTaskMemBlocks(), before);
#endif
}

TEST(ComObjects, ConnectionPointAdvisesAndCallsBack) {
  {
    auto source = ComObject<IConnectionPointContainer>::Make<Source>();
    auto sink = ComObject<ITestSink>::Make<Sink>();
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(source->FindConnectionPoint(IID_ITestSink, cp.Put()), S_OK);
    EXPECT_EQ(source->FindConnectionPoint(IID_IPersist, cp.Put()), CONNECT_E_NOCONNECTION);
    // Source nulls the out pointer when a lookup fails, so the point is fetched again for the rest
    // of the test.
    ASSERT_EQ(source->FindConnectionPoint(IID_ITestSink, cp.Put()), S_OK);

    DWORD cookie = 0, second = 0;
    auto stranger = ComObject<IPersist>::Make<Stranger>();
    EXPECT_EQ(cp->Advise(stranger.get(), &second), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cp->Advise(nullptr, &second), E_POINTER);
    ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(cp->Advise(sink.get(), &second), CONNECT_E_ADVISELIMIT);  // a single-sink point
    // The refused attempts raise no event; just the one accepted sink is recorded.
    ASSERT_EQ(source->events.size(), 1u);
    EXPECT_TRUE(source->events[0].second);

    for (auto& s : source->point.Sinks()) static_cast<ITestSink*>(s.get())->Ping(7);
    EXPECT_EQ(sink->last, 7);

    ComPtr<IEnumConnections> conns;
    ASSERT_EQ(cp->EnumConnections(conns.Put()), S_OK);
    CONNECTDATA cd[2] = {};
    ULONG n = 0;
    EXPECT_EQ(conns->Next(2, cd, &n), S_FALSE);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(cd[0].dwCookie, cookie);
    // The enumerator returned the sink with a reference, and without this release the sink would
    // outlive the test.
    cd[0].pUnk->Release();

    EXPECT_EQ(cp->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    // One event for connecting and one for disconnecting; the unknown cookie and the repeated one
    // add none.
    EXPECT_EQ(source->events.size(), 2u);

    // A client's reference to the point keeps its container alive.
    source = nullptr;
    // The test's own pointer to the source is gone, and cp alone holds it now.
    EXPECT_EQ(g_live_sources, 1);
    ComPtr<IConnectionPointContainer> back;
    ASSERT_EQ(cp->GetConnectionPointContainer(back.Put()), S_OK);
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(back->EnumConnectionPoints(points.Put()), S_OK);
    IConnectionPoint* p = nullptr;
    EXPECT_EQ(points->Next(1, &p, nullptr), S_OK);
    EXPECT_EQ(p, cp.get());
    // Next gave out a reference in a raw pointer, so it has to be returned by hand.
    p->Release();
  }
  EXPECT_EQ(g_live_sources, 0);
  EXPECT_EQ(g_live_sinks, 0);
}

}  // namespace
