#pragma once
// The program's constant configuration, as the shell takes it at start.

#include "shell/application.hpp"

namespace ravlin {

inline constexpr char kProductName[] = "Snapshot Sweeper";
inline constexpr char kVersion[] = "0.1.2";
inline constexpr char kIdentifier[] = "com.qzr.ravlin";

const shell::AppContext& app_context();

}  // namespace ravlin
