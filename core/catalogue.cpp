/*
 * Builds the table that tells, for each polled parameter, how to request it, how to decode and
 * scale the answer, and what to call it. A running index places the entries one after another, so
 * the order of the calls in BuildParamCatalogue fixes every entry number; inserting or moving a
 * call renumbers all that follow. Entries answered by one request carry links to each other, so
 * one answer can fill them all. The options change the unit texts and, as a last pass over
 * finished entries, the request form of the phase groups. The result is returned as a pointer to
 * const.
 */
#include "core/catalogue.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orv {

// Element 0 is blank so that a month number 1..12 is the index itself.
const std::array<const char*, 13> kMonthNames = {"",     "январь", "февраль",  "март",    "апрель", "май",    "июнь",
                                                 "июль", "август", "сентябрь", "октябрь", "ноябрь", "декабрь"};

// Packs a request byte as a * 16 + b * 4 + c: (5, 0, 3) gives 80 + 0 + 3 = 83, or 53h. Values of b
// or c above 3 carry into the field above, so (0, 4, 0) and (1, 0, 0) both give 10h.
uint8_t PackParamByte(uint8_t a, uint8_t b, uint8_t c) {
  const unsigned v = a * 16u + b * 4u + c;
  // The sum is formed in unsigned, so an overflow past 255 is seen here before the cast could cut
  // it off.
  if (a >= 16 || b >= 64 || v > 0xFF) throw std::out_of_range("PackParamByte");
  return static_cast<uint8_t>(v);
}

namespace {

// Request codes of the meter protocol.
constexpr uint8_t kReadEnergyRegisters = 5;
constexpr uint8_t kReadAuxiliary = 8;
constexpr uint8_t kReadArchive = 10;
constexpr uint8_t kNotRequested = 255;  // the value comes from the settings

// Answer layouts.
constexpr int kOneValue = 1;
// The layout numbers are stored in TypeAnswer and choose the decoding apart from the request: two
// sets of entries may send the same request and differ only here.
constexpr int kFourEnergies = 2;
constexpr int kSignedByte = 3;
constexpr int kFourCounters = 4;
constexpr int kFourEnergiesAveraged = 5;
constexpr int kFourPhaseValues = 6;
constexpr int kSerialNumber = 7;
constexpr int kFromSettings = 8;
constexpr int kOneByte = 9;
constexpr int kTwoMaxima = 16;

// Scaling formulas.
constexpr int kNoScaling = 0;
constexpr int kVoltage = 1;
constexpr int kCurrent = 2;
constexpr int kPower = 3;
constexpr int kFrequency = 4;
constexpr int kPowerFactor = 5;
constexpr int kVoltageDistortion = 6;
constexpr int kCurrentDistortion = 7;
constexpr int kLastSlice = 8;

// Appends byte by byte, so zero bytes are kept: Bytes({0x00}) is a string of length 1. Building
// the text from a C string would stop at the zero and lose, for example, the request byte of
// tariff 0.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Fills the entries in index order; `next` is the running index.
class Filler {
 public:
  explicit Filler(Catalogue& cat) : cat_(cat) {}

  int next() const { return next_; }
  TSET4TMParams& at(int index) { return cat_.Params_Array.at(static_cast<size_t>(index)); }

  // Fills the next entry in place and moves the index on. The links are left alone; callers that
  // need them set them through the returned reference.
  TSET4TMParams& Add(std::string name, std::string comment, uint8_t kod1, uint8_t kod2, std::string parametry,
                     int typeAnswer, int formula, int pqs, bool canBeZach) {
    TSET4TMParams& e = at(next_++);
    e.Name = std::move(name);
    e.Comment = std::move(comment);
    e.KodZaprosa1 = kod1;
    e.KodParametra2 = kod2;
    e.Parametry = std::move(parametry);
    e.TypeAnswer = typeAnswer;
    e.TypeAnswerFormulaPeresch = formula;
    e.TypeParamPQS = pqs;
    e.Can_Be_Zach = canBeZach;
    return e;
  }

  // Entries filled from one answer, each linking all of them in order.
  template <size_t N>
  void AddLinked(const std::array<std::string, N>& names, const std::array<std::string, N>& comments, uint8_t kod1,
                 uint8_t kod2, const std::string& parametry, int typeAnswer, int formula, int pqs, bool canBeZach) {
    // Taken before the loop because each Add moves the running index.
    const int first = next_;
    for (size_t i = 0; i < N; ++i) {
      TSET4TMParams& e = Add(names[i], comments[i], kod1, kod2, parametry, typeAnswer, formula, pqs, canBeZach);
      // Links start at slot 1, and every entry lists the whole set including itself. For the four
      // profile counters, entries 674..677, each one holds 674, 675, 676, 677 in slots 1..4.
      for (size_t k = 0; k < N; ++k) e.SsilkiNaDrugie[1 + k] = first + static_cast<int>(k);
    }
  }

 private:
  Catalogue& cat_;
  int next_ = 0;
};

// ---- Instantaneous and auxiliary parameters, entries 1..60 ----

const char* const kPhaseLetters[3] = {"А", "B", "C"};  // the texts write phase A in Cyrillic, B and C in Latin
const char* const kLatinPhaseLetters[3] = {"A", "B", "C"};  // the power-factor texts use Latin A

std::string PhaseText(int phase) {  // 0 = sum of phases, 1..3 = A..C
  return phase == 0 ? std::string("по сумме фаз") : std::string("по фазе ") + kPhaseLetters[phase - 1];
}

// A run of consecutive entries that share scaling, quantity kind and latch flag; only the name and
// the request byte differ. Both lists must have the same length, as they are walked with one
// index.
struct InstantGroup {
  std::vector<const char*> names;
  std::vector<uint8_t> paramBytes;  // one per name
  int formula;
  int pqs;
  bool canBeZach;
};

// Comments of entries 1..60, indexed by entry.
std::vector<std::string> InstantComments(bool kiloUnits) {
  // Sized for indices up to 60; element 0 stays empty because entry 0 gets its text elsewhere.
  std::vector<std::string> c(61);
  const char* const kinds[3] = {"активная", "реактивная", "полная"};
  const char* const units[3] = {"(Вт)", "(ВАр)", "(ВА)"};
  const char* const kiloUnitTexts[3] = {"(кВт)", "(кВАр)", "(кВА)"};
  // Three kinds of four texts each fill 1..12. Reactive power of phase B is k = 1, ph = 2, so 1 +
  // 4 + 2 = 7, which is where the groups put Qb.
  for (int k = 0; k < 3; ++k)
    for (int ph = 0; ph < 4; ++ph)
      c[1 + 4 * k + ph] =
          std::string("Мощность ") + kinds[k] + " " + PhaseText(ph) + " " + (kiloUnits ? kiloUnitTexts[k] : units[k]);

  const char* const voltages[7] = {"Напряжение фазы А",
                                   "Напряжение фазы В",
                                   "Напряжение фазы С",
                                   "Напряжение межфазное АВ",
                                   "Напряжение межфазное ВС",
                                   "Напряжение межфазное СA",
                                   "Напряжение прямой последовательности"};
  const std::string averaged = ". Усредненное значение";
  // The same seven texts serve the plain voltages 13..19 and the averaged ones 42..48; only the
  // plain ones carry the unit.
  for (int i = 0; i < 7; ++i) {
    c[13 + i] = std::string(voltages[i]) + " (В)";
    c[42 + i] = voltages[i] + averaged;
  }

  const std::string k2u = "Коэффициент несимметрии по обратной последовательностям К2u";
  const std::string k0u = "Коэффициент несимметрии по нулевой последовательности К0u";
  const char* const latinPairs[3] = {"AB", "BC", "CA"};
  const char* const pairs36[3] = {"АВ", "BC", "CA"};  // 36 keeps the Cyrillic pair
  // One pass per phase, or per phase pair, writes into seven runs of three. The numbers are the
  // first entry of each run and have to follow the group order in AddInstantParams.
  for (int i = 0; i < 3; ++i) {
    const std::string letter = kPhaseLetters[i];
    c[20 + i] = "Ток фазы " + letter + " (мА - без персчета. А - при пересчете)";
    c[23 + i] = "Kоэффициент искажения синусоидальности кривой тока Ki по фазе " + letter + " %";
    c[29 + i] = std::string("коэффициент активной мощности Cos f по фазе ") + kLatinPhaseLetters[i];
    c[33 + i] = "Коэффициент искажения синусоидальности кривой фазного напряжения Kuф по фазе " + letter;
    c[36 + i] = std::string("Коэффициент искажения синусоидальности кривой межфазного напряжения ") + pairs36[i] +
                " (Kuмф" + pairs36[i] + ")";
    c[49 + i] = "Kоэффициент искажения синусоидальности кривой фазного напряжения Kuфу по фазе " + letter + averaged;
    c[52 + i] =
        std::string("Kоэффициент искажения синусоидальности кривой межфазного напряжения ") + latinPairs[i] + averaged;
  }
  c[26] = "Kоэффициент несимметрии тока по обратной последовательности K2i %";
  c[27] = "Kоэффициент несимметрии тока по нулевой последовательности K0i %";
  c[28] = "коэффициент активной мощности Cos f по сумме фаз";
  c[32] = "Частота сети";
  c[39] = k2u;
  c[40] = k0u;
  c[41] = "Усредненное значение частоты";
  c[55] = k2u + averaged;
  c[56] = k0u + averaged;
  for (int ph = 0; ph < 4; ++ph) c[57 + ph] = "Мощность активных потерь в линии передачи Pп " + PhaseText(ph);
  return c;
}

void AddInstantParams(Filler& f, bool kiloUnits) {
  // Parameter byte = kind * 16 + sub-kind * 4 + phase (PackParamByte), listed as the meter documents them.
  const InstantGroup groups[] = {
      {{"Psum", "Pa", "Pb", "Pc"}, {0x00, 0x01, 0x02, 0x03}, kPower, 1, true},
      {{"Qsum", "Qa", "Qb", "Qc"}, {0x04, 0x05, 0x06, 0x07}, kPower, 2, true},
      {{"Ssum", "Sa", "Sb", "Sc"}, {0x08, 0x09, 0x0A, 0x0B}, kPower, 3, true},
      {{"Ua", "Ub", "Uc", "Uab", "Ubc", "Uca", "U1"}, {0x11, 0x12, 0x13, 0x15, 0x16, 0x17, 0x18}, kVoltage, 0, true},
      {{"Ia", "Ib", "Ic"}, {0x21, 0x22, 0x23}, kCurrent, 0, true},
      {{"Ki_a", "Ki_b", "Ki_c", "K2i", "K0i"}, {0x25, 0x26, 0x27, 0x28, 0x2C}, kCurrentDistortion, 0, true},
      {{"Cos_f", "Cos_a", "Cos_b", "Cos_c"}, {0x30, 0x31, 0x32, 0x33}, kPowerFactor, 0, true},
      {{"F"}, {0x40}, kFrequency, 0, true},
      {{"Kuf_a", "Kuf_b", "Kuf_c", "Kuf_ab", "Kuf_bc", "Kuf_ca", "K2u", "K0u"},
       {0x81, 0x82, 0x83, 0x85, 0x86, 0x87, 0x88, 0x8C},
       kVoltageDistortion,
       0,
       true},
      {{"F_avg"}, {0x90}, kFrequency, 0, false},
      {{"Ua_avg", "Ub_avg", "Uc_avg", "Uab_avg", "Ubc_avg", "Uca_avg", "U1_avg"},
       {0xA1, 0xA2, 0xA3, 0xA5, 0xA6, 0xA7, 0xA8},
       kVoltage,
       0,
       false},
      {{"Ku_A_avg", "Ku_B_avg", "Ku_C_avg", "Ku_AB_avg", "Ku_BC_avg", "Ku_CA_avg", "K2u_avg", "K0u_avg"},
       {0xB1, 0xB2, 0xB3, 0xB5, 0xB6, 0xB7, 0xB8, 0xBC},
       kVoltageDistortion,
       0,
       false},
      {{"Ppotsum", "Ppot_a", "Ppot_b", "Ppot_c"}, {0xE0, 0xE1, 0xE2, 0xE3}, kPower, 1, true},
  };
  // The texts are looked up by the running index, so they match only if the first group starts at
  // entry 1. A group added, dropped or resized here needs the numbers in InstantComments moved as
  // well.
  const std::vector<std::string> comments = InstantComments(kiloUnits);
  for (const InstantGroup& g : groups)
    for (size_t i = 0; i < g.names.size(); ++i)
      f.Add(g.names[i], comments[static_cast<size_t>(f.next())], kReadAuxiliary, 17, Bytes({g.paramBytes[i]}),
            kOneValue, g.formula, g.pqs, g.canBeZach);
}

// ---- Energy blocks: 36 entries, quantity-major (A+, A-, R+, R-), tariff 0 (sum) and 1..8 ----

constexpr int kTariffs = 9;
constexpr int kEnergyBlockSize = 4 * kTariffs;

// Describes one block of 36 entries. The summary text is used for tariff 0 and the tariff text for
// 1..8; they are separate because the monthly blocks space them differently.
struct EnergyBlock {
  std::string namePrefix;  // with its separator
  std::string textSumm;    // comment text before the quantity
  std::string textTariff;
  bool textOpensBracket;  // the text already ends with the quantity's "("
  uint8_t kod1;
  uint8_t kod2;
  int archiveSelector;  // archive requests: first Parametry byte; -1 for the register requests
};

// Entry number = base + quantity * 9 + tariff. In the first block, base 61, R+ (quantity 2) at
// tariff 3 is 61 + 18 + 3 = 82.
void AddEnergyBlock(Filler& f, const EnergyBlock& b) {
  const char* const quantityNames[4] = {"A_plus_", "A_minus_", "R_plus_", "R_minus_"};
  const char* const quantities[4] = {"A+", "A-", "R+", "R-"};
  const int base = f.next();
  for (int q = 0; q < 4; ++q) {
    for (int t = 0; t < kTariffs; ++t) {
      const std::string tariffName = t == 0 ? std::string("Tarif_Summ") : "Tarif_" + std::to_string(t);
      const std::string tariffText =
          t == 0 ? std::string("суммарная энергия по всем тарифам") : "Тариф № " + std::to_string(t);
      const std::string& text = t == 0 ? b.textSumm : b.textTariff;
      // When the block text already ends with "(", only the quantity and the closing bracket are
      // added; otherwise the bracket is opened here. The unit is kWh for the two active quantities
      // and kvarh for the two reactive ones.
      std::string comment = text + (b.textOpensBracket ? "" : " (") + quantities[q] + ") " + tariffText +
                            (q < 2 ? " (кВт*ч)" : " (кВАр*ч)");
      const uint8_t tariff = static_cast<uint8_t>(t);
      // Register requests carry the tariff alone; archive requests carry four bytes with the
      // selector first. Selector 0 is a real archive value, which is why -1 marks its absence and
      // the field is an int.
      std::string parametry = b.archiveSelector < 0
                                  ? Bytes({tariff})
                                  : Bytes({static_cast<uint8_t>(b.archiveSelector), tariff, 0x0F, 0x00});
      // The quantity kind runs from 1 for A+ to 4 for R-.
      TSET4TMParams& e = f.Add(b.namePrefix + quantityNames[q] + tariffName, std::move(comment), b.kod1, b.kod2,
                               std::move(parametry), kFourEnergies, kNoScaling, q + 1, false);
      // One answer carries all four quantities of the tariff.
      for (int k = 0; k < 4; ++k) e.SsilkiNaDrugie[1 + static_cast<size_t>(k)] = base + k * kTariffs + t;
    }
  }
}

// For blocks whose summary and tariff texts are the same; a space joins the prefix and the rest of
// the name, as in "Esbr A_plus_Tarif_Summ".
void AddRegisterBlock(Filler& f, const std::string& prefix, const std::string& text, uint8_t kod2) {
  AddEnergyBlock(f, {prefix + " ", text, text, false, kReadEnergyRegisters, kod2, -1});
}

// `selector` is the first request byte: the month of a monthly archive, 0 for the others.
void AddArchiveBlock(Filler& f, const std::string& prefix, const std::string& text, uint8_t kod2, uint8_t selector,
                     bool textOpensBracket = false) {
  AddEnergyBlock(f, {prefix + "_", text, text, textOpensBracket, kReadArchive, kod2, selector});
}

// ---- Power maxima, entries 1301..1308 ----

void AddPowerMaxima(Filler& f) {
  const char* const directions[4] = {"P+", "P-", "Q+", "Q-"};
  const std::string texts[4] = {
      "активная мощность прямого направления (P+)", "активная мощность обратного направления (P-)",
      "реактивная мощность прямого направления (Q+)", "реактивная мощность обратного направления (Q-)"};
  const std::string tail =
      " (OPC HDA за 12 месяцев) в этом месяце из первого массива профиля (СЭТ-4ТМ.02,03М, ПСЧ-3,4ТМ.05М)";
  // Each pass adds a morning and an evening entry side by side, so P+ takes 1301 and 1302, P-
  // takes 1303 and 1304, and so on to 1308. The direction number is the last request byte.
  for (int k = 0; k < 4; ++k) {
    // One request answers the morning and the evening maximum of a direction.
    const int morning = f.next();
    f.AddLinked<2>({std::string("Pmax_morning_") + directions[k], std::string("Pmax_evening_") + directions[k]},
                   {"Утрений максимум мощности " + texts[k] + tail, "Вечерний  максимум мощности " + texts[k] + tail},
                   kReadAuxiliary, 28, Bytes({0x01, 0x00, static_cast<uint8_t>(k)}), kTwoMaxima, kPower, 0, false);
    // The index saved before the pair was added finds both entries again, as AddLinked returns
    // nothing and has no argument for this flag.
    for (TSET4TMParams* e : {&f.at(morning), &f.at(morning + 1)}) e->Maximum_PQ = true;
  }
}

}  // namespace

// Entry numbers are used outside by value, such as 682 for the first averaged power, so new
// entries can go only at the end without shifting existing ones. The two numbers stored last
// follow from the total.
std::shared_ptr<const Catalogue> BuildParamCatalogue(const CatalogueOptions& options) {
  auto cat = std::make_shared<Catalogue>();
  cat->options = options;
  Filler f(*cat);

  // Has to come first: it takes entry 0 and so puts the instantaneous parameters at 1..60, where
  // their comments are indexed.
  f.Add("Alarm", "Связь со счётчиком. 1 - нет связи.", 0, 0, "", 0, kNoScaling, 0, false);
  AddInstantParams(f, options.P_S_Q_kVt);

  AddRegisterBlock(f, "Esbr", "Энергия всего от сброса (нарастающий итог)", 0);
  AddRegisterBlock(f, "Eyear", "Энергия за текущий год", 16);
  AddRegisterBlock(f, "Eyear_before", "Энергия за предыдущий год", 32);
  AddRegisterBlock(f, "Eday", "Энергия за текущие сутки", 64);
  AddRegisterBlock(f, "Eday_before", "Энергия за предыдущие сутки", 80);
  // The monthly register blocks take entries 241..672. The second request byte is 48 + n, from 49
  // for January to 60 for December.
  for (int n = 1; n <= 12; ++n) {
    const std::string month = std::string("Энергия за ") + kMonthNames[static_cast<size_t>(n)];
    // Built directly and not through AddRegisterBlock because the tariff text has two spaces
    // before "месяц" and the summary text one.
    AddEnergyBlock(f, {"Emounth_N " + std::to_string(n) + " ", month + " месяц", month + "  месяц", false,
                       kReadEnergyRegisters, static_cast<uint8_t>(48 + n), -1});
  }

  f.Add("T", "Температура счетчика", kReadAuxiliary, 1, "", kSignedByte, kNoScaling, 0, false);

  {
    const std::string tail = " для первого (или единственного) массива профиля";
    const std::string counter = "Текущее значение счётчика мощности ";
    f.AddLinked<4>(
        {"P_plus_1_profil", "P_minus_1_profil", "Q_plus_1_profil", "Q_minus_1_profil"},
        {counter + "Р+" + tail, counter + "Р-" + tail, counter + "Q+" + tail, counter + "Q-" + tail},  // Cyrillic Р
        kReadAuxiliary, 12, "", kFourCounters, kNoScaling, 0, false);
  }
  {
    const auto latched = [](const char* quantity) {
      return std::string("значение \"защелкнутой\" ") + quantity + " энергии \"ВСЕГО от сброса\" по сумме тарифов";
    };
    // Entries 678..681. They are decoded as four energies but scaled with the power formula,
    // unlike the energy blocks, which use no scaling formula.
    f.AddLinked<4>({"E_A_zach_plus", "E_A_zach_minus", "E_R_zach_plus", "E_R_zach_minus"},
                   {latched("A+"), latched("A-"), latched("R+"), latched("R-")}, kReadAuxiliary, 20, Bytes({0xF0}),
                   kFourEnergies, kPower, 1, true);
  }
  {
    const std::string active = "Среднее значение активной мощности ",
                      reactive = "Среднее значение реактивной мощности ";
    const std::string forward = "прямого направления (P+) ", reverse = "обратного направления (P-) ";
    const std::string watts = options.P_S_Q_kVt ? "(кВт)" : "(Вт)", vars = options.P_S_Q_kVt ? "(кВАр)" : "(ВАр)";
    // Entries 682..685 send the same request as the latched energies just before them: 8, 20 and
    // the byte F0h. Only the answer layout differs, and it makes averages out of the answer. The
    // kilo option changes the unit text here, not the formula.
    f.AddLinked<4>(
        {"P_avg_plus", "P_avg_minus", "Q_avg_plus", "Q_avg_minus"},
        {active + forward + watts, active + reverse + watts, reactive + forward + vars, reactive + reverse + vars},
        kReadAuxiliary, 20, Bytes({0xF0}), kFourEnergiesAveraged, kPower, 1, true);
  }

  f.Add("SerialNumber", "Cерийный номер счетчика", kReadAuxiliary, 0, "", kSerialNumber, kNoScaling, 0, false);
  // Code 255 marks an entry that must not be requested from the meter; the layout says that its
  // value is taken from the settings.
  f.Add("Ktt", "Ктт, коэффициент трансформации по току. Берётся из настроек", kNotRequested, 0, "", kFromSettings,
        kNoScaling, 0, false);

  AddArchiveBlock(f, "Eday_tek_before30", "Архив энергии за 30 предыдущих календарных суток (OPC HDA)", 6, 0);
  AddArchiveBlock(f, "Eyear_begin", "Энергия на начало текущего года", 129, 0);
  AddArchiveBlock(f, "Eyear_before_begin", "Энергия на начало предыдущего года", 130, 0);
  AddArchiveBlock(f, "Eday_begin", "Энергия на начало текущих суток", 132, 0);
  AddArchiveBlock(f, "Eday_before_begin", "Энергия на начало предыдущих суток", 133, 0);
  // The months share the second request code 131 and are told apart by the selector, 1..12. These
  // blocks take entries 868..1299.
  for (int n = 1; n <= 12; ++n) {
    const std::string text = std::string("Энергия на начало ") + kMonthNames[static_cast<size_t>(n)] + " месяц";
    AddArchiveBlock(f, "Emounth_begin_N_" + std::to_string(n), text, 131, static_cast<uint8_t>(n));
  }

  f.Add("TimeIntegrProfil", "Время интегрирования мощности для первого (или единственного) массива профиля",
        kReadAuxiliary, 6, "", kOneByte, kNoScaling, 0, false);
  AddPowerMaxima(f);

  {
    const std::string slice = "Последний срез мощности профиля №1 по энергии ";
    // Entries 1309..1312 share one request, whose parameter byte is 5 * 16 + 0 * 4 + 3 = 83 (53h).
    f.AddLinked<4>({"Last_Srez_A_plus", "Last_Srez_A_minus", "Last_Srez_R_plus", "Last_Srez_R_minus"},
                   {slice + "A+ (кВт)", slice + "A- (кВт)", slice + "R+ (кВap)", slice + "R- (кВap)"}, kReadAuxiliary,
                   17, Bytes({PackParamByte(5, 0, 3)}), kOneValue, kLastSlice, 0, true);
  }

  // These two blocks belong to the monthly archive, code 131, but stand apart from months 1..12
  // and so take the entries after 1312. Selector 0Dh is 13, the next after December; the texts end
  // with "(", hence the flag.
  AddArchiveBlock(f, "Emounth_current_begin", "Энергия на начало  текущего  месяца (", 131, 0x10, true);
  AddArchiveBlock(f, "Emounth_13_begin", "Энергия на начало  13-го  месяца (", 131, 0x0D, true);

  // Runs after the entries are filled because it overwrites part of them: the second request code,
  // the layout, the request byte and the links. Names, texts, scaling and the first request code
  // stay as AddInstantParams set them.
  if (options.Group_Read_P_I_U) {
    // Each phase group is read with one request whose answer fills the group's entries.
    struct PhaseGroup {
      int first;
      int count;
      uint8_t param;
      bool withSum;  // the answer's first value is the sum of phases
    };
    for (const PhaseGroup& g :
         {PhaseGroup{1, 4, 0x00, true}, PhaseGroup{13, 3, 0x10, false}, PhaseGroup{20, 3, 0x20, false}}) {
      // All entries of a group get the same request byte, with the phase part 0, so a single
      // request stands for the group whichever of its entries is polled.
      for (int i = g.first; i < g.first + g.count; ++i) {
        TSET4TMParams& e = cat->Params_Array[static_cast<size_t>(i)];
        e.KodParametra2 = 22;
        e.TypeAnswer = kFourPhaseValues;
        e.Parametry = Bytes({g.param});
        // The link slot is the position of the value in the answer, counted from 1. Power fills
        // slots 1..4 with entries 1..4. Voltages and currents have no entry for the sum, so 13..15
        // and 20..22 go to slots 2..4 and slot 1 is not set.
        for (int k = 0; k < g.count; ++k) e.SsilkiNaDrugie[static_cast<size_t>(k + (g.withSum ? 1 : 2))] = g.first + k;
      }
    }
  }

  // The first index after the last entry, 1385 with the blocks above, and the one after it are
  // reserved for two extra items. Both move if entries are added.
  cat->Opros_DEV = f.next();
  cat->Date_Last_opros = cat->Opros_DEV + 1;
  return cat;
}

}  // namespace orv
