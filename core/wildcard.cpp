/*
 * Matches a whole name against a wildcard pattern by decoding both strings to case-folded code
 * points and then walking them together. Because decoding comes first, "?" or a class takes one
 * character, not one byte, and range bounds are folded like the text. The walk needs no recursion,
 * since it goes back only to the latest "*".
 */
#include "core/wildcard.h"

#include <string>

namespace orv {
namespace {

// Code points of a UTF-8 text, folded to lower case for Latin and Cyrillic letters.
std::u32string Folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra && i + extra >= s.size()) extra = 0;
    // A lead byte without its continuation bytes stands for itself and takes nothing after it.
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) extra = 0;
    if (extra) {
      // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
      // continuation bytes. D0 96 gives 0x10, then 0x416, which folds to 0x436.
      cp = c & (0x3F >> extra);
      for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    i += 1 + extra;
    if (cp >= U'A' && cp <= U'Z') cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 80;
    out.push_back(cp);
  }
  return out;
}

// "[...]" at p: one character of a list or range ("!" first negates). Sets `end` past "]".
bool ClassMatches(const std::u32string& pat, size_t p, char32_t c, size_t& end, bool& wellFormed) {
  size_t i = p + 1;
  bool negate = i < pat.size() && pat[i] == U'!';
  if (negate) ++i;
  bool hit = false;
  size_t first = i;
  // A "]" directly after "[" or "[!" is a member, so "[]a]" accepts "]" or "a".
  while (i < pat.size() && (pat[i] != U']' || i == first)) {
    char32_t lo = pat[i], hi = lo;
    if (i + 2 < pat.size() && pat[i + 1] == U'-' && pat[i + 2] != U']') {
      hi = pat[i + 2];
      i += 2;
    }
    if (c >= lo && c <= hi) hit = true;
    ++i;
  }
  wellFormed = i < pat.size();
  end = i + 1;
  return hit != negate;
}

bool Wildcard(const std::u32string& text, const std::u32string& pat) {
  size_t t = 0, p = 0, starP = std::u32string::npos, starT = 0;
  while (t < text.size()) {
    bool step = false;
    size_t nextP = p + 1;
    if (p < pat.size()) {
      char32_t pc = pat[p];
      if (pc == U'*') {
        starP = p++;
        starT = t;
        continue;
      }
      if (pc == U'?') step = true;
      else if (pc == U'#') step = text[t] >= U'0' && text[t] <= U'9';
      else if (pc == U'[') {
        bool wellFormed = false;
        step = ClassMatches(pat, p, text[t], nextP, wellFormed);
        if (!wellFormed) {
          step = text[t] == U'[';
          // ClassMatches left nextP beyond the pattern's end; only the "[" itself is consumed
          // here.
          nextP = p + 1;
        }
      } else step = text[t] == pc;
    }
    if (step) {
      ++t;
      p = nextP;
    } else if (starP != std::u32string::npos) {
      // The latest "*" takes one more character: with "aab" against "*ab", the second "a" fails
      // against "b", starT becomes 1 and "ab" then matches.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

}  // namespace

bool WildcardMatch(std::string_view text, std::string_view pattern) { return Wildcard(Folded(text), Folded(pattern)); }

}  // namespace orv
