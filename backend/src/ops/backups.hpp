#pragma once
// The backup operations behind the page's commands.

#include <string>
#include <vector>

namespace ravlin {

// True when a line of `lsb_release -a` ends with "Deepin 23".
bool sysytem_available();

// "true" or "false" (whether `ostree refs` through pkexec succeeded), then one
// backup name per line of its standard output.
std::vector<std::string> list_ravlin_restorations();

}  // namespace ravlin
