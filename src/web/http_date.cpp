/*
 * Converts between time_t and the text forms HTTP uses, all in UTC. The two formatters fill a
 * broken-down time with gmtime_r and print it through the shared day and month tables.
 * parse_http_date tells the three accepted forms apart by where the first comma falls. It checks
 * each form's fixed layout character by character and reads its numbers with digits and clock. It
 * then hands the filled tm to finish for range checks and conversion with timegm.
 */
#include "tolvane/web/http_date.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "tolvane/common/text.h"

namespace tolvane::web {
namespace {

// Indexed directly by tm_wday and tm_mon, so both tables stay in the order gmtime_r counts, with
// Sunday and January at index 0.
constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Case-sensitive: "Nov" gives 10, while "nov" or "Xyz" gives -1, which finish later rejects.
int month_index(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Keeps the read inside the view. For example, a two-digit read at position 28 of a 29-character
  // string fails here instead of indexing past the end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Reads "HH:MM:SS" from pos into hour, minute and second. Each colon position is bounds-checked
// before it is indexed.
bool clock(std::string_view s, std::size_t pos, std::tm& tm) {
  return digits(s, pos, 2, tm.tm_hour) && s.size() > pos + 2 && s[pos + 2] == ':' &&
         digits(s, pos + 3, 2, tm.tm_min) && s.size() > pos + 5 && s[pos + 5] == ':' &&
         digits(s, pos + 6, 2, tm.tm_sec);
}

std::optional<std::time_t> finish(std::tm& tm) {
  // A month of -1 from month_index fails here. Seconds up to 60 pass, so a leap second is
  // accepted.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60)
    return std::nullopt;
  return timegm(&tm);
}

}  // namespace

std::string format_http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string format_log_time(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d +0000", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::string_view s = text_util::trim(text);
  std::tm tm{};
  auto comma = s.find(',');
  // A comma at position 3 marks IMF-fixdate's three-letter weekday. A comma anywhere else means
  // the RFC 850 form, and no comma at all means asctime. The weekday names are never compared with
  // the date.
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (s.size() != 29 || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[25] != ' ' || s.substr(26) != "GMT")
      return std::nullopt;
    if (!digits(s, 5, 2, tm.tm_mday) || !digits(s, 12, 4, tm.tm_year) || !clock(s, 17, tm))
      return std::nullopt;
    tm.tm_mon = month_index(s.substr(8, 3));
    tm.tm_year -= 1900;
    return finish(tm);
  }
  if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    std::string_view r = s.substr(comma + 1);
    if (r.size() != 23 || r[0] != ' ' || r[3] != '-' || r[7] != '-' || r[10] != ' ' || r[19] != ' ' ||
        r.substr(20) != "GMT")
      return std::nullopt;
    // Positions count from the space after the comma, so the leading weekday name may have any
    // length.
    if (!digits(r, 1, 2, tm.tm_mday) || !digits(r, 8, 2, tm.tm_year) || !clock(r, 11, tm))
      return std::nullopt;
    tm.tm_mon = month_index(r.substr(4, 3));
    if (tm.tm_year < 70) tm.tm_year += 100;  // two-digit years: 70..99 → 19xx, else 20xx
    return finish(tm);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ')
    return std::nullopt;
  tm.tm_mon = month_index(s.substr(4, 3));
  std::string_view day = s.substr(8, 2);
  // A single-digit day is padded with a space, as in "Nov  6", so the digit sits at position 9.
  if (day[0] == ' ') {
    if (!digits(s, 9, 1, tm.tm_mday)) return std::nullopt;
  } else if (!digits(s, 8, 2, tm.tm_mday)) {
    return std::nullopt;
  }
  if (!clock(s, 11, tm) || !digits(s, 20, 4, tm.tm_year)) return std::nullopt;
  tm.tm_year -= 1900;
  return finish(tm);
}

}  // namespace tolvane::web
