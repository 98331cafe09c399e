#include "ops/kept_authorization.hpp"

#include <unistd.h>

#include <polkit/polkit.h>

namespace ravlin {

namespace {

struct ListOfObjects {
  GList* list = nullptr;
  ~ListOfObjects() { g_list_free_full(list, g_object_unref); }
};

}  // namespace

GiveBack give_back_kept_authorization() {
  GiveBack done;
  g_autoptr(GError) error = nullptr;
  // polkit keeps an authorization only for a process of a session.
  g_autoptr(PolkitSubject) session = polkit_unix_session_new_for_process_sync(getpid(), nullptr, &error);
  if (session == nullptr) return done;
  g_autoptr(PolkitAuthority) authority = polkit_authority_get_sync(nullptr, &error);
  if (authority == nullptr) {
    done.error = std::string("polkit could not be reached: ") + error->message;
    return done;
  }
  ListOfObjects kept{polkit_authority_enumerate_temporary_authorizations_sync(authority, session, nullptr, &error)};
  if (error != nullptr) {
    done.error = std::string("polkit did not list the kept authorizations: ") + error->message;
    return done;
  }
  // This process as polkit names it: a later process with the same pid has
  // another start time.
  g_autoptr(PolkitSubject) self = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
  for (GList* item = kept.list; item != nullptr; item = item->next) {
    auto* authorization = POLKIT_TEMPORARY_AUTHORIZATION(item->data);
    if (g_strcmp0(polkit_temporary_authorization_get_action_id(authorization), kStepAction) != 0) continue;
    g_autoptr(PolkitSubject) subject = polkit_temporary_authorization_get_subject(authorization);
    if (subject == nullptr || !polkit_subject_equal(subject, self)) continue;
    g_autoptr(GError) revoke_error = nullptr;
    if (polkit_authority_revoke_temporary_authorization_by_id_sync(
            authority, polkit_temporary_authorization_get_id(authorization), nullptr, &revoke_error)) {
      ++done.revoked;
    } else if (done.error.empty()) {
      done.error = std::string("polkit did not revoke a kept authorization: ") + revoke_error->message;
    }
  }
  return done;
}

}  // namespace ravlin
