#include "windows_app/model/meter_editor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/meter_list_file.h"
#include "platform/serial/serial_port.h"
#include "windows_app/tests/app_fixture.h"

namespace orv::app {
namespace {

using test::MakeMeters;
using test::Names;
using test::Phones;

int32_t StoreAndCount(Tables& t) {
  StoreMeterForm(MeterForm{}, t, t.MeterCount + 1, "x");
  return t.MeterCount;
}

MeterForm Form(const std::string& name, const std::string& phone = "") {
  MeterForm f;
  f.Name = name;
  f.Phone = phone;
  return f;
}

TEST(MeterEditorTest, AddPlacesNewMeterAfterSelection) {
  struct Case {
    int selected;
    std::string names;
    std::string phones;
  } cases[] = {
      {1, "M1,M2,N,M3,M4,M5", "tel1,tel2,telN,tel3,tel4,tel5"},  // meter 2 of 5 selected
      {-1, "M1,M2,M3,M4,M5,N", "tel1,tel2,tel3,tel4,tel5,telN"}, // nothing selected: appended
      {4, "M1,M2,M3,M4,M5,N", "tel1,tel2,tel3,tel4,tel5,telN"},  // last meter selected
      {0, "M1,N,M2,M3,M4,M5", "tel1,telN,tel2,tel3,tel4,tel5"},
  };
  for (const Case& c : cases) {
    Tables t;
    MakeMeters(t, 5);
    AddMeter(t, Form("N", "telN"), c.selected);
    EXPECT_EQ(Names(t), c.names) << c.selected;
    EXPECT_EQ(Phones(t), c.phones) << c.selected;
    EXPECT_EQ(t.SET4TM_Array.size(), 8u);
  }
}

TEST(MeterEditorTest, EmptyNamesGetGeneratedNames) {
  Tables t;
  MakeMeters(t, 5);
  EXPECT_EQ(ReserveNewMeterSlot(t), 6);
  EXPECT_EQ(t.MeterCount, 5);  // the slot is room, not a meter
  EXPECT_EQ(StoreAndCount(t), 5);
  EXPECT_EQ(NewMeterForm(t, 6, 10).Name, "Set4_6");
  EXPECT_FALSE(NewMeterForm(t, 6, 10).AutoCRC);
  AddMeter(t, Form(""), -1);
  EXPECT_EQ(t.SET4TM_Array[6].Name, "SET4TM7");
  // Editing meter 3 of 6 with an emptied name.
  StoreMeterForm(Form(""), t, 3, "set4TM");
  EXPECT_EQ(t.SET4TM_Array[3].Name, "set4TM7");
}

TEST(MeterEditorTest, FormRoundTripAndFieldRules) {
  Tables t;
  MakeMeters(t, 1);
  MeterForm f = Form("A", "123");
  f.Speed = "fast";           // not a number: 9600
  f.tcp_client_mode = true;   // forces a TCP line
  f.Kc_Checked = true;
  f.Crc_Checked = false;
  f.PhoneInit = "AT+CBST=71";
  StoreMeterForm(f, t, 1, "set4TM");
  const TSET4TM& m = t.SET4TM_Array[1];
  EXPECT_EQ(m.skorost, 9600);
  EXPECT_EQ(m.RTU_TCP, 1);
  EXPECT_EQ(m.TypeCRC, 1);
  MeterForm back = MeterFormOf(t, 1, 33);
  EXPECT_TRUE(back.UseTcp);
  EXPECT_TRUE(back.Kc_Checked);
  EXPECT_EQ(back.Timeout, 33);  // the dialog shows the global time-out
  EXPECT_EQ(back.Phone, "123");
  EXPECT_EQ(back.PhoneInit, "AT+CBST=71");
  // Neither checksum box checked keeps the kind as it was.
  f.Kc_Checked = false;
  StoreMeterForm(f, t, 1, "set4TM");
  EXPECT_EQ(t.SET4TM_Array[1].TypeCRC, 1);
}

// The parity list shows what the line will use, and a dialog that leaves the list alone keeps
// the stored text: a list written by hand with "None" must not come back as even parity.
// OK asks before it stores a meter that opens its channel with a password the meter can never
// take; a new meter (channel on, no password) is one. The stored file keeps six letters as six bytes.
TEST(MeterEditorTest, ChannelPasswordIsQuestionedAtOkAndSixLettersStayJustThat) {
  struct Case {
    bool open;
    std::string password;
    std::string asked;  // part of the question; empty: none
  } cases[] = {
      {true, "пароль", ""},
      {true, "000000", ""},
      {false, "", ""},
      {false, "пар", ""},
      {true, "", "Включено «Открывать канал связи», но пароль не задан."},
      {true, "пар", "но в пароле 3 знака, а пароль счетчика — ровно 6 знаков."},
      {true, "密码密码密码", "знак, которого нет в кодировке windows-1251"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    MeterForm f;
    f.AutoOpenChan = c.open;
    f.Password = c.password;
    const auto q = ChannelPasswordQuestion(f);
    ASSERT_EQ(q.has_value(), !c.asked.empty());
    if (q) {
      EXPECT_NE(q->find(c.asked), std::string::npos) << *q;
    }
  }
  EXPECT_TRUE(ChannelPasswordQuestion(NewMeterForm(Tables(), 1, 10))) << "a new meter opens its channel with no password";

  Tables t;
  MeterForm f = Form("A");
  f.Password = "пароль";
  AddMeter(t, f, -1);
  const std::string file = MeterListText(t);
  EXPECT_NE(file.find("\r\n\xEF\xE0\xF0\xEE\xEB\xFC\r\n"), std::string::npos);
}

TEST(MeterEditorTest, ParityShowsWhatThePortUsesAndUntouchedStaysAsStored) {
  struct Case {
    std::string stored;
    std::string shown;
  } cases[] = {{"E", "E"}, {"None", "N"}, {"none", "N"}, {"e", "E"}, {"Odd", "O"}, {"mark", "M"},
               {"Space", "S"}, {"", "N"}, {"X", "N"}, {" E", "N"}};
  for (const Case& c : cases) {
    Tables t;
    MakeMeters(t, 1);
    t.SET4TM_Array[1].parity = c.stored;
    MeterForm f = MeterFormOf(t, 1, 10);
    ASSERT_NE(std::find(kParityChoices.begin(), kParityChoices.end(), f.Parity), kParityChoices.end()) << c.stored;
    EXPECT_EQ(f.Parity, c.shown) << c.stored;
    // The entry means for the port what the stored text means.
    const char storedLetter = c.stored.empty() ? '\0' : c.stored[0];
    EXPECT_EQ(platform::MakeDcb(9600, 8, f.Parity[0], 0, false, false).Parity,
              platform::MakeDcb(9600, 8, storedLetter, 0, false, false).Parity)
        << c.stored;

    f.Rus_Name = "Ввод";  // another field edited, the parity list left alone
    StoreMeterForm(f, t, 1, "set4TM");
    EXPECT_EQ(t.SET4TM_Array[1].parity, c.stored);
    EXPECT_EQ(t.SET4TM_Array[1].Rus_Name, "Ввод");
  }
}

TEST(MeterEditorTest, ParityChosenByTheUserIsStoredAsTheEntry) {
  Tables t;
  MakeMeters(t, 2);
  t.SET4TM_Array[1].parity = "None";
  MeterForm f = MeterFormOf(t, 1, 10);
  f.Parity = "E";
  StoreMeterForm(f, t, 1, "set4TM");
  EXPECT_EQ(t.SET4TM_Array[1].parity, "E");
  // A new meter has no stored text: its entry is stored, whichever it is.
  MeterForm fresh = NewMeterForm(t, 3, 10);
  fresh.Parity = "N";
  AddMeter(t, fresh, -1);
  EXPECT_EQ(t.SET4TM_Array[3].parity, "N");
}

TEST(MeterEditorTest, EditedNameOnlyKeepsTheFileAsItWas) {
  // Through the meter list file, as the program edits it: one line changes, no other.
  Tables t;
  MakeMeters(t, 1);
  t.SET4TM_Array[1].parity = "None";
  t.SET4TM_Array[1].Timeout = t.settings.Timeout_Merc230;  // the dialog's time-out field edits both
  const std::string before = MeterListText(t);
  Tables loaded;
  ParseMeterList(before, loaded);
  MeterForm f = MeterFormOf(loaded, 1, loaded.settings.Timeout_Merc230);
  f.Rus_Name = "Ввод 1";
  StoreMeterForm(f, loaded, 1, "set4TM");
  t.SET4TM_Array[1].Rus_Name = "Ввод 1";
  const Tables& expected = t;
  EXPECT_EQ(MeterListText(loaded), MeterListText(expected));
}

TEST(MeterEditorTest, CopyAppendsWithSuffixAndPhone) {
  Tables t;
  MakeMeters(t, 3);
  t.Telephones[2].Strokainicializacii = "init";
  EXPECT_TRUE(CopyMeter(t, 2, [] { return 42; }));
  EXPECT_EQ(Names(t), "M1,M2,M3,M2_copy_42");
  EXPECT_EQ(t.Telephones[4].NomerTelefona, "tel2");
  EXPECT_EQ(t.Telephones[4].Strokainicializacii, "");
  EXPECT_FALSE(CopyMeter(t, 0, [] { return 1; }));
  EXPECT_FALSE(CopyMeter(t, 5, [] { return 1; }));
  EXPECT_EQ(t.MeterCount, 4);
}

TEST(MeterEditorTest, DeleteMovesFollowersDown) {
  Tables t;
  MakeMeters(t, 3);
  EXPECT_EQ(DeleteMeter(t, 3), 1);  // list index of meter 2 is selected next
  EXPECT_EQ(Names(t), "M1,M2");
  EXPECT_EQ(DeleteMeter(t, 1), -1);
  EXPECT_EQ(Names(t), "M2");
  EXPECT_EQ(Phones(t), "tel2");
  EXPECT_EQ(DeleteMeter(t, 5), -1);
  EXPECT_EQ(t.MeterCount, 1);
}

TEST(ParameterListsTest, AddRemoveAndPeriods) {
  Tables t;
  MakeMeters(t, 1);
  auto cat = t.catalogue.Get();
  const auto lines = CatalogueListLines(t);
  ASSERT_EQ(static_cast<int>(lines.size()), cat->Opros_DEV - 1);
  EXPECT_EQ(lines[0], (*cat)[1].Name + " - " + (*cat)[1].Comment);

  EXPECT_TRUE(AddPolledParam(t, 1, 0));   // entry 1
  EXPECT_TRUE(AddPolledParam(t, 1, 1));   // entry 2
  EXPECT_TRUE(AddPolledParam(t, 1, 2));   // entry 3
  EXPECT_FALSE(AddPolledParam(t, 1, 1));  // already polled
  EXPECT_FALSE(AddPolledParam(t, 1, -1)); // nothing selected
  EXPECT_EQ(t.SET4TM_Array[1].Kol_Params, 3);
  EXPECT_TRUE(SetPollPeriod(t, 1, 2, 7));
  EXPECT_EQ(PollListLines(t, 1)[2], (*cat)[3].Name + " - (через 7) " + (*cat)[3].Comment);

  EXPECT_TRUE(RemovePolledParam(t, 1, 0));  // the last one takes the first place
  const TSET4TM& m = t.SET4TM_Array[1];
  EXPECT_EQ(m.Kol_Params, 2);
  EXPECT_EQ(m.Numbers_Of_Params_Which_IN_Opros[1], 3);
  EXPECT_EQ(m.Takt_Oprosa[1], 7);
  EXPECT_EQ(m.Numbers_Of_Params_Which_IN_Opros[2], 2);
  EXPECT_FALSE(RemovePolledParam(t, 1, -1));
  EXPECT_FALSE(RemovePolledParam(t, 1, 2));
}

TEST(ParameterListsTest, PortChoicesPerMode) {
  auto win = PortChoices(false);
  EXPECT_EQ(win.front(), "127.0.0.1");
  EXPECT_EQ(win[1], "\\\\.\\COM1");
  EXPECT_EQ(win[36], "\\\\.\\COM36");
  auto lin = PortChoices(true);
  ASSERT_EQ(lin.size(), 32u);
  EXPECT_EQ(lin[1], "/dev/ttyS0");
  EXPECT_EQ(lin[31], "/dev/ttyS30");
}

}  // namespace
}  // namespace orv::app
