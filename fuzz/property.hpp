#pragma once
// What a fuzz target checks: a broken property aborts, and libFuzzer keeps the
// input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ravlin::fuzz {

inline void require(bool holds, std::string_view property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()), property.data());
  std::abort();
}

}  // namespace ravlin::fuzz
