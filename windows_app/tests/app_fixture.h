#pragma once
// A meter table of a few named meters with telephone numbers, for the window models' tests.
#include <string>

#include "core/tables.h"

namespace orv::app::test {

inline Tables& MakeMeters(Tables& t, int count) {
  t.SizeMeterTables(count);
  t.MeterCount = count;
  for (int m = 1; m <= count; ++m) {
    t.SET4TM_Array[static_cast<size_t>(m)].Name = "M" + std::to_string(m);
    t.Telephones[static_cast<size_t>(m)].NomerTelefona = "tel" + std::to_string(m);
  }
  return t;
}

inline std::string Names(const Tables& t) {
  std::string s;
  for (int m = 1; m <= t.MeterCount; ++m) s += (m > 1 ? "," : "") + t.SET4TM_Array[static_cast<size_t>(m)].Name;
  return s;
}

inline std::string Phones(const Tables& t) {
  std::string s;
  for (int m = 1; m <= t.MeterCount; ++m) s += (m > 1 ? "," : "") + t.Telephones[static_cast<size_t>(m)].NomerTelefona;
  return s;
}

}  // namespace orv::app::test
