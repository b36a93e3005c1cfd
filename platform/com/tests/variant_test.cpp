// Our VARIANT conversions, which both builds share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform/com/strings.h"
#include "platform/com/variant.h"

namespace {

using orv::com::ChangeVariantType;
using orv::com::Variant;

// Builds a source value for the table. The number is cast to the field that vt selects; text
// matters for VT_BSTR alone and must be given there. Since the number arrives as a double, 64-bit
// inputs have to be exactly representable, as -2^63 is.
Variant Of(VARTYPE vt, double number, const char* text = nullptr) {
  Variant v;
  v->vt = vt;
  switch (vt) {
    case VT_I1: v->cVal = static_cast<CHAR>(number); break;
    case VT_UI1: v->bVal = static_cast<BYTE>(number); break;
    case VT_I2: v->iVal = static_cast<SHORT>(number); break;
    case VT_UI2: v->uiVal = static_cast<USHORT>(number); break;
    case VT_I4: v->lVal = static_cast<LONG>(number); break;
    case VT_UI4: v->ulVal = static_cast<ULONG>(number); break;
    case VT_INT: v->intVal = static_cast<INT>(number); break;
    case VT_I8: v->llVal = static_cast<LONGLONG>(number); break;
    case VT_UI8: v->ullVal = static_cast<ULONGLONG>(number); break;
    case VT_R4: v->fltVal = static_cast<FLOAT>(number); break;
    case VT_R8: v->dblVal = number; break;
    case VT_DATE: v->date = number; break;
    // Currency counts ten-thousandths, so 12.5 is stored as 125000.
    case VT_CY: v->cyVal.int64 = static_cast<LONGLONG>(number * 10000); break;
    case VT_BOOL: v->boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_BSTR: v->bstrVal = orv::com::AllocBstrUtf8(text); break;
    // VT_EMPTY ends up here: the type tag alone is its whole value.
    default: break;
  }
  return v;
}

// The value as a number (or text) for comparison.
std::string Show(const VARIANT& v) {
  // Dates, currency and texts are marked with a prefix or quotes, so a number of the wrong kind
  // does not compare equal. Integers of different widths do look alike.
  switch (v.vt) {
    case VT_EMPTY: return "empty";
    case VT_I1: return std::to_string(v.cVal);
    case VT_UI1: return std::to_string(v.bVal);
    case VT_I2: return std::to_string(v.iVal);
    case VT_UI2: return std::to_string(v.uiVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_UI4: return std::to_string(v.ulVal);
    case VT_INT: return std::to_string(v.intVal);
    case VT_I8: return std::to_string(v.llVal);
    case VT_UI8: return std::to_string(v.ullVal);
    case VT_R4: return std::to_string(v.fltVal);
    case VT_R8: return std::to_string(v.dblVal);
    case VT_DATE: return "date " + std::to_string(v.date);
    case VT_CY: return "cy " + std::to_string(v.cyVal.int64);
    // A boolean must be exactly one of the two constants; a plain 1 stored as true would show as
    // "bad bool".
    case VT_BOOL: return v.boolVal == VARIANT_TRUE ? "true" : v.boolVal == VARIANT_FALSE ? "false" : "bad bool";
    case VT_BSTR: return "'" + orv::com::ToUtf8(v.bstrVal) + "'";
    default: return "vt " + std::to_string(v.vt);
  }
}

TEST(VariantConversion, FollowsTheRulesOfEachType) {
  struct Case {
    Variant from;
    VARTYPE to;
    HRESULT hr;
    // Left empty for failing cases, where it is not compared.
    std::string expected;  // Show() of the result
  };
  // Rounding comes before the range check: 32767.4 becomes 32767 and fits VT_I2, while 32767.6
  // becomes 32768 and overflows. True has all bits set, hence -1 for VT_I2 and 255 for VT_UI1. A
  // number in a text rounds the same way, so "12.6" gives 13. The date 43831.5 is noon on 1
  // January 2020, and a whole 43831 prints without a time.
  const Case cases[] = {
      // To integers: half to even, range checked.
      {Of(VT_R8, 2.5), VT_I4, S_OK, "2"},
      {Of(VT_R8, 3.5), VT_I4, S_OK, "4"},
      {Of(VT_R8, -2.5), VT_I2, S_OK, "-2"},
      {Of(VT_R8, 32767.4), VT_I2, S_OK, "32767"},
      {Of(VT_R8, 32767.6), VT_I2, DISP_E_OVERFLOW, ""},
      {Of(VT_R8, std::nan("")), VT_I4, DISP_E_OVERFLOW, ""},
      {Of(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, ""},
      {Of(VT_I4, 256), VT_UI1, DISP_E_OVERFLOW, ""},
      {Of(VT_UI4, 4294967295.0), VT_I4, DISP_E_OVERFLOW, ""},
      {Of(VT_UI4, 4294967295.0), VT_I8, S_OK, "4294967295"},
      {Of(VT_I8, -9223372036854775807.0 - 1), VT_I8, S_OK, "-9223372036854775808"},
      {Of(VT_CY, 12.5), VT_I4, S_OK, "12"},
      {Of(VT_BOOL, 1), VT_I2, S_OK, "-1"},
      {Of(VT_BOOL, 1), VT_UI1, S_OK, "255"},
      {Of(VT_EMPTY, 0), VT_I4, S_OK, "0"},
      // Texts: "." separator, blanks allowed around, anything else refused.
      {Of(VT_BSTR, 0, " 42 "), VT_I4, S_OK, "42"},
      {Of(VT_BSTR, 0, "12.6"), VT_I4, S_OK, "13"},
      {Of(VT_BSTR, 0, "-3.25"), VT_R8, S_OK, "-3.250000"},
      {Of(VT_BSTR, 0, "1e400"), VT_R8, DISP_E_OVERFLOW, ""},
      {Of(VT_BSTR, 0, "3,5"), VT_R8, DISP_E_TYPEMISMATCH, ""},
      {Of(VT_BSTR, 0, "abc"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {Of(VT_BSTR, 0, ""), VT_R8, DISP_E_TYPEMISMATCH, ""},
      {Of(VT_BSTR, 0, "TRUE"), VT_BOOL, S_OK, "true"},
      {Of(VT_BSTR, 0, "0"), VT_BOOL, S_OK, "false"},
      {Of(VT_BSTR, 0, "yes"), VT_BOOL, DISP_E_TYPEMISMATCH, ""},
      {Of(VT_BSTR, 0, "01.01.2020 12:00:00"), VT_DATE, S_OK, "date 43831.500000"},
      {Of(VT_BSTR, 0, "31.02.2020"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
      // To texts.
      {Of(VT_R8, 0.1), VT_BSTR, S_OK, "'0.1'"},
      {Of(VT_R8, 1e20), VT_BSTR, S_OK, "'1E+20'"},
      {Of(VT_R8, 2.0 / 3.0), VT_BSTR, S_OK, "'0.666666666666667'"},
      {Of(VT_R4, 0.1), VT_BSTR, S_OK, "'0.1'"},
      {Of(VT_I4, -7), VT_BSTR, S_OK, "'-7'"},
      {Of(VT_BOOL, 1), VT_BSTR, S_OK, "'-1'"},
      {Of(VT_CY, -1.25), VT_BSTR, S_OK, "'-1.25'"},
      {Of(VT_DATE, 43831.5), VT_BSTR, S_OK, "'01.01.2020 12:00:00'"},
      {Of(VT_DATE, 43831), VT_BSTR, S_OK, "'01.01.2020'"},
      {Of(VT_EMPTY, 0), VT_BSTR, S_OK, "''"},
      // Others.
      {Of(VT_R8, 1e39), VT_R4, DISP_E_OVERFLOW, ""},
      {Of(VT_R8, 3e6), VT_DATE, DISP_E_OVERFLOW, ""},
      {Of(VT_R8, 1.23456), VT_CY, S_OK, "cy 12346"},
      {Of(VT_BSTR, 0, "1e-400"), VT_R8, S_OK, "0.000000"},
      {Of(VT_I4, 5), VT_BOOL, S_OK, "true"},
      {Of(VT_R8, 5), VT_EMPTY, S_OK, "empty"},
      {Of(VT_R8, 5), VT_ARRAY | VT_R8, DISP_E_BADVARTYPE, ""},
      {Of(VT_R8, 5), VT_UNKNOWN, DISP_E_TYPEMISMATCH, ""},
  };
  for (const auto& c : cases) {
    // A fresh target for each case, so that finding VT_EMPTY after a failure proves nothing was
    // written.
    Variant out;
    const HRESULT hr = ChangeVariantType(out.get(), c.from.get(), c.to);
    EXPECT_EQ(hr, c.hr) << Show(*c.from.get()) << " -> vt " << c.to;
    if (hr == S_OK) EXPECT_EQ(Show(*out.get()), c.expected) << Show(*c.from.get()) << " -> vt " << c.to;
    else EXPECT_EQ(out->vt, VT_EMPTY) << "a failed conversion leaves the target alone";
  }
}

TEST(VariantConversion, ConvertsInPlaceWithoutLeaking) {
  // The variants live in the inner block, so their strings must be freed by the time the count is
  // read again.
  const long before = orv::com::LiveBstrs();
  {
    Variant v = Of(VT_BSTR, 0, "1.5");
    // Source and target are the same object: the text has to be read before it is freed, and freed
    // once the number takes its place.
    ASSERT_EQ(ChangeVariantType(v.get(), v.get(), VT_R8), S_OK);
    EXPECT_EQ(v->vt, VT_R8);
    EXPECT_EQ(v->dblVal, 1.5);
    ASSERT_EQ(ChangeVariantType(v.get(), v.get(), VT_BSTR), S_OK);
    // Holds its own string, which the failing conversion on v must not disturb.
    Variant copy = v;
    // "1.5" supplies a day and a month but no year, so it is no date, and v keeps its text.
    EXPECT_EQ(ChangeVariantType(v.get(), v.get(), VT_DATE), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Show(*v.get()), "'1.5'");
    EXPECT_EQ(Show(*copy.get()), "'1.5'");
  }
  EXPECT_EQ(orv::com::LiveBstrs(), before);
}

}  // namespace
