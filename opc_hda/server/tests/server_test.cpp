/*
 * Calls the server through its COM interfaces as a client would, and checks the result codes, the
 * per-entry error arrays and who frees what. A call on a list returns S_FALSE when some entries
 * fail and marks each in the error array, while bad arguments fail the whole call. The server
 * objects and browsers share one historian through the process-wide host: the first object starts
 * it, and releasing the last one stops it and runs the quit callback. The argument rules and the
 * choice of error text are plain functions and are tested without a server.
 */
#include <map>

#include "opc_hda/server/server.h"

#include "opc_hda/server/request_rules.h"
#include "opc_hda/server/tests/fixture.h"

namespace orv::hda::test {
namespace {

TEST(Server, ArgumentRules) {
  // A raw read needs at least one of the two times; with only one given it also needs a value
  // count, as the next two checks show.
  EXPECT_EQ(RawRule(0, 0, 10), E_INVALIDARG);
  EXPECT_EQ(RawRule(5, 0, 0), E_INVALIDARG);
  EXPECT_EQ(RawRule(5, 0, 1), S_OK);
  EXPECT_EQ(ProcessedRule(5, 5, 0), E_INVALIDARG);
  EXPECT_EQ(ProcessedRule(5, 10, -1), E_INVALIDARG);
  // A day is 864000000000 ticks; divided by 4000000 that makes 216000 intervals, above the limit
  // of 200000. With 5000000 it is 172800, which passes in either direction of time.
  EXPECT_EQ(ProcessedRule(At(0, 0), At(0, 0) + kTicksPerDay, 4000000), OPC_E_MAXEXCEEDED);  // 216000
  EXPECT_EQ(ProcessedRule(At(0, 0), At(0, 0) + kTicksPerDay, 5000000), S_OK);
  EXPECT_EQ(ProcessedRule(At(0, 0) + kTicksPerDay, At(0, 0), 5000000), S_OK);  // end before start
}

TEST(Server, ItemHandlesArePerObjectAndPerCall) {
  ServerFixture f;
  ASSERT_TRUE(f.server);
  LPWSTR ids[2] = {com::TaskMemStringUtf8(kDayItem), com::TaskMemStringUtf8("M1/none")};
  OPCHANDLE clients[2] = {7, 8};
  OPCHANDLE* handles = nullptr;
  HRESULT* errors = nullptr;
  // One known and one unknown ID give S_FALSE. Both arrays are still returned with an entry per
  // ID, and the caller has to free them.
  ASSERT_EQ(f.server->GetItemHandles(2, ids, clients, &handles, &errors), S_FALSE);
  EXPECT_EQ(errors[0], S_OK);
  EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
  EXPECT_NE(handles[0], 0u);
  EXPECT_EQ(handles[1], 0u);
  EXPECT_NE(handles[0], f.day);  // a second call makes a second handle
  const OPCHANDLE second = handles[0];
  CoTaskMemFree(handles);
  CoTaskMemFree(errors);

  HRESULT* released = nullptr;
  // The first entry already removes the handle, so the second one meets an unknown handle within
  // the same call.
  OPCHANDLE twice[2] = {second, second};
  ASSERT_EQ(f.server->ReleaseItemHandles(2, twice, &released), S_FALSE);
  EXPECT_EQ(released[0], S_OK);
  EXPECT_EQ(released[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(released);

  // The first handle still reads; on another server object it is unknown.
  auto other = ServerFixture::Connect();
  ASSERT_TRUE(other);
  OPCHANDLE mine[1] = {f.day};
  // The other object refuses the handle and leaves it intact for its owner, which can still
  // release it below.
  ASSERT_EQ(other->ReleaseItemHandles(1, mine, &released), S_FALSE);
  CoTaskMemFree(released);
  ASSERT_EQ(f.server->ReleaseItemHandles(1, mine, &released), S_OK);
  CoTaskMemFree(released);

  EXPECT_EQ(f.server->GetItemHandles(0, ids, clients, &handles, &errors), E_INVALIDARG);
  HRESULT* valid = nullptr;
  // Validation answers with errors alone and creates no handles, so there is nothing to release
  // afterwards.
  ASSERT_EQ(f.server->ValidateItemIDs(2, ids, &valid), S_FALSE);
  EXPECT_EQ(valid[1], OPC_E_UNKNOWNITEMID);
  CoTaskMemFree(valid);
  CoTaskMemFree(ids[0]);
  CoTaskMemFree(ids[1]);
}

TEST(Server, CommonInterfacesAndCatalogues) {
  ServerFixture f;
  auto common = f.server.As<IOPCCommon>();
  ASSERT_TRUE(common);
  // A locale the server does not offer is refused; 1033 is then set and read back.
  EXPECT_EQ(common->SetLocaleID(1049), E_INVALIDARG);
  EXPECT_EQ(common->SetLocaleID(1033), S_OK);
  LCID lcid = 0;
  common->GetLocaleID(&lcid);
  EXPECT_EQ(lcid, 1033u);
  // The texts live in the proxy/stub DLL, which a process without out-of-process clients has
  // not loaded; the system's table has none for OPC codes: no text, as for any unknown code.
  LPWSTR text = nullptr;
  EXPECT_EQ(common->GetErrorString(OPC_S_MOREDATA, &text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(common->GetErrorString(OPC_S_MOREDATA, nullptr), E_INVALIDARG);

  DWORD count = 0, *ids = nullptr;
  LPWSTR *names = nullptr, *descriptions = nullptr;
  VARTYPE* types = nullptr;
  ASSERT_EQ(f.server->GetItemAttributes(&count, &ids, &names, &descriptions, &types), S_OK);
  EXPECT_EQ(count, 20u);
  EXPECT_EQ(ids[19], 0x80000001u);
  EXPECT_EQ(types[19], VT_BOOL);
  // Each string is a separate task memory block, so the strings must be freed before the arrays
  // that hold their pointers.
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(names[i]), CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids), CoTaskMemFree(names), CoTaskMemFree(descriptions), CoTaskMemFree(types);
  ASSERT_EQ(f.server->GetAggregates(&count, &ids, &names, &descriptions), S_OK);
  EXPECT_EQ(count, 24u);
  for (DWORD i = 0; i < count; ++i) CoTaskMemFree(names[i]), CoTaskMemFree(descriptions[i]);
  CoTaskMemFree(ids), CoTaskMemFree(names), CoTaskMemFree(descriptions);
  // A single null output pointer is enough to refuse the call.
  EXPECT_EQ(f.server->GetAggregates(&count, nullptr, &names, &descriptions), E_INVALIDARG);

  OPCHDA_SERVERSTATUS status{};
  FILETIME *now = nullptr, *start = nullptr;
  WORD major, minor, build;
  DWORD max = 0;
  LPWSTR statusText = nullptr, vendor = nullptr;
  ASSERT_EQ(f.server->GetHistorianStatus(&status, &now, &start, &major, &minor, &build, &max, &statusText, &vendor),
            S_OK);
  EXPECT_EQ(status, OPCHDA_UP);
  // The same limit of 200000 decides the read cases in the next test.
  EXPECT_EQ(max, 200000u);
  // The historian took its start time from the test clock, which the fixture sets to noon.
  EXPECT_EQ(TicksOf(*start), At(12, 0));
  CoTaskMemFree(now), CoTaskMemFree(start), CoTaskMemFree(vendor);
}

TEST(Server, SynchronousReadRulesAndRelativeTimes) {
  ServerFixture f;
  auto read = f.server.As<IOPCHDA_SyncRead>();
  ASSERT_TRUE(read);
  // The second handle is unknown on purpose: a call that passes the argument checks then ends in
  // S_FALSE, which sets it apart from a refusal of the whole call.
  OPCHANDLE handles[2] = {f.day, 9999};
  OPCHDA_ITEM* items = nullptr;
  HRESULT* errors = nullptr;
  struct Case {
    FileTime start, end;
    DWORD numValues;
    HRESULT expected;
  };
  const Case cases[] = {
      {0, 0, 10, S_FALSE},       // both resolve to 1: accepted, the unknown handle fails
      {At(0, 0), 0, 0, S_FALSE},  // an end of FILETIME 0 is time 1, not a missing time
      {At(0, 0), At(1, 0), 200001, OPC_E_MAXEXCEEDED},
      {At(0, 0), At(1, 0), 200000, S_FALSE},
  };
  for (const Case& c : cases) {
    // Built anew for each case because the call may write resolved times back into them.
    OPCHDA_TIME s = TimeAt(c.start), e = TimeAt(c.end);
    const HRESULT hr = read->ReadRaw(&s, &e, c.numValues, FALSE, 2, handles, &items, &errors);
    EXPECT_EQ(hr, c.expected);
    // Only a successful call returns arrays to free; after a refusal the item pointer is null.
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
      FreeItems(items, 2);
      CoTaskMemFree(errors);
    } else {
      EXPECT_EQ(items, nullptr);
    }
  }
  // A text relative to now is resolved and written back; one that does not parse fails the call.
  f.clock.Set(Instant(Utc(2024, 5, 2, 10, 30)));
  OPCHDA_TIME s = TimeText("DAY-1D"), e = TimeText("DAY");
  ASSERT_EQ(read->ReadRaw(&s, &e, 0, FALSE, 1, handles, &items, &errors), S_OK);
  EXPECT_FALSE(s.bString);
  EXPECT_EQ(TicksOf(s.ftTime), At(0, 0));
  EXPECT_EQ(items[0].dwCount, 1440u);
  FreeItems(items, 1);
  CoTaskMemFree(errors);
  OPCHDA_TIME bad = TimeText("now-1D");
  EXPECT_EQ(read->ReadRaw(&bad, &e, 10, FALSE, 1, handles, &items, &errors), E_INVALIDARG);
  // The text was not replaced by a time, so it still belongs to the caller and is freed here.
  EXPECT_TRUE(bad.bString);
  CoTaskMemFree(bad.szTime);

  // Processed: 0.4 s over a day is too many intervals, 0.5 s is not; end before start is fine.
  OPCHDA_TIME ds = TimeAt(At(0, 0)), de = TimeAt(At(0, 0) + kTicksPerDay);
  DWORD aggregate[1] = {OPCHDA_AVERAGE};
  EXPECT_EQ(read->ReadProcessed(&ds, &de, Interval(4000000), 1, handles, aggregate, &items, &errors),
            OPC_E_MAXEXCEEDED);
  // The range runs backwards from 02:00 to 00:00; hourly intervals still give two values.
  OPCHDA_TIME rs = TimeAt(At(2, 0)), re = TimeAt(At(0, 0));
  ASSERT_EQ(read->ReadProcessed(&rs, &re, Interval(kTicksPerMinute * 60), 1, handles, aggregate, &items, &errors),
            S_OK);
  EXPECT_EQ(items[0].dwCount, 2u);
  EXPECT_EQ(items[0].haAggregate, static_cast<DWORD>(OPCHDA_AVERAGE));
  FreeItems(items, 1);
  CoTaskMemFree(errors);

  OPCHDA_TIME as = TimeAt(At(0, 0)), ae = TimeAt(At(1, 0));
  DWORD attribute[1] = {OPCHDA_DESCRIPTION};
  OPCHDA_ATTRIBUTE* values = nullptr;
  // This call takes a single item handle, so a bad one fails the whole call instead of showing up
  // in an error array.
  EXPECT_EQ(read->ReadAttribute(&as, &ae, 9999, 1, attribute, &values, &errors), OPC_E_INVALIDHANDLE);
  EXPECT_EQ(values, nullptr);
}

TEST(Server, UpdatesAndAnnotationsReportPerEntry) {
  ServerFixture f;
  auto update = f.server.As<IOPCHDA_SyncUpdate>();
  ASSERT_TRUE(update);
  OPCHANDLE handles[2] = {f.few, 9999};
  // Interval merely packs ticks into a FILETIME and serves for points in time here. 01:00 lies
  // after the item's last stored value at 00:24, so the insert adds a new one.
  FILETIME times[2] = {Interval(At(1, 0)), Interval(At(1, 0))};
  VARIANT values[2];
  VariantInit(&values[0]);
  VariantInit(&values[1]);
  values[0].vt = values[1].vt = VT_R8;
  values[0].dblVal = values[1].dblVal = 5.5;
  DWORD qualities[2] = {0xC0, 0xC0};
  HRESULT* errors = nullptr;
  ASSERT_EQ(update->Insert(2, handles, times, values, qualities, &errors), S_FALSE);
  // Any success code is accepted for the inserted value, not just S_OK.
  EXPECT_TRUE(SUCCEEDED(errors[0]));
  EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
  CoTaskMemFree(errors);
  OPCHDA_UPDATECAPABILITIES caps{};
  update->QueryCapabilities(&caps);
  // The five lowest bits are set, one for each kind of update.
  EXPECT_EQ(static_cast<int>(caps), 0x1F);

  auto read = f.server.As<IOPCHDA_SyncRead>();
  FILETIME at[1] = {Interval(At(1, 0))};
  OPCHDA_ITEM* items = nullptr;
  // Reading back at the same time shows that the insert took effect; the count of 1 leaves the
  // unknown handle out.
  ASSERT_EQ(read->ReadAtTime(1, at, 1, handles, &items, &errors), S_OK);
  EXPECT_EQ(items[0].pvDataValues[0].dblVal, 5.5);
  FreeItems(items, 1);
  CoTaskMemFree(errors);
}

TEST(Server, BrowserWalksTheTree) {
  ServerFixture f;
  com::ComPtr<IOPCHDA_Browser> browser;
  HRESULT* errors = nullptr;
  ASSERT_EQ(f.server->CreateBrowse(0, nullptr, nullptr, nullptr, browser.Put(), &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(browser);
  // Checks the result code and drains the enumerator, freeing each string. A null or empty
  // enumerator counts as 0, so the helper also serves the S_FALSE cases.
  auto count = [&](OPCHDA_BROWSETYPE type, HRESULT expected) {
    com::ComPtr<IEnumString> e;
    EXPECT_EQ(browser->GetEnum(type, e.Put()), expected);
    int n = 0;
    LPOLESTR s = nullptr;
    while (e && e->Next(1, &s, nullptr) == S_OK) ++n, CoTaskMemFree(s);
    return n;
  };
  EXPECT_EQ(count(OPCHDA_BRANCH, S_OK), 1);
  EXPECT_EQ(count(OPCHDA_FLAT, S_OK), 4);
  EXPECT_EQ(browser->GetEnum(static_cast<OPCHDA_BROWSETYPE>(5), nullptr), E_INVALIDARG);
  EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, nullptr), E_FAIL);  // at the root
  ASSERT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, OLESTR("M1")), S_OK);
  // M1 holds only leaves, so there are no branches below it; an empty list is reported as S_FALSE,
  // not as an error.
  EXPECT_EQ(count(OPCHDA_BRANCH, S_FALSE), 0);
  EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, OLESTR("_N_1_P_plus")), E_INVALIDARG);  // a leaf
  LPWSTR text = nullptr;
  ASSERT_EQ(browser->GetBranchPosition(&text), S_OK);
  // The position is handed out without the leading slash that the historian's own paths carry.
  EXPECT_EQ(com::ToUtf8(text), "M1");
  CoTaskMemFree(text);
  ASSERT_EQ(browser->GetItemID(OLESTR("_N_1_Q_plus"), &text), S_OK);
  EXPECT_EQ(com::ToUtf8(text), kFewItem);
  CoTaskMemFree(text);
  // A direct jump accepts a slash at both ends.
  EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, OLESTR("/M1/")), S_OK);
  EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, nullptr), S_OK);
  // The browser keeps the historian after the server object has gone.
  f.server = nullptr;
  EXPECT_EQ(f.quits, 0);
  // The browser went back to the root above, which holds a branch but no items. The call still
  // being answered shows that the historian is alive.
  EXPECT_EQ(count(OPCHDA_ITEMS, S_FALSE), 0);
  // This drops the last reference, so the historian stops and the quit callback runs once.
  browser = nullptr;
  EXPECT_EQ(f.quits, 1);
}

TEST(Server, TheLastObjectStopsTheHistorianAndQuits) {
  ServerFixture f;
  auto second = ServerFixture::Connect();
  // Kept only to compare addresses; it must not be used once the last object has gone.
  COpcHdaHistorian* h = OpcHdaGetHistorian();
  f.server = nullptr;
  EXPECT_EQ(OpcHdaGetHistorian(), h);
  EXPECT_EQ(f.quits, 0);
  second = nullptr;
  EXPECT_EQ(OpcHdaGetHistorian(), nullptr);
  EXPECT_EQ(f.quits, 1);
  // All task memory has to be back by now, including the strings and arrays the fixture's
  // constructor used to get its handles.
  EXPECT_EQ(com::LiveTaskMemBlocks(), 0);
}

TEST(Server, AFailedStartRefusesTheObjectAndTheNextClientTriesAgain) {
  // The plain folder is used here because ServerFixture would connect before the configuration
  // could be moved away.
  HistoryFolder f;
  int quits = 0;
  f.Host([&] { ++quits; });
  std::filesystem::rename(f.folder.Path() / "Histavon.config.xml", f.folder.Path() / "away.xml");
  // Declared after the folder and the counter, so it is released first, while the quit callback
  // can still reach both.
  com::ComPtr<IOPCHDA_Server> s;
  EXPECT_EQ(COpcHdaServer::CreateInstance(IID_IOPCHDA_Server, reinterpret_cast<void**>(s.Put())), E_FAIL);
  // A failed start also runs the quit callback, since no object is left.
  EXPECT_EQ(quits, 1);
  std::filesystem::rename(f.folder.Path() / "away.xml", f.folder.Path() / "Histavon.config.xml");
  // The failed historian was not kept: this call asks the host for a new one, which finds the
  // restored file.
  EXPECT_EQ(COpcHdaServer::CreateInstance(IID_IOPCHDA_Server, reinterpret_cast<void**>(s.Put())), S_OK);
  EXPECT_NE(OpcHdaGetHistorian(), nullptr);
}


// Which languages a client's locale asks for, in which order, with a user who reads Russian on a
// system installed in English.
TEST(Server, ErrorTextLanguagesFollowTheClientsLocale) {
  constexpr uint16_t kRussian = 0x0419, kEnglish = 0x0409, kBritish = 0x0809;
  // Two texts end in a line break that the expected results lack, so the search has to trim it.
  std::map<std::pair<HRESULT, uint16_t>, std::string> table = {
      {{OPC_S_NODATA, kEnglish}, "There is no data.\r\n"},
      {{OPC_S_NODATA, kRussian}, "Нет данных.\r\n"},
      {{OPC_E_MAXEXCEEDED, kEnglish}, "Too many values."},
      {{OPC_E_UNKNOWNATTRID, 0x0400}, "asked as 1024"},
      {{OPC_E_UNKNOWNATTRID, 0}, "neutral"},
  };
  std::vector<uint16_t> asked;
  const ErrorTextSource source = [&](HRESULT code, uint16_t language) -> std::optional<std::string> {
    // Recorded before the lookup, so misses are listed as well and the order of the search can be
    // compared.
    asked.push_back(language);
    auto it = table.find({code, language});
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    HRESULT code;
    LCID locale;
    std::optional<std::string> text;
    std::vector<uint16_t> asked;
  };
  // Locale 1024 stands for the user's language and 2048 for the system's. The search tries that
  // language, then the locale's own number, then English, and stops at the first hit:
  // OPC_E_MAXEXCEEDED with 1024 misses Russian and 0x0400 and is found in English. In the last
  // case English is asked twice, first as the system's language and then as the fallback.
  const Case cases[] = {
      {OPC_S_NODATA, 1033, "There is no data.", {kEnglish}},
      {OPC_S_NODATA, 1024, "Нет данных.", {kRussian}},
      {OPC_S_NODATA, 2048, "There is no data.", {kEnglish}},
      {OPC_E_MAXEXCEEDED, 1024, "Too many values.", {kRussian, 0x0400, kEnglish}},
      {OPC_E_UNKNOWNATTRID, 1024, "asked as 1024", {kRussian, 0x0400}},
      {OPC_E_MAXEXCEEDED, 9, "Too many values.", {9, kEnglish}},
      {OPC_E_MAXEXCEEDED, kBritish, "Too many values.", {kBritish, kEnglish}},
      {OPC_E_UNKNOWNATTRID, 127, "neutral", {0}},
      {OPC_E_MAXEXCEEDED, 127, std::nullopt, {0}},  // no English fallback for the neutral locale
      {OPC_E_MAXEXCEEDED, 0, std::nullopt, {0}},
      {static_cast<HRESULT>(0xC0049999), 2048, std::nullopt, {kEnglish, 0x0800, kEnglish}},
  };
  for (const Case& c : cases) {
    // The source appends to this shared list, so leftovers from the previous case would spoil the
    // comparison.
    asked.clear();
    EXPECT_EQ(FindErrorText(c.code, c.locale, source, kRussian, kEnglish), c.text) << std::hex << c.code << " " << c.locale;
    EXPECT_EQ(asked, c.asked) << std::hex << c.code << " " << std::dec << c.locale;
  }
}
}  // namespace
}  // namespace orv::hda::test
