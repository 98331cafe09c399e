/*
 * Turns text written by others into checked values: a backup's description, the record of a
 * rollback and the backups' names. Both JSON readers parse without exceptions, fetch fields
 * through `member` and pass each one to a helper that answers nullopt for a wrong type or range,
 * so one bad field costs only itself. Names take another path: they are split into views of their
 * digits and compared as numbers without being converted. The functions share no state, so they
 * can be called in any order.
 */
#include "ops/backup_facts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <nlohmann/json.hpp>

#include "ops/output_text.hpp"

namespace ravlin {

namespace {

using nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is refused, so a name with an empty second or third field does not pass as a number.
bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

bool continues_code_point(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A text as the page gets it; see decode_backup_description.
std::optional<std::string> detail_text(std::string_view raw) {
  std::string text = output_text(raw);
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);

  // Exactly 200 code points pass unchanged. With 201, `cut` was set where the 200th starts, so 199
  // are kept and "…" makes 200. Cutting only at the start of a code point keeps the UTF-8 valid.
  std::size_t code_points = 0;
  std::size_t cut = text.size();  // where the last code point that fits with the "…" ends
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continues_code_point(text[i])) continue;
    if (code_points == kDetailTextLimit - 1) cut = i;
    if (++code_points > kDetailTextLimit) return text.substr(0, cut) + "…";
  }
  return text;
}

std::optional<std::string> string_detail(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return detail_text(value.get_ref<const std::string&>());
}

// An integer value from `low` to `high`.
std::optional<std::int64_t> integer_in(const json& value, std::int64_t low, std::int64_t high) {
  std::int64_t number = 0;
  // Unsigned values come first because one above the int64 range would change its value in the
  // conversion below. The cast of `high` needs it to be non-negative, as it is for every caller
  // here.
  if (value.is_number_unsigned()) {
    const std::uint64_t unsigned_number = value.get<std::uint64_t>();
    if (unsigned_number > static_cast<std::uint64_t>(high)) return std::nullopt;
    number = static_cast<std::int64_t>(unsigned_number);
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else {
    // Floating-point numbers end here too, so 1.0 is not taken as 1.
    return std::nullopt;
  }
  if (number < low || number > high) return std::nullopt;
  return number;
}

std::optional<std::int64_t> time_detail(const json& value) {
  if (!value.is_string()) return integer_in(value, 1, kTimeLimit - 1);
  const std::string& digits = value.get_ref<const std::string&>();
  // Twelve digits fit easily in an int64, so the result of `from_chars` needs no check. Leading
  // zeros count towards the twelve.
  if (!all_digits(digits) || digits.size() > 12) return std::nullopt;
  std::int64_t seconds = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (seconds <= 0 || seconds >= kTimeLimit) return std::nullopt;
  return seconds;
}

// The pointer leads into `object` and is valid only as long as that lives unchanged.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A decimal integer as its digits without leading zeros, so that two of any
// length compare as numbers: by length, then digit by digit.
std::string_view significant_digits(std::string_view digits) {
  // "007" gives "7", and "000" gives an empty view, which is shorter than any other number and so
  // sorts as zero.
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// Both must come from `significant_digits`: "9" is less than "10" by length, while a leading zero
// would falsify that.
bool numerically_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// The second and third fields of a name that follows the naming scheme.
std::optional<std::pair<std::string_view, std::string_view>> scheme_numbers(std::string_view name) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    fields.push_back(name.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "v23.0.1.20240215" gives the pair ("", "1"); the first and last fields are not looked at.
  if (fields.size() != 4 || !all_digits(fields[1]) || !all_digits(fields[2])) return std::nullopt;
  return std::pair(significant_digits(fields[1]), significant_digits(fields[2]));
}

}  // namespace

BackupDetails decode_backup_description(std::string_view description) {
  BackupDetails details;
  const json parsed = json::parse(description.begin(), description.end(), nullptr, false);
  if (!parsed.is_object()) {
    details.text = detail_text(description);
    return details;
  }
  if (const json* time = member(parsed, "SubmissionTime")) details.time = time_detail(*time);
  if (const json* kind = member(parsed, "SubmissionType")) {
    if (const auto number = integer_in(*kind, 0, 2)) details.kind = static_cast<int>(*number);
  }
  if (const json* version = member(parsed, "SystemVersion")) details.version = string_detail(*version);
  if (const json* note = member(parsed, "Note")) details.note = string_detail(*note);
  return details;
}

bool rollback_pending(std::string_view record_text) {
  const json record = json::parse(record_text.begin(), record_text.end(), nullptr, false);
  if (!record.is_object()) return false;
  const json* state = member(record, "CurrentState");
  return state != nullptr && integer_in(*state, 1, 4).has_value();
}

bool rollback_pending_in(const std::filesystem::path& record) {
  // Plain reads: a stream throws when the name is a folder's.
  const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // `got` is 0 only at the end of the file. After a read error, as for a folder, the partial text
  // is not judged.
  return got == 0 && rollback_pending(text);
}

std::vector<std::string> oldest_by_naming_scheme(const std::vector<std::string>& names) {
  std::vector<std::string> oldest;
  // These views point into the strings of `names`, not into the copies in `oldest`, so replacing
  // those copies leaves them valid.
  std::pair<std::string_view, std::string_view> smallest;
  const auto less = [](const auto& a, const auto& b) {
    if (a.first != b.first) return numerically_less(a.first, b.first);
    return numerically_less(a.second, b.second);
  };
  for (const std::string& name : names) {
    const auto numbers = scheme_numbers(name);
    if (!numbers) continue;
    // The empty check matters: `smallest` starts as two empty views, which count as zero, and no
    // pair is less than that.
    if (oldest.empty() || less(*numbers, smallest)) {
      oldest.assign({name});
      // Neither pair being less means they are equal, so "v23.0.1.a" and "v23.00.01.b" are both
      // kept.
      smallest = *numbers;
    } else if (!less(smallest, *numbers) && std::find(oldest.begin(), oldest.end(), name) == oldest.end()) {
      oldest.push_back(name);
    }
  }
  return oldest;
}

}  // namespace ravlin
