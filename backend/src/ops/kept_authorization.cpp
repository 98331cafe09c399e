#include "ops/kept_authorization.hpp"

#include <unistd.h>

#include <polkit/polkit.h>

namespace ravlin {

namespace {

struct ListOfObjects {
  GList* list = nullptr;
  ~ListOfObjects() { g_list_free_full(list, g_object_unref); }
};

// Each authorization for kStepAction that polkit keeps for this process,
// handed to `each` with the authority; why they could not be listed, or ""
// (a process outside any session holds none: that is no failure).
template <class Each>
std::string for_each_kept(Each each) {
  g_autoptr(GError) error = nullptr;
  // polkit keeps an authorization only for a process of a session.
  g_autoptr(PolkitSubject) session = polkit_unix_session_new_for_process_sync(getpid(), nullptr, &error);
  if (session == nullptr) return "";
  g_autoptr(PolkitAuthority) authority = polkit_authority_get_sync(nullptr, &error);
  if (authority == nullptr) return std::string("polkit could not be reached: ") + error->message;
  ListOfObjects kept{polkit_authority_enumerate_temporary_authorizations_sync(authority, session, nullptr, &error)};
  if (error != nullptr) return std::string("polkit did not list the kept authorizations: ") + error->message;
  // This process as polkit names it: a later process with the same pid has
  // another start time.
  g_autoptr(PolkitSubject) self = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
  for (GList* item = kept.list; item != nullptr; item = item->next) {
    auto* authorization = POLKIT_TEMPORARY_AUTHORIZATION(item->data);
    if (g_strcmp0(polkit_temporary_authorization_get_action_id(authorization), kStepAction) != 0) continue;
    g_autoptr(PolkitSubject) subject = polkit_temporary_authorization_get_subject(authorization);
    if (subject == nullptr || !polkit_subject_equal(subject, self)) continue;
    each(authority, authorization);
  }
  return "";
}

}  // namespace

GiveBack give_back_kept_authorization() {
  GiveBack done;
  const std::string failed = for_each_kept([&](PolkitAuthority* authority, PolkitTemporaryAuthorization* kept) {
    g_autoptr(GError) revoke_error = nullptr;
    if (polkit_authority_revoke_temporary_authorization_by_id_sync(
            authority, polkit_temporary_authorization_get_id(kept), nullptr, &revoke_error)) {
      ++done.revoked;
    } else if (done.error.empty()) {
      done.error = std::string("polkit did not revoke a kept authorization: ") + revoke_error->message;
    }
  });
  if (done.error.empty()) done.error = failed;
  return done;
}

bool authorization_kept() {
  bool kept = false;
  for_each_kept([&](PolkitAuthority*, PolkitTemporaryAuthorization*) { kept = true; });
  return kept;
}

}  // namespace ravlin
