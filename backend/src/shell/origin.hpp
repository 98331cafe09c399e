#pragma once

namespace ravlin::shell {

// The application origin, "ravlin://app", which serves the page files. Only its
// pages get the bridge.
inline constexpr char kScheme[] = "ravlin";
inline constexpr char kHost[] = "app";

}  // namespace ravlin::shell
