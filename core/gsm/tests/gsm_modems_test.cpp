/*
 * Checks the modem table, its text file and the grouping of meters by telephone number. The file
 * tests build a table, turn it into text with GsmModemText, damage or keep that text, and parse it
 * back to see which modems and flags survive. The table tests cover what deletion does to the
 * numbering, the search by port and the status grid. Tables and groups count from 1, so expected
 * sizes of group vectors include the unused entry 0.
 */
#include "core/gsm_modems.h"

#include <gtest/gtest.h>

#include "core/archives/tests/temp_dir.h"
#include "core/text.h"

using namespace orv;

namespace {

// Fields other than name and port keep their defaults, so a test sets just what it checks.
TGSMmodem Modem(const std::string& name, const std::string& port) {
  TGSMmodem m;
  m.Name = name;
  m.ComPort = port;
  return m;
}

}  // namespace

TEST(GsmModemFile, RoundTripKeepsEveryStoredField) {
  GsmModemTable t;
  TGSMmodem a = Modem("Шлюз ТП-1", "\\\\.\\COM3");
  a.TypeGSMmodem = 0;
  a.NomerPortaMerc228 = 2;
  a.NomerTelefona = "+79001234567";
  a.Disconnect_after_opros = true;
  a.count_povtor_nabor = 3;
  a.Interval_megdu_popitkami = 15;
  a.Skorost_Porta_merc228 = 9;
  a.Type_obmen228 = true;
  a.Timeout_propuska_packeta_merc228 = 1200;
  a.Pauza_zavershenija_packeta_merc228 = 7;
  a.Interval_megdu_sborom_dannih = 30;
  a.Stroka_inicializacii = "71,0,1";
  a.Timeout_Wait_otvet_from_GSMmodem = 2500;
  a.Zvonit_na_neskolko_GSMmodemov = true;
  t.Add(a);
  // The empty name is replaced on adding; as the second modem it becomes "GSMmodem2".
  t.Add(Modem("", "\\\\.\\COM4"));
  ASSERT_EQ(t[2].Name, "GSMmodem2");

  const std::string text = GsmModemText(t);
  EXPECT_EQ(text.substr(0, 3), "2\r\n");
  // One unbroken run of lines pins the order of the fields, which the parser relies on because the
  // file carries no field names.
  EXPECT_NE(text.find(Utf8ToCp1251("Шлюз ТП-1") + "\r\n\\\\.\\COM3\r\n0\r\n2\r\n+79001234567\r\n1\r\n3\r\n15\r\n9\r\n1\r\n1200\r\n7\r\n30\r\n71,0,1\r\n2500\r\n"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 6), "1\r\n0\r\n");  // the flag block after all modems

  orv::testing::TempDir dir;
  ASSERT_TRUE(SaveGsmModemFile(dir.path() / "SET4TM.gsm", t));
  GsmModemTable back;
  ASSERT_TRUE(LoadGsmModemFile(dir.path() / "SET4TM.gsm", back));
  ASSERT_EQ(back.Count(), 2);
  // Equal text means that each field the writer puts out came back unchanged, without comparing
  // them one by one.
  EXPECT_EQ(GsmModemText(back), text);
  EXPECT_TRUE(back[1].Zvonit_na_neskolko_GSMmodemov);
  EXPECT_FALSE(back[2].Zvonit_na_neskolko_GSMmodemov);
}

TEST(GsmModemFile, ShortAndOddFiles) {
  GsmModemTable t;
  t.Add(Modem("old", "COM9"));
  EXPECT_FALSE(LoadGsmModemFile("/nonexistent/SET4TM.gsm", t));
  EXPECT_EQ(t.Count(), 1) << "a missing file leaves the table";

  // A readable count of 0 empties the table, unlike the missing file above, which left "old" in
  // place.
  ParseGsmModemText("0\r\n", t);
  EXPECT_EQ(t.Count(), 0);
  EXPECT_TRUE(t.ListLines().empty()) << "no modems, no list block";

  // Written before the flag block existed: the modem is read, its flag stays false.
  GsmModemTable one;
  one.Add(Modem("m", "COM1"));
  one[1].Zvonit_na_neskolko_GSMmodemov = true;
  std::string text = GsmModemText(one);
  // Cuts the last three bytes, "1\r\n", which are the whole flag block of a single modem.
  text.resize(text.size() - 3);
  ParseGsmModemText(text, t);
  ASSERT_EQ(t.Count(), 1);
  EXPECT_FALSE(t[1].Zvonit_na_neskolko_GSMmodemov);

  // A value that is no number ends reading; what was read stays.
  ParseGsmModemText("2\r\nA\r\nCOM1\r\nzero\r\n", t);
  // The count promised two modems, but reading stopped at "zero" inside the first. That one is
  // kept because its name had been read.
  ASSERT_EQ(t.Count(), 1);
  EXPECT_EQ(t[1].Name, "A");
  EXPECT_EQ(t[1].ComPort, "COM1");

  // More than 340 modems: only 340 are read.
  GsmModemTable many;
  for (int i = 0; i < kMaxModems; ++i) many.Add(Modem("m" + std::to_string(i), "COM1"));
  EXPECT_FALSE(many.Add(Modem("extra", "COM1")));
  std::string big = GsmModemText(many);
  // Raises only the count from 340 to 341; the text still describes 340 modems.
  big.replace(0, 3, "341");
  ParseGsmModemText(big, t);
  EXPECT_EQ(t.Count(), kMaxModems);
}

TEST(GsmModemTable, DeleteFindListAndGrid) {
  GsmModemTable t;
  t.Add(Modem("a", "\\\\.\\COM1"));
  t.Add(Modem("b", "\\\\.\\COM2"));
  t.Add(Modem("c", "\\\\.\\COM1"));
  t.Delete(2);
  ASSERT_EQ(t.Count(), 2);
  EXPECT_EQ(t[2].Name, "c") << "the former third becomes the second";

  // Modems 1 and 2 share the port: both get thread 7, and the higher index is returned.
  EXPECT_EQ(t.FindForPort("\\\\.\\COM1", 7), 2) << "the last modem bound to the port";
  EXPECT_EQ(t[1].Nomer_Thread, 7);
  EXPECT_EQ(t[2].Nomer_Thread, 7);
  EXPECT_EQ(t.FindForPort("\\\\.\\com1", 8), 0) << "exact text";

  EXPECT_EQ(t.ListLines(), (std::vector<std::string>{" ", "GSM-модемы:", "a \\\\.\\COM1", "c \\\\.\\COM1"}));
  t[1].run.SetConnected(true);
  t[1].run.SetErrors("BUSY");
  auto grid = t.StatusGrid(1);
  ASSERT_EQ(grid.size(), 12u);
  ASSERT_EQ(grid[0].size(), 8u);
  EXPECT_EQ(grid[0][1], "Параметр");
  EXPECT_EQ(grid[1][2], "a");
  EXPECT_EQ(grid[3][2], "BUSY");
  EXPECT_EQ(grid[5][2], "Есть");
}

TEST(GsmModemTable, GroupsMetersByExactNumber) {
  std::vector<TNomerTelefona> phones(5);
  phones[1].NomerTelefona = "111";
  phones[1].Strokainicializacii = "71,0,1";
  phones[2].NomerTelefona = "222";
  phones[3].NomerTelefona = "111";
  // The trailing space makes this a different number, so meter 4 opens a third group instead of
  // joining "111".
  phones[4].NomerTelefona = "111 ";
  auto g = GroupMetersByPhone(phones, 4);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[1].Kol_dev_on_telefon, 2);
  EXPECT_EQ(g[1].arr, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(g[1].Strokainicializacii, "71,0,1") << "the group takes its first meter's string";
  EXPECT_EQ(g[3].NomerTelefona, "111 ");
  // With a limit of 2, "111" and "222" use up the groups and meter 4 is left out; the size 3
  // counts the unused entry 0.
  EXPECT_EQ(GroupMetersByPhone(phones, 4, 2).size(), 3u) << "no group beyond the limit";
}
