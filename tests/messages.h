// The library's fixed error messages, written out here as the tests expect
// them, word for word and typos included: a change of one in the library
// must fail the tests, so they are not taken from the library's own
// sources.  The codes they come with are ZELStorageErrorCode's.
#ifndef ZEL_TESTS_MESSAGES_H
#define ZEL_TESTS_MESSAGES_H

namespace zel_test {

// ZEL_STORAGE_ERROR_FAILED
constexpr char kInitFailed[] = "Failed to initiate";
constexpr char kListInitFailed[] = "Failed to initate";
constexpr char kStatusFailed[] = "Failed to get event status";
constexpr char kSetupFailed[] = "Failed to setup storage";
constexpr char kReleaseInProgress[] = "Releasing storage is already in progress";
// ZEL_STORAGE_ERROR_INVALID_ARGUMENT
constexpr char kInvalidArgument[] = "Invalid argument";
constexpr char kNoAppName[] = "Could not get a valid application name from package.conf";
constexpr char kInvalidEventId[] = "Invalid ZELStorageStatusEventId argument";
constexpr char kUnknownSubscription[] = "Failed to unsubscribe, no storage matching subscription id found!";
// ZEL_STORAGE_ERROR_ALREADY_SUBSCRIBED
constexpr char kAlreadySubscribed[] = "Already have an active event subscription";
// ZEL_STORAGE_ERROR_BUSY
constexpr char kEventRunning[] = "Failed to unsubscribe, subscribe action in progress.";
constexpr char kReleaseRunning[] = "Failed to unsubscribe, release of storage in progress.";
// ZEL_STORAGE_ERROR_SETUP
constexpr char kAlreadySetUp[] = "Storage already setup for use.";
constexpr char kNotFound[] = "Storage not found";

}  // namespace zel_test

#endif
