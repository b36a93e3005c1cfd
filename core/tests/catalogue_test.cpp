/*
 * Checks the parameter catalogue entry by entry against tables of expected values written out
 * here, independently of the code that builds it. One test covers the numeric columns of all
 * entries, others the names, request bytes and links, and the last two cover uniqueness of names
 * and rebuilding through the holder. Expected values that follow a pattern are computed from the
 * entry's index, so the ranges and block bases in the tables must agree with the catalogue's
 * numbering. Inserting or moving an entry therefore means changing several of these tables
 * together.
 */
#include "core/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace orv;

namespace {

// The first flag is the group reading of phase values and the second the kilo units, the same
// order the tests use when they build a catalogue directly.
const CatalogueOptions kVariants[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string Variant(const CatalogueOptions& o) {
  return std::string("Group_Read_P_I_U=") + (o.Group_Read_P_I_U ? "1" : "0") +
         " P_S_Q_kVt=" + (o.P_S_Q_kVt ? "1" : "0");
}

// Builds the string byte by byte so that zero bytes count: a plain literal turned into a string
// would end at the first 0x00.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

using Links = std::array<int32_t, 5>;
// Links are counted from 1, so place 0 of the array stays 0 and the four arguments fill places 1
// to 4.
Links L(int a, int b, int c, int d) { return {0, a, b, c, d}; }

}  // namespace

// The expected results fit a * 16 + b * 4 + c, with an exception once the sum passes 255.
TEST(Catalogue, PackParamByte) {
  struct Case {
    int a, b, c, expected;  // -1: range error
  };
  // 5, 0, 3 gives 80 + 3 = 83, which is 0x53, and 0, 63, 3 gives 252 + 3 = 255, the largest byte.
  // The failing cases include sums of exactly 256, such as 15, 3, 4 (240 + 12 + 4), so the limit
  // is tested from both sides.
  const Case cases[] = {{5, 0, 3, 0x53}, {0, 0, 0, 0x00}, {15, 0, 3, 0xF3}, {0, 63, 3, 0xFF},
                        {16, 0, 0, -1},  {0, 64, 0, -1},  {15, 3, 4, -1},   {15, 63, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << "," << c.b << "," << c.c);
    // The arguments are narrowed before the call, so a case can only use values from 0 to 255; a
    // larger one would wrap and test something else.
    const auto a = static_cast<uint8_t>(c.a), b = static_cast<uint8_t>(c.b), cc = static_cast<uint8_t>(c.c);
    if (c.expected < 0)
      EXPECT_THROW(PackParamByte(a, b, cc), std::out_of_range);
    else
      EXPECT_EQ(PackParamByte(a, b, cc), c.expected);
  }
}

// Every column of every entry, range by range, in all four variants.
TEST(Catalogue, ColumnsOfEveryEntry) {
  // One row stands for all entries from first to last, both included. A -1 in kod2 or pqs means
  // that the value varies inside the range and is computed from the index in the loop below.
  struct Row {
    int first, last;
    int kod1, kod2;  // kod2 -1: 48 + month (monthly registers)
    int typeAnswer, formula;
    int pqs;  // -1: the quantity of an energy block, 1..4 in nine-entry runs
    bool canBeZach, maximumPQ;
  };
  // These rows hold in every variant. Entries 1..4, 13..15 and 20..22 are left out because their
  // codes depend on the group reading.
  const std::vector<Row> common = {
      {0, 0, 0, 0, 0, 0, 0, false, false},         {5, 8, 8, 17, 1, 3, 2, true, false},
      {9, 12, 8, 17, 1, 3, 3, true, false},        {16, 19, 8, 17, 1, 1, 0, true, false},
      {23, 27, 8, 17, 1, 7, 0, true, false},       {28, 31, 8, 17, 1, 5, 0, true, false},
      {32, 32, 8, 17, 1, 4, 0, true, false},       {33, 40, 8, 17, 1, 6, 0, true, false},
      {41, 41, 8, 17, 1, 4, 0, false, false},      {42, 48, 8, 17, 1, 1, 0, false, false},
      {49, 56, 8, 17, 1, 6, 0, false, false},      {57, 60, 8, 17, 1, 3, 1, true, false},
      {61, 96, 5, 0, 2, 0, -1, false, false},      {97, 132, 5, 16, 2, 0, -1, false, false},
      {133, 168, 5, 32, 2, 0, -1, false, false},   {169, 204, 5, 64, 2, 0, -1, false, false},
      {205, 240, 5, 80, 2, 0, -1, false, false},   {241, 672, 5, -1, 2, 0, -1, false, false},
      {673, 673, 8, 1, 3, 0, 0, false, false},     {674, 677, 8, 12, 4, 0, 0, false, false},
      {678, 681, 8, 20, 2, 3, 1, true, false},     {682, 685, 8, 20, 5, 3, 1, true, false},
      {686, 686, 8, 0, 7, 0, 0, false, false},     {687, 687, 255, 0, 8, 0, 0, false, false},
      {688, 723, 10, 6, 2, 0, -1, false, false},   {724, 759, 10, 129, 2, 0, -1, false, false},
      {760, 795, 10, 130, 2, 0, -1, false, false}, {796, 831, 10, 132, 2, 0, -1, false, false},
      {832, 867, 10, 133, 2, 0, -1, false, false}, {868, 1299, 10, 131, 2, 0, -1, false, false},
      {1300, 1300, 8, 6, 9, 0, 0, false, false},   {1301, 1308, 8, 28, 16, 3, 0, false, true},
      {1309, 1312, 8, 17, 1, 8, 0, true, false},   {1313, 1384, 10, 131, 2, 0, -1, false, false},
  };
  // Read one by one, these entries use code 17 and answer type 1, like the neighbouring entries of
  // the common rows.
  const std::vector<Row> separatePhases = {{1, 4, 8, 17, 1, 3, 1, true, false},
                                           {13, 15, 8, 17, 1, 1, 0, true, false},
                                           {20, 22, 8, 17, 1, 2, 0, true, false}};
  // The same entries read as groups: only the second code and the answer type differ from the
  // separate reading, while the formula, quantity and flags stay the same.
  const std::vector<Row> phaseGroups = {{1, 4, 8, 22, 6, 3, 1, true, false},
                                        {13, 15, 8, 22, 6, 1, 0, true, false},
                                        {20, 22, 8, 22, 6, 2, 0, true, false}};

  for (const CatalogueOptions& o : kVariants) {
    SCOPED_TRACE(Variant(o));
    const auto cat = BuildParamCatalogue(o);
    // These two indexes lie just past the last described entry, 1384, so their catalogue slots are
    // themselves expected to be empty.
    EXPECT_EQ(cat->Opros_DEV, 1385);
    EXPECT_EQ(cat->Date_Last_opros, 1386);
    std::vector<Row> rows = common;
    // Exactly one of the two phase sets joins the common rows; adding both would count their
    // entries twice in the coverage check.
    for (const Row& r : o.Group_Read_P_I_U ? phaseGroups : separatePhases) rows.push_back(r);

    // Counts how many rows claim each entry, so that a gap or an overlap in the expected table
    // fails the test instead of leaving an entry unchecked.
    std::vector<int> covered(kCatalogueSlots, 0);
    for (const Row& r : rows) {
      for (int i = r.first; i <= r.last; ++i) {
        SCOPED_TRACE(::testing::Message() << "entry " << i);
        ++covered[static_cast<size_t>(i)];
        const TSET4TMParams& e = (*cat)[i];
        EXPECT_FALSE(e.Name.empty());
        EXPECT_FALSE(e.Comment.empty());
        EXPECT_EQ(e.KodZaprosa1, r.kod1);
        // The monthly registers run from 241 in blocks of 36. Entry 241 gives 49 for January, and
        // entry 672 gives 49 + 431 / 36 = 60 for December.
        EXPECT_EQ(e.KodParametra2, r.kod2 >= 0 ? r.kod2 : 48 + 1 + (i - 241) / 36);
        EXPECT_EQ(e.TypeAnswer, r.typeAnswer);
        EXPECT_EQ(e.TypeAnswerFormulaPeresch, r.formula);
        // Each quantity takes nine entries in a row and the pattern repeats after 36. In the row
        // starting at 61, entry 61 gives 1, entry 70 gives 2 and entry 96 gives 1 + 35 / 9 = 4.
        // This needs every such row to start at the beginning of a block.
        EXPECT_EQ(e.TypeParamPQS, r.pqs >= 0 ? r.pqs : 1 + (i - r.first) % 36 / 9);
        EXPECT_EQ(e.Can_Be_Zach, r.canBeZach);
        EXPECT_EQ(e.Maximum_PQ, r.maximumPQ);
        // Columns nobody fills.
        EXPECT_EQ(e.PeriodOprosa, 0);
        EXPECT_EQ(e.Kol_Otvetov_v_Zaprose, 0);
        EXPECT_EQ(e.Formula, "");
        EXPECT_FALSE(e.Flag_Proveden_Opros);
        EXPECT_EQ(e.vtDataType, 0);
        EXPECT_EQ(e.Koeff, 0);
      }
    }
    for (int i = 0; i < kCatalogueSlots; ++i) {
      SCOPED_TRACE(::testing::Message() << "entry " << i);
      // Entries 0..1384 must each be claimed by exactly one row; the rest must equal a
      // default-made entry in all columns.
      if (i < 1385)
        EXPECT_EQ(covered[static_cast<size_t>(i)], 1);
      else
        EXPECT_EQ((*cat)[i], TSET4TMParams{});  // the slots after the last entry stay empty
    }
  }
}

// Names, request bytes and links of the 36-entry energy blocks: quantity-major, tariff Summ then 1..8.
TEST(Catalogue, EnergyBlocks) {
  // The base is the index of the block's first entry, and the prefix includes its trailing space
  // or underscore, because the name is formed by plain joining.
  struct Block {
    int base;
    std::string prefix;
    int selector;  // first request byte of the archive blocks; -1 for the register blocks
  };
  std::vector<Block> blocks = {{61, "Esbr ", -1},
                               {97, "Eyear ", -1},
                               {133, "Eyear_before ", -1},
                               {169, "Eday ", -1},
                               {205, "Eday_before ", -1},
                               {688, "Eday_tek_before30_", 0},
                               {724, "Eyear_begin_", 0},
                               {760, "Eyear_before_begin_", 0},
                               {796, "Eday_begin_", 0},
                               {832, "Eday_before_begin_", 0},
                               {1313, "Emounth_current_begin_", 0x10},
                               {1349, "Emounth_13_begin_", 0x0D}};
  // Adds two blocks for each month. For month 12 they start at 241 + 396 = 637 and 868 + 396 =
  // 1264, ending at 672 and 1299. Only the second kind has a selector, which is the month number
  // itself.
  for (int n = 1; n <= 12; ++n) {
    blocks.push_back({241 + 36 * (n - 1), "Emounth_N " + std::to_string(n) + " ", -1});
    blocks.push_back({868 + 36 * (n - 1), "Emounth_begin_N_" + std::to_string(n) + "_", n});
  }
  const char* const quantities[4] = {"A_plus_", "A_minus_", "R_plus_", "R_minus_"};

  const auto cat = BuildParamCatalogue({true, true});
  for (const Block& b : blocks) {
    for (int q = 0; q < 4; ++q) {
      for (int t = 0; t <= 8; ++t) {
        // For base 61, quantity 2 and tariff 3 this is 61 + 18 + 3 = 82, the entry named "Esbr
        // R_plus_Tarif_3".
        const int i = b.base + 9 * q + t;
        SCOPED_TRACE(::testing::Message() << "entry " << i);
        const TSET4TMParams& e = (*cat)[i];
        EXPECT_EQ(e.Name,
                  b.prefix + quantities[q] + (t == 0 ? std::string("Tarif_Summ") : "Tarif_" + std::to_string(t)));
        // Register blocks send just the tariff byte. Archive blocks send four bytes: entry 869,
        // tariff 1 of month 1, expects 01 01 0F 00.
        EXPECT_EQ(e.Parametry, b.selector < 0 ? Bytes({t}) : Bytes({b.selector, t, 0x0F, 0x00}));
        // The links name the same tariff in all four quantities, so they do not depend on q:
        // entries 64, 73, 82 and 91 all carry the links 64, 73, 82, 91.
        EXPECT_EQ(e.SsilkiNaDrugie, L(b.base + t, b.base + 9 + t, b.base + 18 + t, b.base + 27 + t));
      }
    }
  }
}

// Request bytes and links of the other entries, in both reading modes of the phase groups.
TEST(Catalogue, RequestBytesAndLinks) {
  // Holds samples, mostly from the edges of each range, so a shift in the request bytes shows at
  // one end or the other.
  struct Case {
    int groupRead;  // -1: either mode
    int index;
    // The comparison includes the length, so a request of one zero byte (entry 1) is distinct from
    // an empty one (entry 0).
    std::string parametry;
    Links links;
  };
  const Links none{};
  // The first ten cases set the two reading modes against each other. Separately, entry 4 has its
  // own byte 0x03 and no links; in a group it takes the byte 0x00 of entry 1 and links to all four
  // members. The groups of three leave the first link at 0 and use the other three places.
  const Case cases[] = {
      {0, 1, Bytes({0x00}), none},
      {0, 4, Bytes({0x03}), none},
      {0, 15, Bytes({0x13}), none},
      {0, 22, Bytes({0x23}), none},
      {1, 1, Bytes({0x00}), L(1, 2, 3, 4)},
      {1, 4, Bytes({0x00}), L(1, 2, 3, 4)},
      {1, 13, Bytes({0x10}), L(0, 13, 14, 15)},
      {1, 15, Bytes({0x10}), L(0, 13, 14, 15)},
      {1, 20, Bytes({0x20}), L(0, 20, 21, 22)},
      {1, 22, Bytes({0x20}), L(0, 20, 21, 22)},
      {-1, 0, "", none},
      {-1, 8, Bytes({0x07}), none},
      {-1, 12, Bytes({0x0B}), none},
      {-1, 16, Bytes({0x15}), none},
      {-1, 19, Bytes({0x18}), none},
      {-1, 27, Bytes({0x2C}), none},
      {-1, 32, Bytes({0x40}), none},
      {-1, 40, Bytes({0x8C}), none},
      {-1, 41, Bytes({0x90}), none},
      {-1, 48, Bytes({0xA8}), none},
      {-1, 56, Bytes({0xBC}), none},
      {-1, 60, Bytes({0xE3}), none},
      {-1, 673, "", none},
      {-1, 674, "", L(674, 675, 676, 677)},
      {-1, 677, "", L(674, 675, 676, 677)},
      {-1, 678, Bytes({0xF0}), L(678, 679, 680, 681)},
      {-1, 683, Bytes({0xF0}), L(682, 683, 684, 685)},
      {-1, 686, "", none},
      {-1, 687, "", none},
      {-1, 1300, "", none},
      {-1, 1301, Bytes({0x01, 0x00, 0x00}), L(1301, 1302, 0, 0)},
      {-1, 1302, Bytes({0x01, 0x00, 0x00}), L(1301, 1302, 0, 0)},
      {-1, 1306, Bytes({0x01, 0x00, 0x02}), L(1305, 1306, 0, 0)},
      {-1, 1308, Bytes({0x01, 0x00, 0x03}), L(1307, 1308, 0, 0)},
      {-1, 1309, Bytes({0x53}), L(1309, 1310, 1311, 1312)},
      {-1, 1312, Bytes({0x53}), L(1309, 1310, 1311, 1312)},
  };
  for (const CatalogueOptions& o : kVariants) {
    const auto cat = BuildParamCatalogue(o);
    for (const Case& c : cases) {
      // A case tied to one reading mode is skipped in the variants with the other; -1 is checked
      // in all four.
      if (c.groupRead >= 0 && c.groupRead != BoolTo01(o.Group_Read_P_I_U)) continue;
      SCOPED_TRACE(::testing::Message() << Variant(o) << " entry " << c.index);
      EXPECT_EQ((*cat)[c.index].Parametry, c.parametry);
      EXPECT_EQ((*cat)[c.index].SsilkiNaDrugie, c.links);
    }
  }
}

// Looks at names and comments together in all four variants, so a sample marked -1 also proves
// that its text does not follow either setting.
TEST(Catalogue, NamesAndComments) {
  struct Case {
    // Entries whose comment names a power unit are tied to 0 or 1; entry 1, for example, appears
    // once with Вт and once with кВт.
    int kVt;  // -1: either unit
    int index;
    const char* name;
    const char* comment;
  };
  // The texts are compared exactly, spacing included. Entry 241 has one space before "месяц" and
  // entry 242 has two, so tidying a string here breaks the match with the catalogue.
  const Case cases[] = {
      {-1, 0, "Alarm", "Связь со счётчиком. 1 - нет связи."},
      {0, 1, "Psum", "Мощность активная по сумме фаз (Вт)"},
      {1, 1, "Psum", "Мощность активная по сумме фаз (кВт)"},
      {0, 2, "Pa", "Мощность активная по фазе А (Вт)"},
      {0, 7, "Qb", "Мощность реактивная по фазе B (ВАр)"},
      {1, 7, "Qb", "Мощность реактивная по фазе B (кВАр)"},
      {1, 12, "Sc", "Мощность полная по фазе C (кВА)"},
      {-1, 13, "Ua", "Напряжение фазы А (В)"},
      {-1, 18, "Uca", "Напряжение межфазное СA (В)"},
      {-1, 21, "Ib", "Ток фазы B (мА - без персчета. А - при пересчете)"},
      {-1, 25, "Ki_c", "Kоэффициент искажения синусоидальности кривой тока Ki по фазе C %"},
      {-1, 29, "Cos_a", "коэффициент активной мощности Cos f по фазе A"},
      {-1, 36, "Kuf_ab", "Коэффициент искажения синусоидальности кривой межфазного напряжения АВ (KuмфАВ)"},
      {-1, 38, "Kuf_ca", "Коэффициент искажения синусоидальности кривой межфазного напряжения CA (KuмфCA)"},
      {-1, 39, "K2u", "Коэффициент несимметрии по обратной последовательностям К2u"},
      {-1, 42, "Ua_avg", "Напряжение фазы А. Усредненное значение"},
      {-1, 50, "Ku_B_avg",
       "Kоэффициент искажения синусоидальности кривой фазного напряжения Kuфу по фазе B. Усредненное значение"},
      {-1, 54, "Ku_CA_avg",
       "Kоэффициент искажения синусоидальности кривой межфазного напряжения CA. Усредненное значение"},
      {-1, 56, "K0u_avg", "Коэффициент несимметрии по нулевой последовательности К0u. Усредненное значение"},
      {-1, 60, "Ppot_c", "Мощность активных потерь в линии передачи Pп по фазе C"},
      {-1, 61, "Esbr A_plus_Tarif_Summ",
       "Энергия всего от сброса (нарастающий итог) (A+) суммарная энергия по всем тарифам (кВт*ч)"},
      {-1, 62, "Esbr A_plus_Tarif_1", "Энергия всего от сброса (нарастающий итог) (A+) Тариф № 1 (кВт*ч)"},
      {-1, 241, "Emounth_N 1 A_plus_Tarif_Summ",
       "Энергия за январь месяц (A+) суммарная энергия по всем тарифам (кВт*ч)"},
      {-1, 242, "Emounth_N 1 A_plus_Tarif_1", "Энергия за январь  месяц (A+) Тариф № 1 (кВт*ч)"},
      {-1, 672, "Emounth_N 12 R_minus_Tarif_8", "Энергия за декабрь  месяц (R-) Тариф № 8 (кВАр*ч)"},
      {-1, 674, "P_plus_1_profil",
       "Текущее значение счётчика мощности Р+ для первого (или единственного) массива профиля"},
      {-1, 678, "E_A_zach_plus", "значение \"защелкнутой\" A+ энергии \"ВСЕГО от сброса\" по сумме тарифов"},
      {-1, 681, "E_R_zach_minus", "значение \"защелкнутой\" R- энергии \"ВСЕГО от сброса\" по сумме тарифов"},
      {0, 682, "P_avg_plus", "Среднее значение активной мощности прямого направления (P+) (Вт)"},
      {1, 685, "Q_avg_minus", "Среднее значение реактивной мощности обратного направления (P-) (кВАр)"},
      {-1, 686, "SerialNumber", "Cерийный номер счетчика"},
      {-1, 687, "Ktt", "Ктт, коэффициент трансформации по току. Берётся из настроек"},
      {-1, 688, "Eday_tek_before30_A_plus_Tarif_Summ",
       "Архив энергии за 30 предыдущих календарных суток (OPC HDA) (A+) суммарная энергия по всем тарифам (кВт*ч)"},
      {-1, 869, "Emounth_begin_N_1_A_plus_Tarif_1", "Энергия на начало январь месяц (A+) Тариф № 1 (кВт*ч)"},
      {-1, 1299, "Emounth_begin_N_12_R_minus_Tarif_8", "Энергия на начало декабрь месяц (R-) Тариф № 8 (кВАр*ч)"},
      {-1, 1300, "TimeIntegrProfil", "Время интегрирования мощности для первого (или единственного) массива профиля"},
      {-1, 1301, "Pmax_morning_P+",
       "Утрений максимум мощности активная мощность прямого направления (P+) (OPC HDA за 12 месяцев) в этом месяце из "
       "первого массива профиля (СЭТ-4ТМ.02,03М, ПСЧ-3,4ТМ.05М)"},
      {-1, 1308, "Pmax_evening_Q-",
       "Вечерний  максимум мощности реактивная мощность обратного направления (Q-) (OPC HDA за 12 месяцев) в этом "
       "месяце из первого массива профиля (СЭТ-4ТМ.02,03М, ПСЧ-3,4ТМ.05М)"},
      {-1, 1311, "Last_Srez_R_plus", "Последний срез мощности профиля №1 по энергии R+ (кВap)"},
      {-1, 1313, "Emounth_current_begin_A_plus_Tarif_Summ",
       "Энергия на начало  текущего  месяца (A+) суммарная энергия по всем тарифам (кВт*ч)"},
      {-1, 1349, "Emounth_13_begin_A_plus_Tarif_Summ",
       "Энергия на начало  13-го  месяца (A+) суммарная энергия по всем тарифам (кВт*ч)"},
      {-1, 1384, "Emounth_13_begin_R_minus_Tarif_8", "Энергия на начало  13-го  месяца (R-) Тариф № 8 (кВАр*ч)"},
  };
  for (const CatalogueOptions& o : kVariants) {
    const auto cat = BuildParamCatalogue(o);
    for (const Case& c : cases) {
      // Skips the samples written for the other unit, which would fail in this variant although
      // the catalogue is right.
      if (c.kVt >= 0 && c.kVt != BoolTo01(o.P_S_Q_kVt)) continue;
      SCOPED_TRACE(::testing::Message() << Variant(o) << " entry " << c.index);
      EXPECT_EQ((*cat)[c.index].Name, c.name);
      EXPECT_EQ((*cat)[c.index].Comment, c.comment);
    }
  }
}

// Builds two catalogues that differ only in the unit setting and walks them side by side.
TEST(Catalogue, NamesAreUniqueAndOnlyPowerCommentsFollowTheUnitSetting) {
  const auto watts = BuildParamCatalogue({false, false});
  const auto kilo = BuildParamCatalogue({false, true});
  std::set<std::string> names;
  for (int i = 0; i < kCatalogueSlots; ++i) {
    const TSET4TMParams& e = (*watts)[i];
    // The empty slots after the last entry share the empty name, so they must stay out of the
    // uniqueness check.
    if (!e.Name.empty()) {
      EXPECT_TRUE(names.insert(e.Name).second) << "duplicate " << e.Name;
    }
    // The expected power entries are 1..12 and the averages 682..685. Comparing the difference
    // with this flag works both ways: a power comment that stays the same fails, and so does any
    // other comment that changes.
    const bool unitFollows = (i >= 1 && i <= 12) || (i >= 682 && i <= 685);
    EXPECT_EQ(e.Comment != (*kilo)[i].Comment, unitFollows) << "entry " << i;
  }
  // Entries 0..1384 make 1385 names; a smaller count would mean an unnamed entry or a duplicate.
  EXPECT_EQ(names.size(), 1385u);
}

// A rebuild with other settings replaces the catalogue whole: the result depends only on the last
// settings, and a reader that took the previous catalogue keeps it unchanged.
TEST(Catalogue, RebuildInEitherOrderEqualsFreshBuild) {
  // Runs all sixteen ordered pairs, including a rebuild with the same settings, so anything left
  // over from the first build would show in the second.
  for (const CatalogueOptions& first : kVariants) {
    for (const CatalogueOptions& second : kVariants) {
      SCOPED_TRACE(Variant(first) + " then " + Variant(second));
      CatalogueHolder holder;
      holder.Rebuild(first);
      // Taken before the second rebuild and kept across it, as a reader would that is still
      // working when the settings change.
      const auto before = holder.Get();
      holder.Rebuild(second);
      const auto after = holder.Get();
      // Built directly, without the holder, so it cannot carry anything over from the first
      // settings.
      const auto fresh = BuildParamCatalogue(second);
      EXPECT_EQ(after->Params_Array, fresh->Params_Array);
      EXPECT_EQ(after->Opros_DEV, fresh->Opros_DEV);
      EXPECT_EQ(after->Date_Last_opros, fresh->Date_Last_opros);
      // Checked only after the second rebuild: a holder that refilled its catalogue in place would
      // have altered this one too.
      EXPECT_EQ(before->Params_Array, BuildParamCatalogue(first)->Params_Array);
      // The catalogue carries the options it was built with, so a reader of the earlier one still
      // sees the settings that match its entries.
      EXPECT_EQ(before->options.Group_Read_P_I_U, first.Group_Read_P_I_U);
    }
  }
}
