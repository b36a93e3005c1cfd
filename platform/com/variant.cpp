/*
 * Converts a VARIANT from one type to another in two steps: Decode reduces the source to a Value
 * of a few kinds, and Encode writes that Value as the target type. This way each source and target
 * type is handled once instead of in pairs. Encode relies on AsInteger, AsDouble and AsText, which
 * share ParseNumber for texts. Two facts that a Value cannot hold travel beside it: whether a
 * double is a date, and the source type. ChangeVariantType runs the steps on a separate result and
 * replaces the target once they have succeeded.
 */
#include "platform/com/variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <variant>

#include "platform/com/strings.h"

namespace orv::com {

namespace {

// A source value reduced to one of a few kinds before it is encoded as the target type.
struct Empty {};
// Kept apart from the integers because true has no single number: it becomes -1 for signed targets
// and the maximum for unsigned ones.
struct Boolean { bool value; };
// Stays an integer so that a text can show the exact amount without a detour through a double.
struct Currency { std::int64_t ticks; };  // 1/10000
using Value = std::variant<Empty, std::int64_t, std::uint64_t, double, Boolean, Currency, std::string>;

constexpr double kMinDate = -657434.0;        // 0100-01-01
// The fraction leaves room for the last second of the day, which is 86399/86400 or about 0.999988.
constexpr double kMaxDate = 2958465.999999;   // 9999-12-31 23:59:59

// Signed and unsigned sources go to separate 64-bit kinds, so no integer loses bits here. A known
// type without a conversion gives a type mismatch, and one outside the list, arrays included, a
// bad type.
HRESULT Decode(const VARIANT& v, Value& out, bool& is_date) {
  is_date = false;
  switch (v.vt) {
    case VT_EMPTY: out = Empty{}; return S_OK;
    case VT_I1: out = std::int64_t{v.cVal}; return S_OK;
    case VT_UI1: out = std::uint64_t{v.bVal}; return S_OK;
    case VT_I2: out = std::int64_t{v.iVal}; return S_OK;
    case VT_UI2: out = std::uint64_t{v.uiVal}; return S_OK;
    case VT_I4: out = std::int64_t{v.lVal}; return S_OK;
    case VT_UI4: out = std::uint64_t{v.ulVal}; return S_OK;
    case VT_INT: out = std::int64_t{v.intVal}; return S_OK;
    case VT_UINT: out = std::uint64_t{v.uintVal}; return S_OK;
    case VT_I8: out = std::int64_t{v.llVal}; return S_OK;
    case VT_UI8: out = std::uint64_t{v.ullVal}; return S_OK;
    case VT_R4: out = double{v.fltVal}; return S_OK;
    case VT_R8: out = v.dblVal; return S_OK;
    // A date is stored as a plain double, so the flag is what later makes AsText print a date
    // instead of a number.
    case VT_DATE: out = v.date; is_date = true; return S_OK;
    case VT_CY: out = Currency{v.cyVal.int64}; return S_OK;
    // Any non-zero pattern counts as true, not just VARIANT_TRUE.
    case VT_BOOL: out = Boolean{v.boolVal != VARIANT_FALSE}; return S_OK;
    case VT_BSTR: out = ToUtf8(v.bstrVal); return S_OK;
    case VT_NULL: case VT_UNKNOWN: case VT_DISPATCH: case VT_ERROR: return DISP_E_TYPEMISMATCH;
    default: return DISP_E_BADVARTYPE;
  }
}

// Removes blanks and tabs alone; a text made up of nothing else comes back empty.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // Both texts must end together: "tru" matches the first three letters of "true" but is refused
  // here.
  return i == a.size() && !b[i];
}

// Days since 1899-12-30 of a proleptic Gregorian date, and back.
long long DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end and does not shift the months
  // after it. 1 January 2020 therefore belongs to year 2019, as day 306.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // A 400-year era has 146097 days. Subtracting 719468 moves the origin from 1 March of year 0 to
  // 1970, and adding 25569 moves it to 1899-12-30. For 1 January 2020: 730485 + 6935 + 4 - 0 + 306
  // - 719468 + 25569 = 43831.
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468 + 25569;
}
// Undoes DaysFromCivil with the same March-based years. 43831 gives z = 737730, era 5, day 7245 of
// the era, year 19 and day 306 in it, which is 1 January 2020.
void CivilFromDays(long long days, int& y, int& m, int& d) {
  const long long z = days - 25569 + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; otherwise the last days of a long era would
  // spill into a year too many.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

std::string FormatDate(double date) {
  // Negative dates carry a positive time fraction; round to the second.
  long long day = static_cast<long long>(std::floor(date));
  long long secs = std::llround((date - static_cast<double>(day)) * 86400.0);
  // Before day zero the whole part names the day and the fraction still runs forward. For -1.25,
  // floor would give day -2, but the date is day -1 at 06:00, or 29.12.1899 06:00:00.
  if (date < 0 && date != static_cast<double>(day)) {
    day = static_cast<long long>(std::ceil(date));
    secs = std::llround((static_cast<double>(day) - date) * 86400.0);
  }
  // Rounding can reach a full 86400 seconds, which is midnight of the following day and not hour
  // 24.
  if (secs >= 86400) { ++day; secs -= 86400; }
  int y, m, d;
  CivilFromDays(day, y, m, d);
  char buf[40];
  if (secs == 0)
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d, m, y);
  else
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02lld:%02lld:%02lld", d, m, y, secs / 3600, secs / 60 % 60,
                  secs % 60);
  return buf;
}

bool ParseDate(const std::string& s, double& out) {
  int d = 0, m = 0, y = 0, hh = 0, nn = 0, ss = 0;
  char tail = 0;
  // The count tells which form was read: 3 is a date, 5 adds hours and minutes, 6 adds seconds. An
  // hour alone gives 4, and a character after the seconds gives 7; both are refused.
  const int n = std::sscanf(s.c_str(), "%2d.%2d.%4d %2d:%2d:%2d%c", &d, &m, &y, &hh, &nn, &ss, &tail);
  if (n != 3 && n != 5 && n != 6) return false;
  // February is allowed 29 days here, and the next check but one refuses the 29th in common years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 100 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  if (m == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
  if (hh > 23 || nn > 59 || ss > 59 || hh < 0 || nn < 0 || ss < 0) return false;
  const double day = static_cast<double>(DaysFromCivil(y, m, d));
  const double frac = (hh * 3600.0 + nn * 60.0 + ss) / 86400.0;
  // Mirrors FormatDate: 06:00 on day -1 is -1 - 0.25 = -1.25.
  out = day >= 0 ? day + frac : day - frac;
  return true;
}

// A text read as a number: integers exactly, anything else as a double.
bool ParseNumber(const std::string& text, Value& out) {
  const std::string s = Trim(text);
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus stays for it to
  // read.
  const char* start = (*b == '+') ? b + 1 : b;
  std::int64_t i = 0;
  auto ri = std::from_chars(start, e, i);
  // The whole text must be used up. "12.6" stops at the point, fails both integer attempts and is
  // read as a double.
  if (ri.ec == std::errc() && ri.ptr == e) { out = i; return true; }
  std::uint64_t u = 0;
  // Reached by integers above the signed range, such as 18446744073709551615, which a double could
  // not hold exactly.
  auto ru = std::from_chars(start, e, u);
  if (ru.ec == std::errc() && ru.ptr == e) { out = u; return true; }
  double d = 0;
  auto rd = std::from_chars(start, e, d);
  // from_chars also understands "inf" and "nan"; the finite check keeps such words from counting
  // as numbers.
  if (rd.ec == std::errc() && rd.ptr == e && std::isfinite(d)) { out = d; return true; }
  if (rd.ec == std::errc::result_out_of_range && rd.ptr == e) {
    // Too large is an overflow; too small is zero.
    const auto exp = s.find_first_of("eE");
    // The sign of the exponent separates the cases: "1e-400" becomes 0, and "1e400" becomes
    // infinity, which the VT_R8 target reports as overflow.
    const bool tiny = exp != std::string::npos && exp + 1 < s.size() && s[exp + 1] == '-';
    out = tiny ? 0.0 : (*b == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Reduces a value to a double (for floating targets), or fails for texts that are no number.
HRESULT AsDouble(const Value& v, double& out) {
  if (std::holds_alternative<Empty>(v)) { out = 0; return S_OK; }
  if (auto* p = std::get_if<std::int64_t>(&v)) { out = static_cast<double>(*p); return S_OK; }
  if (auto* p = std::get_if<std::uint64_t>(&v)) { out = static_cast<double>(*p); return S_OK; }
  if (auto* p = std::get_if<double>(&v)) { out = *p; return S_OK; }
  if (auto* p = std::get_if<Boolean>(&v)) { out = p->value ? -1.0 : 0.0; return S_OK; }
  if (auto* p = std::get_if<Currency>(&v)) { out = static_cast<double>(p->ticks) / 10000.0; return S_OK; }
  const auto& s = std::get<std::string>(v);
  Value n;
  if (!ParseNumber(s, n)) return DISP_E_TYPEMISMATCH;
  // Recurses once at most, because ParseNumber yields an integer or a double and never another
  // text.
  return AsDouble(n, out);
}

// Integer targets: the value as a whole number within [lo, hi].
HRESULT AsInteger(const Value& v, long double lo, long double hi, bool unsigned_target, long double& out) {
  if (auto* p = std::get_if<Boolean>(&v)) {
    // VARIANT_TRUE is all bits set: -1, or the maximum of an unsigned type.
    out = p->value ? (unsigned_target ? hi : -1.0L) : 0.0L;
    return S_OK;
  }
  if (auto* p = std::get_if<std::string>(&v)) {
    Value n;
    if (!ParseNumber(*p, n)) return DISP_E_TYPEMISMATCH;
    return AsInteger(n, lo, hi, unsigned_target, out);
  }
  long double x;
  if (auto* p = std::get_if<std::int64_t>(&v)) x = *p;
  else if (auto* p = std::get_if<std::uint64_t>(&v)) x = *p;
  else if (auto* p = std::get_if<Currency>(&v)) x = static_cast<long double>(p->ticks) / 10000.0L;
  else if (auto* p = std::get_if<double>(&v)) x = *p;
  else x = 0;
  // NaN compares false with both limits and would pass the range check below.
  if (std::isnan(x)) return DISP_E_OVERFLOW;
  x = std::nearbyint(x);  // the default rounding mode is half to even
  // Checked after rounding, so for a 16-bit target 32767.4 is accepted as 32767 and 32767.6 is
  // refused as 32768.
  if (x < lo || x > hi) return DISP_E_OVERFLOW;
  out = x;
  return S_OK;
}

// The digits are significant ones, not decimal places: with 15, two thirds print as
// 0.666666666666667, and 1e20 prints as 1E+20.
std::string FormatDouble(double d, int digits) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
  std::string s(buf, r.ptr);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

HRESULT AsText(const Value& v, bool is_date, VARTYPE src_vt, std::string& out) {
  if (std::holds_alternative<Empty>(v)) { out.clear(); return S_OK; }
  if (auto* p = std::get_if<std::string>(&v)) { out = *p; return S_OK; }
  if (auto* p = std::get_if<std::int64_t>(&v)) { out = std::to_string(*p); return S_OK; }
  if (auto* p = std::get_if<std::uint64_t>(&v)) { out = std::to_string(*p); return S_OK; }
  if (auto* p = std::get_if<Boolean>(&v)) { out = p->value ? "-1" : "0"; return S_OK; }
  if (auto* p = std::get_if<Currency>(&v)) {
    const std::int64_t t = p->ticks;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit a signed integer.
    const std::uint64_t mag = t < 0 ? 0 - static_cast<std::uint64_t>(t) : static_cast<std::uint64_t>(t);
    out = (t < 0 ? "-" : "") + std::to_string(mag / 10000);
    // Adding 10000 and dropping the first digit keeps the leading zeros: 500 ticks give 10500,
    // then "0500", then "05", and the text is "0.05".
    std::string frac = std::to_string(mag % 10000 + 10000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    return S_OK;
  }
  const double d = std::get<double>(v);
  if (is_date) {
    if (d < kMinDate || d > kMaxDate) return DISP_E_OVERFLOW;
    out = FormatDate(d);
    return S_OK;
  }
  // A float widened to double shows digits it never had, 0.1 becoming 0.100000001490116; seven
  // digits bring back "0.1".
  out = FormatDouble(d, src_vt == VT_R4 ? 7 : 15);
  return S_OK;
}

// AsInteger refuses what is no number or out of range, and yields the rounded value. Integer
// sources are then checked or stored again in integer arithmetic where the long double may be too
// coarse.
template <class T>
HRESULT StoreInteger(const Value& v, T& field) {
  constexpr bool kUnsigned = std::is_unsigned_v<T>;
  long double x;
  HRESULT hr = AsInteger(v, static_cast<long double>(std::numeric_limits<T>::min()),
                         static_cast<long double>(std::numeric_limits<T>::max()), kUnsigned, x);
  if (FAILED(hr)) return hr;
  // 64-bit limits are not exact in a long double on every target: keep the exact integers.
  if (auto* p = std::get_if<std::int64_t>(&v)) {
    if ((kUnsigned && *p < 0) || (!kUnsigned && sizeof(T) == 8)) {
      if (kUnsigned) return DISP_E_OVERFLOW;
      // A signed 64-bit target takes the integer as it stands, without passing through floating
      // point.
      field = static_cast<T>(*p);
      return S_OK;
    }
  }
  if (auto* p = std::get_if<std::uint64_t>(&v)) {
    // Where long double is no wider than double, the limit of VT_I8 rounds up to 2^63 and lets
    // 9223372036854775808 through AsInteger; this exact comparison refuses it.
    if (*p > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return DISP_E_OVERFLOW;
    field = static_cast<T>(*p);
    return S_OK;
  }
  // Left for booleans, doubles, currency, texts and the signed integers not stored above, with x
  // already rounded and in range.
  field = static_cast<T>(x);
  return S_OK;
}

// Sets the type before the value is known, so after a failure out must be thrown away and not
// used. Nothing is allocated by then, so the caller need not clear it.
HRESULT Encode(const Value& v, bool is_date, VARTYPE src_vt, VARTYPE vt, VARIANT& out) {
  VariantInit(&out);
  out.vt = vt;
  switch (vt) {
    case VT_EMPTY: return S_OK;
    case VT_I1: return StoreInteger(v, out.cVal);
    case VT_UI1: return StoreInteger(v, out.bVal);
    case VT_I2: return StoreInteger(v, out.iVal);
    case VT_UI2: return StoreInteger(v, out.uiVal);
    case VT_I4: return StoreInteger(v, out.lVal);
    case VT_UI4: return StoreInteger(v, out.ulVal);
    case VT_INT: return StoreInteger(v, out.intVal);
    case VT_UINT: return StoreInteger(v, out.uintVal);
    case VT_I8: return StoreInteger(v, out.llVal);
    case VT_UI8: return StoreInteger(v, out.ullVal);
    case VT_R4: {
      double d;
      HRESULT hr = AsDouble(v, d);
      if (FAILED(hr)) return hr;
      // Only finite values can overflow: 1e39 is refused, while an infinity in the source stays an
      // infinity.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(d);
      return S_OK;
    }
    case VT_R8: {
      double d;
      HRESULT hr = AsDouble(v, d);
      if (FAILED(hr)) return hr;
      // A text gives infinity here when its number is too large. An infinity or NaN from a
      // floating source is passed on unchanged.
      if (!std::isfinite(d) && std::holds_alternative<std::string>(v)) return DISP_E_OVERFLOW;
      out.dblVal = d;
      return S_OK;
    }
    case VT_DATE: {
      double d;
      if (auto* s = std::get_if<std::string>(&v)) {
        // Texts must look like a date; a day number written as text, such as "43831", is a
        // mismatch.
        if (!ParseDate(Trim(*s), d)) return DISP_E_TYPEMISMATCH;
      } else {
        HRESULT hr = AsDouble(v, d);
        if (FAILED(hr)) return hr;
      }
      // Written as a negated range so that NaN, which fails both comparisons, is refused too.
      if (!(d >= kMinDate && d <= kMaxDate)) return DISP_E_OVERFLOW;
      out.date = d;
      return S_OK;
    }
    case VT_CY: {
      if (auto* p = std::get_if<Currency>(&v)) { out.cyVal.int64 = p->ticks; return S_OK; }
      double d;
      HRESULT hr = AsDouble(v, d);
      if (FAILED(hr)) return hr;
      const long double t = std::nearbyint(static_cast<long double>(d) * 10000.0L);
      // Refuses NaN as well as large amounts: 1e15 would need 1e19 ticks, more than 64 signed bits
      // hold.
      if (!(t >= -9.2233720368547758e18L && t < 9.2233720368547758e18L)) return DISP_E_OVERFLOW;
      out.cyVal.int64 = static_cast<std::int64_t>(t);
      return S_OK;
    }
    case VT_BOOL: {
      // The two words are tried first; other texts go on as numbers, so "0" is false and "yes" a
      // mismatch.
      if (auto* s = std::get_if<std::string>(&v)) {
        const std::string t = Trim(*s);
        if (EqualsNoCase(t, "true")) { out.boolVal = VARIANT_TRUE; return S_OK; }
        if (EqualsNoCase(t, "false")) { out.boolVal = VARIANT_FALSE; return S_OK; }
      }
      double d;
      HRESULT hr = AsDouble(v, d);
      if (FAILED(hr)) return hr;
      out.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_BSTR: {
      std::string text;
      HRESULT hr = AsText(v, is_date, src_vt, text);
      if (FAILED(hr)) return hr;
      out.bstrVal = AllocBstrUtf8(text);
      return out.bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    case VT_NULL: case VT_UNKNOWN: case VT_DISPATCH: case VT_ERROR: return DISP_E_TYPEMISMATCH;
    default: return DISP_E_BADVARTYPE;
  }
}

}  // namespace

// The result is built completely before dst is touched. So dst and src may be the same variant,
// and a failure leaves dst as it was.
HRESULT ChangeVariantType(VARIANT* dst, const VARIANT* src, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  VARIANT result;
  // Copying skips Decode, so a type that it refuses, such as VT_UNKNOWN, can still be asked for as
  // itself.
  if (src->vt == vt) {
    VariantInit(&result);
    HRESULT hr = VariantCopy(&result, const_cast<VARIANT*>(src));
    if (FAILED(hr)) return hr;
  } else if (vt == VT_EMPTY) {
    // Decided before Decode, so a source that has no conversion can still be turned into an empty
    // value.
    VariantInit(&result);
  } else {
    Value value;
    bool is_date = false;
    HRESULT hr = Decode(*src, value, is_date);
    if (FAILED(hr)) return hr;
    hr = Encode(value, is_date, src->vt, vt, result);
    if (FAILED(hr)) return hr;
  }
  // Frees the old content only now, when src is no longer needed. The plain assignment that
  // follows moves ownership of a string or interface into dst, so result must not be cleared.
  VariantClear(dst);
  *dst = result;
  return S_OK;
}

}  // namespace orv::com
