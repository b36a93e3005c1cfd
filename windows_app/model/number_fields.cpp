/*
 * Reads what was typed into number, time and host fields and builds the message shown when a text
 * cannot be accepted. ReadWholeNumber does the parsing for the range check, the clamping and the
 * tidied display, so the three agree on what counts as a number. The problem functions return an
 * empty string for an acceptable text. Host texts pass through the same trimming when they are
 * checked and when they are taken over.
 */
#include "windows_app/model/number_fields.h"

#include <algorithm>

#include "core/datetime.h"
#include "core/text.h"

namespace orv::app {

namespace {

// Ranges have 32-bit ends, so 2^40 lies outside them all, yet ten times this value still fits in
// 64 bits.
constexpr int64_t kHuge = int64_t{1} << 40;  // beyond every range

// The length of a blank at `i` between digit groups: a space, a no-break space or a narrow
// no-break space (the thousands separators a pasted number may carry); 0 for anything else.
size_t GroupBlank(std::string_view t, size_t i) {
  if (t.compare(i, 1, " ") == 0) return 1;
  // Near the end of the text compare() looks only at the bytes that are left, so a cut-off
  // sequence simply does not match.
  if (t.compare(i, 2, "\xC2\xA0") == 0) return 2;
  if (t.compare(i, 3, "\xE2\x80\xAF") == 0) return 3;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string RangeText(NumberRange range) {
  return "Введите целое число от " + std::to_string(range.min) + " до " + std::to_string(range.max) + ".";
}

std::string Quoted(std::string_view s) { return "«" + std::string(s) + "»"; }

}  // namespace

// "12 345" gives 12345. "1234 567" is refused because its first group is too long to be followed
// by a blank, and "1 23" because its last group is too short.
std::optional<int64_t> ReadWholeNumber(std::string_view text) {
  const std::string_view t = TrimBlanks(text);
  size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) i = 1;
  int64_t v = 0;
  // Digit groups: the first of any length; after a blank, groups of exactly three digits.
  size_t groupLength = 0;
  bool grouped = false, any = false;
  while (i < t.size()) {
    if (IsDigit(t[i])) {
      // The value sticks at kHuge instead of overflowing, however many digits follow.
      v = std::min<int64_t>(v * 10 + (t[i] - '0'), kHuge);
      ++groupLength;
      any = true;
      ++i;
      continue;
    }
    const size_t blank = GroupBlank(t, i);
    // A zero groupLength means a blank straight after the sign or after another blank, so "- 5"
    // and doubled blanks are refused.
    if (blank == 0 || groupLength == 0 || (grouped && groupLength != 3) || (!grouped && groupLength > 3)) return std::nullopt;
    grouped = true;
    groupLength = 0;
    i += blank;
  }
  // The last group has no blank after it and is checked here; `any` refuses an empty text and a
  // lone sign.
  if (!any || (grouped && groupLength != 3)) return std::nullopt;
  return negative ? -v : v;
}

int32_t ClampValue(int64_t value, NumberRange range) {
  // The cast loses nothing, because the clamped value lies between two 32-bit ends.
  return static_cast<int32_t>(std::clamp<int64_t>(value, range.min, range.max));
}

int32_t ClampNumber(std::string_view text, NumberRange range) {
  const auto v = ReadWholeNumber(text);
  return v ? ClampValue(*v, range) : range.min;
}

std::string LeftNumberText(std::string_view text) {
  const auto v = ReadWholeNumber(text);
  // At kHuge the real digits are lost, so the typed text is kept. Otherwise signs and zeros are
  // tidied: "+007" becomes "7".
  return v && *v > -kHuge && *v < kHuge ? std::to_string(*v) : std::string(text);
}

std::string NumberFieldProblem(std::string_view label, std::string_view text, NumberRange range) {
  const auto v = ReadWholeNumber(text);
  if (v && *v >= range.min && *v <= range.max) return {};
  std::string what;
  // An empty field also fails to parse, so it must be told apart before the test for a non-number.
  if (TrimBlanks(text).empty()) {
    what = "поле не заполнено";
  } else if (!v) {
    what = Quoted(text) + " — не целое число";
  } else {
    what = Quoted(TrimBlanks(text)) + " — вне допустимых пределов";
  }
  return "Поле " + Quoted(label) + ": " + what + ".\n" + RangeText(range);
}

std::string TimeFieldProblem(std::string_view label, std::string_view text) {
  if (ParseTimeOfDay(text)) return {};
  const std::string what = TrimBlanks(text).empty() ? "поле не заполнено" : Quoted(text) + " — не время суток";
  return "Поле " + Quoted(label) + ": " + what +
         ".\nВведите время в виде чч:мм:сс (часы от 0 до 23, минуты и секунды от 0 до 59), например 01:30:00.";
}

namespace {

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four numbers 0..255 joined by dots; a number with a leading zero is refused, as resolvers read
// it as octal and would reach another address.
bool IsIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = s.find('.');
    // The fourth part takes all that remains, so in "1.2.3.4.5" it is "4.5", which fails the digit
    // test.
    const std::string_view n = part < 3 ? s.substr(0, dot) : s;
    if (part < 3 && dot == std::string_view::npos) return false;
    // The limit of three digits also keeps the sum below at 999 or less.
    if (!IsDigits(n) || n.size() > 3 || (n.size() > 1 && n[0] == '0')) return false;
    int v = 0;
    for (char c : n) v = v * 10 + (c - '0');
    if (v > 255) return false;
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

bool IsHostName(std::string_view s) {
  // 253 characters in all and 63 for each label are the limits of DNS names.
  if (s.empty() || s.size() > 253) return false;
  std::string_view label;
  while (true) {
    const size_t dot = s.find('.');
    label = s.substr(0, dot);
    // The empty test must come first, since front() and back() need a character. It also refuses
    // doubled dots and a dot at the end.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return !IsDigits(label);  // all digits at the end: a malformed address, not a name
}

}  // namespace

std::string HostFieldText(std::string_view text) { return std::string(TrimBlanks(text)); }

std::string HostFieldProblem(std::string_view label, std::string_view text) {
  const std::string_view t = TrimBlanks(text);
  // The address test is needed beside the name test, because IsHostName refuses every text that
  // ends in an all-digit label.
  if (IsIpv4(t) || IsHostName(t)) return {};
  const std::string what = t.empty() ? "поле не заполнено" : Quoted(t) + " — не IP-адрес и не имя компьютера";
  return "Поле " + Quoted(label) + ": " + what +
         ".\nВведите IP-адрес из четырех чисел от 0 до 255 через точку (например 192.168.1.10) или имя компьютера "
         "из латинских букв, цифр и дефисов.";
}

}  // namespace orv::app
