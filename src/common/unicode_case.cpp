/*
 * Converts UTF-8 to ICU's UTF-16 string, maps the case there and converts back; both public
 * functions share map_case.
 */
#include "common/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace pexolan {

namespace {

enum class Case { Upper, Lower };

std::string map_case(std::string_view text, Case to) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language: Turkish rules would turn
  // "i" into "İ".
  if (to == Case::Upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_upper(std::string_view text) { return map_case(text, Case::Upper); }

std::string unicode_lower(std::string_view text) { return map_case(text, Case::Lower); }

}  // namespace pexolan
