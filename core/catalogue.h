#pragma once
// The parameter catalogue: every parameter kind a meter of the family can be asked for,
// with the request that reads it and the layout of the reply.
//
// A catalogue is immutable once built. A rebuild with other settings makes a new one and swaps
// it in (CatalogueHolder), so a polling thread that holds the old one is never disturbed.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/meter.h"

namespace orv {

struct TSET4TMParams {
  std::string Name;
  std::string Comment;               // UTF-8
  int32_t PeriodOprosa = 0;
  uint8_t KodZaprosa1 = 0;           // request code
  uint8_t KodParametra2 = 0;         // parameter code
  std::string Parametry;             // further request bytes, one byte per character
  std::array<int32_t, 5> SsilkiNaDrugie{};  // [1..4]: entries filled from the same answer
  int32_t Kol_Otvetov_v_Zaprose = 0;
  std::string Formula;
  bool Flag_Proveden_Opros = false;
  uint16_t vtDataType = 0;
  int32_t Koeff = 0;
  int32_t TypeAnswer = 0;
  int32_t TypeAnswerFormulaPeresch = 0;
  int32_t TypeParamPQS = 0;
  bool Can_Be_Zach = false;
  bool Maximum_PQ = false;
  friend bool operator==(const TSET4TMParams&, const TSET4TMParams&) = default;
};

struct CatalogueOptions {
  bool Group_Read_P_I_U = false;
  bool P_S_Q_kVt = false;
};

struct Catalogue {
  std::array<TSET4TMParams, kCatalogueSlots> Params_Array;  // [0..1400]
  int32_t Opros_DEV = 0;        // first index after the last filled entry
  int32_t Date_Last_opros = 0;  // Opros_DEV + 1
  CatalogueOptions options;

  const TSET4TMParams& operator[](int index) const { return Params_Array.at(static_cast<size_t>(index)); }
  // Answer layouts whose reply fills several entries (the group kinds of the value-store update).
  static bool IsGroupKind(int typeAnswer) {
    return typeAnswer == 2 || typeAnswer == 4 || typeAnswer == 5 || typeAnswer == 6 || typeAnswer == 8 || typeAnswer == 16;
  }
};

// Builds the whole catalogue for the given settings.
std::shared_ptr<const Catalogue> BuildParamCatalogue(const CatalogueOptions& options);

// a * 16 + b * 4 + c; throws std::out_of_range for a >= 16 or b >= 64 (or a result above a byte).
uint8_t PackParamByte(uint8_t a, uint8_t b, uint8_t c);

inline int BoolTo01(bool b) { return b ? 1 : 0; }

// Russian month names in the nominative, [1..12] (UTF-8).
extern const std::array<const char*, 13> kMonthNames;

// The program's current catalogue. Readers take a snapshot and keep it for their whole step.
class CatalogueHolder {
 public:
  CatalogueHolder() : current_(BuildParamCatalogue({})) {}
  std::shared_ptr<const Catalogue> Get() const { return current_.load(); }
  // Builds a new catalogue for `options` and swaps it in.
  void Rebuild(const CatalogueOptions& options) { current_.store(BuildParamCatalogue(options)); }

 private:
  std::atomic<std::shared_ptr<const Catalogue>> current_;
};

}  // namespace orv
