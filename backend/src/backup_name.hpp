#pragma once
// The one rule for a backup's name, shared by the program and by the gate
// that runs its steps as root (gate/), which checks every name again.

#include <string_view>

namespace ravlin {

// Whether `name` may name a backup: one or more of the letters A-Z and a-z,
// the digits, ".", "_" and "-", the first neither "." nor "-". The system's
// own names (v23.0.4.20241130) are of this kind; such a name is one ref,
// never a folder of refs, and one folder directly under the snapshot root,
// spelt one way only, that no program reads as an option.
bool is_backup_name(std::string_view name);

}  // namespace ravlin
