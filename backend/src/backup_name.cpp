#include "backup_name.hpp"

#include <algorithm>

namespace ravlin {

namespace {

// ASCII alone, whatever the locale says a letter is.
bool plain_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_backup_name(std::string_view name) {
  if (name.empty() || !(plain_letter_or_digit(name.front()) || name.front() == '_')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return plain_letter_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace ravlin
