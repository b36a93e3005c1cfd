#pragma once
// VARIANT conversions of our own, so both builds convert values alike (the system's conversion
// follows the user's locale on Windows). Numbers use "." as decimal separator; conversions to
// integers round half to even; a value out of the target's range gives DISP_E_OVERFLOW, a text
// that is no value of the target type DISP_E_TYPEMISMATCH, an unsupported type DISP_E_BADVARTYPE.
// Booleans are VARIANT_TRUE (-1) and VARIANT_FALSE (0), as numbers and as texts; dates convert
// as their day numbers and as texts "dd.mm.yyyy" or "dd.mm.yyyy hh:nn:ss".
#include <utility>

#include "platform/com/com.h"

namespace orv::com {

// Converts *src to type `vt` into *dst; dst may be src. On failure *dst is unchanged.
HRESULT ChangeVariantType(VARIANT* dst, const VARIANT* src, VARTYPE vt);

// An owned VARIANT, cleared when it goes.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  explicit Variant(double d) : Variant() { v_.vt = VT_R8; v_.dblVal = d; }
  Variant(const Variant& o) : Variant() { VariantCopy(&v_, const_cast<VARIANT*>(&o.v_)); }
  Variant(Variant&& o) noexcept : v_(o.v_) { VariantInit(&o.v_); }
  Variant& operator=(Variant o) noexcept { std::swap(v_, o.v_); return *this; }
  ~Variant() { VariantClear(&v_); }

  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  const VARIANT* operator->() const { return &v_; }
  // Hands the value over; this object becomes empty.
  VARIANT Detach() { VARIANT out = v_; VariantInit(&v_); return out; }

 private:
  VARIANT v_;
};

}  // namespace orv::com
