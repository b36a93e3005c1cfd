/*
 * Tests the models behind the GSM modem dialog, the transparent-channel dialog and the drag
 * between the parameter lists, all without a window. Modem settings go from a form into a
 * TGSMmodem and back, or through GsmModemEditor into the modem table in Tables. Channel rows are
 * edited as text and turned into a channel table only at the end, while ParamListDrag is driven by
 * presses and releases in the order a mouse would send them.
 */
#include <gtest/gtest.h>

#include "windows_app/model/gsm_dialog.h"
#include "windows_app/model/main_window_model.h"
#include "windows_app/model/transparent_dialog.h"
#include "windows_app/tests/app_fixture.h"

namespace orv::app {
namespace {

TEST(GsmModemDialogTest, FreshDialogShowsTheDefaultsAndStoresThemAsAModemOfThatKind) {
  // An untouched form is stored, so the values below are the form's own defaults.
  const GsmModemForm f;
  TGSMmodem m;
  m.Type_obmen228 = true;  // not in the dialog: kept
  StoreGsmForm(f, m);
  EXPECT_EQ(m.ComPort, "\\\\.\\COM1");
  EXPECT_EQ(m.TypeGSMmodem, kGsmTypeMercury228);
  EXPECT_EQ(m.Stroka_inicializacii, "71,0,1");
  EXPECT_EQ(m.Timeout_Wait_otvet_from_GSMmodem, 400);
  EXPECT_EQ(m.NomerPortaMerc228, 1);
  EXPECT_EQ(m.Skorost_Porta_merc228, 6);  // "9600"
  EXPECT_EQ(m.Timeout_propuska_packeta_merc228, 600);
  EXPECT_EQ(m.Pauza_zavershenija_packeta_merc228, 4);
  EXPECT_TRUE(m.Type_obmen228);
  EXPECT_EQ(GsmPortChoices().front(), "\\\\.\\COM1");
  EXPECT_EQ(GsmPortChoices().back(), "\\\\.\\COM38");
}

// Values inside their ranges must come back unchanged; the table further down then steps just
// outside the limits.
TEST(GsmModemDialogTest, EveryControlRoundTripsAndNumbersStayInTheirRanges) {
  GsmModemForm f;
  f.Name = "Подстанция";
  f.ComPort = "COM7 свой";
  f.Type = kGsmTypeChoices[1];
  f.Phone = "+79001234567";
  f.Disconnect = true;
  f.DialRepeats = 3;
  f.SecondsBetweenAttempts = 20;
  f.MinutesBetweenCollections = 15;
  f.Cbst = "7,0,1";
  f.AnswerTimeout = 5000;
  f.DialPerPhoneGroup = true;
  f.GatewayPort = "2";
  f.GatewaySpeed = "115200";
  f.SkipTimeout = 15000;
  f.EndPause = 255;
  TGSMmodem m;
  StoreGsmForm(f, m);
  EXPECT_EQ(m.TypeGSMmodem, kGsmTypeOther);
  EXPECT_EQ(m.NomerPortaMerc228, 2);
  // The modem keeps the speed's place in the list, not the speed itself: "115200" is stored as 11,
  // as "9600" is stored as 6.
  EXPECT_EQ(m.Skorost_Porta_merc228, 11);
  const GsmModemForm back = GsmFormOf(m);
  EXPECT_EQ(back.Name, f.Name);
  EXPECT_EQ(back.ComPort, f.ComPort);
  EXPECT_EQ(back.Type, f.Type);
  EXPECT_EQ(back.Phone, f.Phone);
  EXPECT_TRUE(back.Disconnect && back.DialPerPhoneGroup);
  EXPECT_EQ(back.DialRepeats, 3);
  EXPECT_EQ(back.SecondsBetweenAttempts, 20);
  EXPECT_EQ(back.MinutesBetweenCollections, 15);
  EXPECT_EQ(back.Cbst, "7,0,1");
  EXPECT_EQ(back.AnswerTimeout, 5000);
  EXPECT_EQ(back.GatewayPort, "2");
  EXPECT_EQ(back.GatewaySpeed, "115200");
  EXPECT_EQ(back.SkipTimeout, 15000);
  EXPECT_EQ(back.EndPause, 255);

  // The first case lies below every minimum, the second one above the three maximums: 299 becomes
  // 300 and 630001 becomes 630000. The repeat count is raised from -5 to 0, and its 7 passes
  // unchanged.
  struct Case {
    int32_t timeout, skip, pause, repeats;
    int32_t wantTimeout, wantSkip, wantPause, wantRepeats;
  } cases[] = {{299, -1, 0, -5, 300, 0, 1, 0}, {630001, 15001, 256, 7, 630000, 15000, 255, 7}};
  for (const Case& c : cases) {
    f.AnswerTimeout = c.timeout;
    f.SkipTimeout = c.skip;
    f.EndPause = c.pause;
    f.DialRepeats = c.repeats;
    StoreGsmForm(f, m);
    EXPECT_EQ(m.Timeout_Wait_otvet_from_GSMmodem, c.wantTimeout);
    EXPECT_EQ(m.Timeout_propuska_packeta_merc228, c.wantSkip);
    EXPECT_EQ(m.Pauza_zavershenija_packeta_merc228, c.wantPause);
    EXPECT_EQ(m.count_povtor_nabor, c.wantRepeats);
  }
  // A stored speed index outside the list (0 is reserved) shows the default speed.
  m.Skorost_Porta_merc228 = 0;
  EXPECT_EQ(GsmFormOf(m).GatewaySpeed, "9600");
}

TEST(GsmModemDialogTest, AddEditAndDeleteShowInTheMainList) {
  Tables t;
  test::MakeMeters(t, 2);
  // The editor object carries the last shown form from one add to the next; Add and Edit are
  // static and work on the tables they are given.
  GsmModemEditor editor;
  GsmModemForm f = editor.ForAdd();
  f.Name = "Шлюз";
  f.ComPort = "\\\\.\\COM3";
  ASSERT_TRUE(GsmModemEditor::Add(t, f));
  // The form must be handed back through Shown for the next ForAdd to start from it; the COM3 port
  // expected below comes from here.
  editor.Shown(f);
  // The next add shows what the dialog showed last; an emptied name is generated.
  GsmModemForm next = editor.ForAdd();
  EXPECT_EQ(next.ComPort, "\\\\.\\COM3");
  next.Name = "";
  ASSERT_TRUE(GsmModemEditor::Add(t, next));
  // Modem lines follow the meters after a blank line and a title, each with name and port. The
  // generated name ends in 2 for the second modem.
  EXPECT_EQ(MeterListLines(t, t.GsmModems.ListLines()),
            (std::vector<std::string>{"M1", "M2", " ", "GSM-модемы:", "Шлюз \\\\.\\COM3", "GSMmodem2 \\\\.\\COM3"}));

  GsmModemForm e = editor.ForEdit(t, 1);
  EXPECT_EQ(e.Name, "Шлюз");
  e.Name = "";
  e.Phone = "123";
  GsmModemEditor::Edit(t, 1, e);
  // The generated name ends in 2 although modem 1 is edited, so its number is not the edited
  // modem's index.
  EXPECT_EQ(t.GsmModems[1].Name, "GSMmodem2");
  EXPECT_EQ(t.GsmModems[1].NomerTelefona, "123");
  EXPECT_EQ(DeleteModemQuestion("GSMmodem2"), "Вы действительно хотите удалить GSM-модем GSMmodem2?");

  // The table holds 340 modems at most.
  while (t.GsmModems.Count() < kMaxModems) ASSERT_TRUE(GsmModemEditor::Add(t, f));
  // The loop adds the same form until the table is full, so repeated names and ports are accepted;
  // a full table makes Add return false and keeps the count.
  EXPECT_FALSE(GsmModemEditor::Add(t, f));
  EXPECT_EQ(t.GsmModems.Count(), kMaxModems);
}

TEST(GsmModemDialogTest, SavedListNameGetsItsExtensionOnlyWhenItHasNone) {
  // Only a dot after the last slash or backslash marks an extension, and an extension other than
  // .gsm is left as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\data\\modems", "C:\\data\\modems.gsm"},
      {"C:\\data\\modems.gsm", "C:\\data\\modems.gsm"},
      {"C:\\data\\modems.txt", "C:\\data\\modems.txt"},
      {"C:\\data.d\\modems", "C:\\data.d\\modems.gsm"},  // a dot in a folder name is no extension
      {"/tmp/x.y/list", "/tmp/x.y/list.gsm"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithDefaultExtension(in, ".gsm"), want) << in;
}

TEST(TransparentDialogTest, RowsShowTheTableWithOneEmptyRowMore) {
  EXPECT_TRUE(ChannelRows({}).rows().empty());
  // The fourth value, 0, has no column: the row goes from the time-out straight to the comment.
  TList_Of_Sootv c{"\\\\.\\COM2", 5000, 300, 0, "щит"};
  EXPECT_EQ(ChannelRows({c}).rows(), (std::vector<ChannelRow>{{"\\\\.\\COM2", "5000", "300", "щит"}, {}}));
}

TEST(TransparentDialogTest, OkBuildsTheTableFromTheEditedRowsInOrder) {
  // An empty table gives no rows, so the three AddRow calls return 0, 1 and 2.
  ChannelRows r({});
  for (const ChannelRow& row : {ChannelRow{"COM1", "5000", "200", "first"}, ChannelRow{"COM2", "5000", "", "same port"},
                                ChannelRow{"COM6", "5006", "", "second"}}) {
    const int i = r.AddRow();
    for (int col = 0; col < 4; ++col) r.SetCell(i, col, row[static_cast<size_t>(col)]);
  }
  // Rows run from 0 to 2 and columns from 0 to 3, so both calls point one past the end and must
  // change nothing.
  r.SetCell(3, 0, "no such row");
  r.SetCell(0, 4, "no such column");
  const auto table = r.Table({});
  // The second row repeats port 5000 and is dropped, the first one wins, and COM6 moves up to
  // index 1.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].Name, "COM1");
  EXPECT_EQ(table[0].Timeout, 200);
  EXPECT_EQ(table[1].Name, "COM6");
  // An empty time-out cell is stored as 1000.
  EXPECT_EQ(table[1].Timeout, 1000);
  EXPECT_EQ(table[1].Comment, "second");
}

TEST(TransparentDialogTest, DeletingARowMovesTheRowsBelowUpWholly) {
  // Three channels make four rows with the empty one, which must still be last after the deletion.
  ChannelRows r({{"A", 1, 10, 0, "a"}, {"B", 2, 20, 0, "b"}, {"C", 3, 30, 0, "c"}});
  r.DeleteRow(1);
  r.DeleteRow(7);  // out of range: nothing
  EXPECT_EQ(r.rows(), (std::vector<ChannelRow>{{"A", "1", "10", "a"}, {"C", "3", "30", "c"}, {}}));
}

// Meters 1 and 2 share a port, which is listed once. Meter 3 is on TCP, so its text joins address
// and port, and COM1 stays last because the list is not sorted.
TEST(TransparentDialogTest, PollPortsAreEachLinesPortOnceInMeterOrder) {
  Tables t;
  test::MakeMeters(t, 4);
  auto& a = t.SET4TM_Array;
  a[1].Port = "\\\\.\\COM2";
  a[2].Port = "\\\\.\\COM2";
  a[3].Port = "10.0.0.5";
  a[3].RTU_TCP = 1;
  a[3].PortTCP = 4001;
  a[4].Port = "\\\\.\\COM1";
  EXPECT_EQ(PollPortChoices(t), (std::vector<std::string>{"\\\\.\\COM2", "10.0.0.5:4001", "\\\\.\\COM1"}));
}

TEST(ParamListDragTest, DropsAddOrRemoveOnlyAcrossTheLists) {
  using L = ParamListDrag::List;
  using D = ParamListDrag::Drop;
  struct Case {
    L press, over;
    D want;
  } cases[] = {
      {L::Catalogue, L::Poll, D::Add},      {L::Poll, L::Catalogue, D::Remove}, {L::Catalogue, L::Catalogue, D::None},
      {L::Poll, L::Poll, D::None},          {L::Catalogue, L::None, D::None},   {L::None, L::Poll, D::None},
  };
  for (const Case& c : cases) {
    ParamListDrag d;
    // Pressing on None stands for a release with no drag begun; it must do nothing even over the
    // poll list.
    d.Press(c.press);
    EXPECT_EQ(d.Release(c.over), c.want) << static_cast<int>(c.press) << " " << static_cast<int>(c.over);
    // The drag is over even when the drop had no effect, so a later release cannot act on an old
    // press.
    EXPECT_FALSE(d.Dragging());
  }
  // A double click on the poll list ends the drag, and presses while it is handled start none.
  ParamListDrag d;
  d.Press(L::Poll);
  d.BeginDoubleClick();
  EXPECT_FALSE(d.Dragging());
  // Were this press to start a drag, the release over the catalogue would remove the parameter
  // whose poll period is being set.
  d.Press(L::Poll);
  EXPECT_EQ(d.Release(L::Catalogue), D::None);
  // The block lasts until this call; afterwards the same press and release remove again.
  d.EndDoubleClick();
  d.Press(L::Poll);
  EXPECT_EQ(d.Release(L::Catalogue), D::Remove);
}

}  // namespace
}  // namespace orv::app
