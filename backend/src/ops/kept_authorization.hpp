#pragma once
// The authorization that polkit keeps for this process between its pkexec
// runs. Where the system's rule allows it (the package's polkit rule: the
// program's own command lines, from a local and active session), polkit
// keeps an administrator's authentication for a few minutes, so that a
// listing and the deletion after it ask once. polkit keeps it for this
// process and for pkexec's action as a whole, not for one command line:
// while it is kept, any pkexec that this process starts gets through. So the
// program gives it back as soon as a run no longer needs it.

#include <cstddef>
#include <string>

namespace ravlin {

// What giving back did.
struct GiveBack {
  // How many of this process's kept authorizations polkit revoked.
  std::size_t revoked = 0;
  // Why looking for them, or revoking one, failed; empty when nothing
  // failed. A process outside any session holds none: that is no failure.
  std::string error;
};

// Revokes every authorization for pkexec's action that polkit keeps for this
// process (by polkit's own list of the temporary authorizations of this
// process's session, each whose subject is this process: its pid and start
// time). Blocks on the system bus; safe from any thread.
GiveBack give_back_kept_authorization();

}  // namespace ravlin
