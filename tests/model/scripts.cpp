#include "scripts.h"

namespace zel_model {

namespace {

// Shorthands in the interpreter's encoding of the arguments.
constexpr Op kList{ OpType::list, 0, 0, 1 };
constexpr Op kSubscribeInternal{ OpType::subscribe, 0, 2, 0 };
constexpr Op kSubscribeRemovable{ OpType::subscribe, 1, 2, 0 };
constexpr Op kEventOnInternal{ OpType::change_flags, 0, 0x01, 1 };  // flag_a and flag_e
constexpr Op kDispatchAll{ OpType::dispatch_all, 0, 0, 0 };
constexpr Op kDispatchOne{ OpType::dispatch_one, 0, 0, 0 };
constexpr Op kSetupFirst{ OpType::setup, 0, 1, 1 };      // the first record's id, with a callback
constexpr Op kReleaseFirst{ OpType::release, 0, 1, 1 };  // the first known handle, with a callback
constexpr Op kUnsubscribeFirst{ OpType::unsubscribe, 0, 0, 3 };
constexpr Op kSynchronous{ OpType::set_delivery, 0, 0, 0 };
constexpr Op kQueued{ OpType::set_delivery, 1, 0, 0 };

constexpr Op
arm (int kind, int action)
{
  // arm_callback: a picks the callback kind, 1 + b the nested action.
  return { OpType::arm_callback, static_cast<std::uint8_t> (kind), static_cast<std::uint8_t> (action - 1), 0 };
}

}  // namespace

const std::vector<Op> &
road ()
{
  static const std::vector<Op> ops = {
    kList,        kSubscribeInternal, kEventOnInternal, kDispatchAll,
    kSetupFirst,  kDispatchAll,       kReleaseFirst,    kDispatchAll,
    kSetupFirst,  kDispatchAll,       kUnsubscribeFirst, kDispatchAll,
  };
  return ops;
}

const std::vector<Script> &
scripts ()
{
  static const std::vector<Script> all = {
    { "road", road () },
    // Unsubscribing while a release is requested cancels it; the late
    // completion finds no record.
    { "cancelled-release",
      { kSubscribeInternal, kSetupFirst, kDispatchAll, kReleaseFirst, kUnsubscribeFirst, kDispatchAll } },
    // The unsubscription cancels the release, then fails: the cancelled
    // completion still reaches the record, and a later release gets a fresh
    // cancellable.
    { "failed-unsubscribe",
      { kSubscribeInternal, kSetupFirst, kDispatchAll, kReleaseFirst,
        { OpType::fail_next, 5, 0, 0 }, kUnsubscribeFirst, kDispatchAll, kReleaseFirst, kDispatchAll,
        kSetupFirst, kDispatchAll } },
    // Callbacks that call the library about their own storage.
    { "nested-calls",
      { arm (0, 1), arm (1, 4), arm (2, 3), kSubscribeInternal, kEventOnInternal, kDispatchAll,
        kSetupFirst, kDispatchOne, kDispatchOne, arm (2, 4), kReleaseFirst, kDispatchAll,
        arm (0, 2), kEventOnInternal, kDispatchAll } },
    // Everything delivered inside the requests, twice where it can be.
    { "synchronous",
      { kSynchronous, { OpType::event_on_subscribe, 1, 0, 0 }, kSubscribeInternal, kSetupFirst,
        { OpType::duplicate_next, 0, 0, 0 }, kReleaseFirst, { OpType::duplicate_next, 0, 0, 0 },
        kSetupFirst, kEventOnInternal, kUnsubscribeFirst, kQueued } },
    // A storage whose infos carry another storage's id: two records share it.
    { "shared-info-id",
      { kSubscribeInternal, { OpType::set_info_id, 1, 2, 0 }, kSubscribeRemovable, kSetupFirst,
        kDispatchAll, { OpType::get_status, 0, 0, 1 }, kUnsubscribeFirst, kSetupFirst, kDispatchAll,
        { OpType::emit, 1, 0, 0 }, kDispatchAll } },
    // Completions that arrive after their storage was released, unsubscribed
    // or subscribed anew.
    { "late-completions",
      { kSubscribeInternal, kSetupFirst, kUnsubscribeFirst, kSubscribeInternal, kDispatchAll,
        kSetupFirst, { OpType::fail_setup_completion, 0, 0, 0 }, kDispatchAll, kReleaseFirst,
        kDispatchOne, kSetupFirst, kDispatchAll } },
    // An event delivered inside a subscription subscribes to the same id
    // again: refused, as the first is under way.  Then to the id of a
    // record whose infos carry another: that one succeeds.
    { "nested-subscription",
      { kSynchronous, { OpType::event_on_subscribe, 1, 0, 0 }, arm (0, 6), kSubscribeInternal,
        { OpType::event_on_subscribe, 0, 0, 0 }, { OpType::set_info_id, 1, 1, 0 }, kSubscribeRemovable,
        arm (0, 6), { OpType::emit, 1, 0, 0 }, kUnsubscribeFirst, kQueued } },
    // A setup callback cannot unsubscribe its own storage, nor can a
    // release callback that runs inside it.
    { "setup-callback-unsubscribes",
      { kSubscribeInternal, arm (1, 1), kSetupFirst, kDispatchAll, kReleaseFirst, kDispatchAll,
        kSynchronous, arm (1, 4), arm (2, 1), kSetupFirst, kQueued, kUnsubscribeFirst } },
    // No application name, or one the storage manager refuses.
    { "application-names",
      { { OpType::set_package, 1, 0, 0 }, kList, kSubscribeInternal, kSetupFirst, kDispatchAll,
        { OpType::set_package, 2, 0, 0 }, kList, kReleaseFirst, kDispatchAll } },
  };
  return all;
}

}  // namespace zel_model
