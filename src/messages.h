// The library's fixed messages, in the words callers match: reported by
// libzelstorage and, where it reports the same condition, by
// libzelstorage-glib.  Private to the two; never installed.
#ifndef ZEL_STORAGE_MESSAGES_H
#define ZEL_STORAGE_MESSAGES_H

namespace zel {

namespace message {
inline constexpr char invalid_argument[] = "Invalid argument";
inline constexpr char init_failed[] = "Failed to initiate";
// The listing's message is spelled this way in the interface; callers match it.
inline constexpr char list_init_failed[] = "Failed to initate";
inline constexpr char no_app_name[] = "Could not get a valid application name from package.conf";
inline constexpr char status_failed[] = "Failed to get event status";
inline constexpr char invalid_event_id[] = "Invalid ZELStorageStatusEventId argument";
inline constexpr char already_subscribed[] = "Already have an active event subscription";
inline constexpr char unknown_subscription[] = "Failed to unsubscribe, no storage matching subscription id found!";
inline constexpr char event_running[] = "Failed to unsubscribe, subscribe action in progress.";
inline constexpr char release_running[] = "Failed to unsubscribe, release of storage in progress.";
inline constexpr char setup_failed[] = "Failed to setup storage";
inline constexpr char already_set_up[] = "Storage already setup for use.";
inline constexpr char storage_not_found[] = "Storage not found";
inline constexpr char release_in_progress[] = "Releasing storage is already in progress";
}  // namespace message

}  // namespace zel

#endif
