#pragma once
// The authorization that polkit keeps for this process between its pkexec
// runs of the gate. The package's polkit action, which pkexec asks for when
// it runs the gate, keeps an administrator's authentication for a few
// minutes in a local and active session, so that a listing and the deletion
// after it ask once. polkit keeps it for this process and for that action
// alone: while it is kept, this process may run the gate again, whose every
// step is checked as root, and nothing else. Still, a newer polkit lets it
// serve other processes of the same user and terminal, so the program gives
// it back as soon as a run no longer needs it.

#include <cstddef>
#include <string>

namespace ravlin {

// The package's polkit action, whose org.freedesktop.policykit.exec.path
// names the installed gate.
inline constexpr char kStepAction[] = "com.qzr.ravlin.run-step";

// What giving back did.
struct GiveBack {
  // How many of this process's kept authorizations polkit revoked.
  std::size_t revoked = 0;
  // Why looking for them, or revoking one, failed; empty when nothing
  // failed. A process outside any session holds none: that is no failure.
  std::string error;
};

// Revokes every authorization for kStepAction that polkit keeps for this
// process (by polkit's own list of the temporary authorizations of this
// process's session, each whose subject is this process: its pid and start
// time). Blocks on the system bus; safe from any thread.
GiveBack give_back_kept_authorization();

// Whether polkit keeps an authorization for kStepAction for this process now,
// so that a pkexec run of the gate would ask nothing. False outside any
// session, and when polkit cannot tell. Blocks on the system bus.
bool authorization_kept();

}  // namespace ravlin
