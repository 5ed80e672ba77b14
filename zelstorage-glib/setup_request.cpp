// Setups and releases as GIO does asynchronous work: a GTask each, whose
// callback runs in the thread-default main context of the caller, and a
// GCancellable that completes the task at once.
//
// libzelstorage delivers a completion on the storage manager's thread, or
// inside the request under its lock; setup_cb() and release_cb() only
// post it to the library's worker context, where setup_completed() and
// settle_release() move the entry on and give the task its result, which
// GTask hands to the task's own context.  The request's context may no
// longer be iterated by then (a cancelled request is done, and its thread
// may have ended): the entry moves on regardless.  A task is given its result
// exactly once: by its completion, or by its cancel handler, whichever
// comes first (@returned); a completion that comes after a cancellation
// only releases what it set up.
#include "setup_request.h"

#include <utility>

#include "list_storages.h"
#include "main_context.h"
#include "messages.h"
#include "mount.h"
#include "try_again.h"
#include "worker_context.h"

namespace zel_glib {

namespace {

// libzelstorage may still be ending the release whose completion has just
// been delivered; for this long after it a setup it refuses as set up is
// tried again.
constexpr gint64 kReleaseWindowUs = 2 * G_USEC_PER_SEC;

using TaskRef = std::shared_ptr<GTask>;

TaskRef
share_ref (GTask *task)
{
  return TaskRef (static_cast<GTask *> (g_object_ref (task)), g_object_unref);
}

// What every request keeps in its task.
struct TaskState {
  bool returned = false;  // the task has its result
  gulong cancel_id = 0;   // the cancellable's handler, until disconnected
};

struct SetupState : TaskState {
  enum class Stage { starting, waiting, in_flight, done };
  Stage stage = Stage::starting;
  bool cancelled = false;
  std::shared_ptr<GivenMount> given;  // once given a mount, if cancellable
  std::shared_ptr<StorageEntry> entry;
  // The completion, as libzelstorage delivered it.
  ZELStorage *storage = nullptr;
  zel::GErrorPtr error;
};

// The data of one release request of libzelstorage, until its completion
// has been handled.
struct ReleaseOp {
  std::shared_ptr<StorageEntry> entry;
  guint64 generation = 0;
  TaskRef task;  // NULL for a release the library makes itself
  zel::GErrorPtr error;
};

template <typename T>
T &
state_of (GTask *task)
{
  return *static_cast<T *> (g_task_get_task_data (task));
}

template <typename T>
T &
attach_state (GTask *task)
{
  auto request = std::make_unique<T> ();
  T &ref = *request;
  g_task_set_task_data (task, request.release (),
                        [] (gpointer data) { std::unique_ptr<T> owned (static_cast<T *> (data)); });
  return ref;
}

gulong
connect_cancel (GTask *task, void (*handler) (GCancellable *, GTask *))
{
  GCancellable *cancellable = g_task_get_cancellable (task);
  if (cancellable == nullptr)
    return 0;
  return g_cancellable_connect (cancellable, G_CALLBACK (handler), g_object_ref (task),
                                g_object_unref);
}

// The disconnection, from the worker context: it must never run inside a
// cancelled handler, which waits for itself there, and a cancellable may be
// shared by several requests.
void
post_disconnect (const TaskRef &task, gulong id)
{
  if (id == 0)
    return;
  zel::post (worker_context (), G_PRIORITY_DEFAULT, [task, id] (GMainContext *) {
    g_cancellable_disconnect (g_task_get_cancellable (task.get ()), id);
  });
}

// What every request begins with: a task cancelled already ends at once;
// otherwise its cancellable is connected, and @lock takes the lock, which
// the caller holds from then on.  Returns false when the task has its
// result: cancelled before or meanwhile.
bool
begin_task (GTask *task, TaskState &request, void (*handler) (GCancellable *, GTask *),
            std::unique_lock<std::recursive_mutex> &lock)
{
  if (g_task_return_error_if_cancelled (task))
    return false;
  // Outside the lock: a cancellation meanwhile runs the handler right in
  // here, and it takes the lock.
  gulong cancel_id = connect_cancel (task, handler);
  lock = std::unique_lock<std::recursive_mutex> (layer_lock ());
  if (request.returned)
    {
      // Cancelled from another thread before the handler's id was known.
      post_disconnect (share_ref (task), cancel_id);
      return false;
    }
  request.cancel_id = cancel_id;
  return true;
}

// Gives @task its result, once the lock is released.  Caller holds the
// lock.
void
end_task (GTask *task, TaskState &request, Deferred &later, std::function<void (GTask *)> give)
{
  request.returned = true;
  TaskRef shared = share_ref (task);
  gulong id = std::exchange (request.cancel_id, 0);
  later.add ([shared, id, give] {
    give (shared.get ());
    post_disconnect (shared, id);
  });
}

void
end_with_error (GTask *task, TaskState &request, GError *error, Deferred &later)
{
  auto owned = std::shared_ptr<GError> (error, g_error_free);
  end_task (task, request, later,
            [owned] (GTask *t) { g_task_return_error (t, g_error_copy (owned.get ())); });
}

void
end_cancelled (GTask *task, TaskState &request, Deferred &later)
{
  end_task (task, request, later, [] (GTask *t) {
    g_task_return_new_error (t, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
  });
}

// --- setup ---------------------------------------------------------------

void setup_completed (GTask *task);

void
setup_cb (ZELStorage *storage, gpointer user_data, GError *error)
{
  // The request's reference of the task passes to the posted call.
  TaskRef task (static_cast<GTask *> (user_data), g_object_unref);
  LayerGuard guard (layer_lock ());
  SetupState &request = state_of<SetupState> (task.get ());
  request.storage = storage;
  request.error.reset (error);
  zel::post (worker_context (), G_PRIORITY_DEFAULT,
             [task] (GMainContext *) { setup_completed (task.get ()); });
}

void
setup_completed (GTask *task)
{
  Deferred later;
  LayerGuard guard (layer_lock ());
  SetupState &request = state_of<SetupState> (task);
  const std::shared_ptr<StorageEntry> &entry = request.entry;
  request.stage = SetupState::Stage::done;
  entry->abandoned = false;
  if (request.storage != nullptr)
    entry->handle = request.storage;
  if (request.cancelled || request.storage == nullptr)
    {
      // Released in advance_entry(): what the storage manager set up after the
      // cancellation, or libzelstorage's count of a failed setup.
      entry->phase = Phase::dirty;
      entry->release_failed = false;
      if (!request.cancelled)
        end_with_error (task, request, request.error.release (), later);
    }
  else
    {
      entry->phase = Phase::set_up;
      if (GCancellable *cancellable = g_task_get_cancellable (task))
        {
          request.given = std::make_shared<GivenMount> ();
          request.given->cancellable = zel::new_ref (cancellable);
          entry->given = request.given;
        }
      ZelStorageMount *mount = mount_new (entry, entry->generation);
      end_task (task, request, later,
                [mount] (GTask *t) { g_task_return_pointer (t, mount, g_object_unref); });
    }
  advance_entry (entry, later);
}

void
setup_cancelled (GCancellable *, GTask *task)
{
  Deferred later;
  LayerGuard guard (layer_lock ());
  SetupState &request = state_of<SetupState> (task);
  if (request.returned)
    return;
  request.cancelled = true;
  end_cancelled (task, request, later);
  switch (request.stage)
    {
    case SetupState::Stage::waiting:
      {
        auto &waiting = request.entry->waiting;
        for (auto it = waiting.begin (); it != waiting.end (); ++it)
          if (it->get () == task)
            {
              later.unref (std::move (*it));
              waiting.erase (it);
              break;
            }
        request.stage = SetupState::Stage::done;
        advance_entry (request.entry, later);
        break;
      }
    case SetupState::Stage::starting:
      request.stage = SetupState::Stage::done;
      break;
    case SetupState::Stage::in_flight:
      // setup_completed() releases what the storage manager sets up; a
      // setup asked for until then waits for it.
      request.entry->abandoned = true;
      break;
    case SetupState::Stage::done:
      break;
    }
}

// --- release -------------------------------------------------------------

void settle_release (ReleaseOp &op, Deferred &later, bool completed);

void
release_cb (gpointer user_data, GError *error)
{
  std::unique_ptr<std::shared_ptr<ReleaseOp>> data (
    static_cast<std::shared_ptr<ReleaseOp> *> (user_data));
  std::shared_ptr<ReleaseOp> op = *data;
  op->error.reset (error);
  zel::post (worker_context (), G_PRIORITY_DEFAULT, [op] (GMainContext *) {
    Deferred later;
    LayerGuard guard (layer_lock ());
    settle_release (*op, later, true);
    advance_entry (op->entry, later);
  });
}

// The release of @op is over: completed by the storage manager, or
// refused.  Caller holds the lock, and lets the entry advance_entry().
//
// A mount's own release that the storage manager completed with an error
// leaves the mount set up: libzelstorage takes a new release of it, and
// the mount's going makes one.  Any other failure leaves the storage to
// the renewal of its subscription (StorageEntry::release_failed): a
// release the library made for nobody, and a request refused, after which
// libzelstorage would refuse every release of the storage; the mount of a
// refused release counts as released then.  Either way the failure is
// the storage manager's, reported to the task and the setups waiting, and
// no warning.
void
settle_release (ReleaseOp &op, Deferred &later, bool completed)
{
  const std::shared_ptr<StorageEntry> &entry = op.entry;
  if (completed)
    entry->released_at = g_get_monotonic_time ();
  if (op.error == nullptr)
    entry->phase = Phase::free;
  else
    {
      g_debug ("The release of storage \"%s\" failed: %s", entry->storage_id.c_str (),
               op.error->message);
      if (op.task != nullptr && completed)
        entry->phase = Phase::set_up;
      else
        {
          entry->phase = Phase::dirty;
          entry->release_failed = true;
        }
      fail_waiting_setups (*entry, op.error.get (), later);
    }
  if (op.task != nullptr)
    {
      TaskState &request = state_of<TaskState> (op.task.get ());
      if (!request.returned)
        {
          if (op.error != nullptr)
            end_with_error (op.task.get (), request, g_error_copy (op.error.get ()), later);
          else
            end_task (op.task.get (), request, later,
                      [] (GTask *t) { g_task_return_boolean (t, TRUE); });
        }
    }
}

enum class Asked { started, later, refused };

// Asks libzelstorage for the release @op describes; the entry is releasing
// until it is over.  later: refused as already in progress while
// libzelstorage is still ending the release completed before, and asked
// again from the worker context.  Caller holds the lock.
Asked
ask_release (const std::shared_ptr<ReleaseOp> &op, GError **error)
{
  StorageEntry &entry = *op->entry;
  entry.phase = Phase::releasing;
  auto data = std::make_unique<std::shared_ptr<ReleaseOp>> (op);
  GError *local = nullptr;
  if (zel_storage_release_async (entry.handle, release_cb, data.get (), &local))
    {
      data.release ();  // release_cb()'s
      entry.retries = 0;
      return Asked::started;
    }
  if (g_error_matches (local, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_FAILED)
      && g_get_monotonic_time () - entry.released_at < kReleaseWindowUs)
    {
      g_error_free (local);
      try_again (worker_context (), entry.retries++, [op] (GMainContext *) {
        Deferred later;
        LayerGuard guard (layer_lock ());
        GError *error = nullptr;
        if (ask_release (op, &error) == Asked::refused)
          {
            op->error.reset (error);
            settle_release (*op, later, false);
            advance_entry (op->entry, later);
          }
      });
      return Asked::later;
    }
  entry.retries = 0;
  g_propagate_error (error, local);
  return Asked::refused;
}

void
release_cancelled (GCancellable *, GTask *task)
{
  Deferred later;
  LayerGuard guard (layer_lock ());
  TaskState &request = state_of<TaskState> (task);
  if (!request.returned)
    // The release goes on; its completion settles the storage.
    end_cancelled (task, request, later);
}

}  // namespace

// --- from the objects ----------------------------------------------------

ZelStorageMount *
finish_setup_request (GTask *task, GError **error)
{
  LayerGuard guard (layer_lock ());
  auto *mount = static_cast<ZelStorageMount *> (g_task_propagate_pointer (task, error));
  // A task refused before it began has no state, and no mount.
  auto *request = static_cast<SetupState *> (g_task_get_task_data (task));
  if (mount != nullptr && request != nullptr && request->given != nullptr)
    request->given->taken = true;
  return mount;
}

void
start_setup_request (zel::GObjectPtr<GTask> owned_task, const gchar *storage_id)
{
  GTask *task = owned_task.get ();
  SetupState &request = attach_state<SetupState> (task);
  Deferred later;
  std::unique_lock<std::recursive_mutex> lock;
  if (!begin_task (task, request, setup_cancelled, lock))
    return;
  GError *error = nullptr;
  if (!listed_once ())
    {
      // The application's name, which the setup hands to the storage
      // manager, is read by a listing.
      list_storages (&error);
      if (error != nullptr)
        {
          request.stage = SetupState::Stage::done;
          end_with_error (task, request, error, later);
          return;
        }
    }
  std::shared_ptr<StorageEntry> entry = find_or_add_entry (storage_id);
  if (!ensure_subscribed (entry, &error))
    {
      forget_if_unused (entry);
      request.stage = SetupState::Stage::done;
      end_with_error (task, request, error, later);
      return;
    }
  request.entry = entry;
  switch (entry->phase)
    {
    case Phase::set_up:
      if (std::shared_ptr<GivenMount> given = entry->given.lock ();
          given != nullptr && !given->taken
          && g_cancellable_is_cancelled (given->cancellable.get ()))
        entry->abandoned = true;
      // fall through
    case Phase::setting_up:
      if (entry->abandoned)
        {
          // A cancelled setup is still under way, or its mount is going
          // with its task: what it set up is released, and this one goes
          // on after.
          request.stage = SetupState::Stage::waiting;
          entry->waiting.push_back (std::move (owned_task));
          return;
        }
      request.stage = SetupState::Stage::done;
      end_with_error (task, request,
                      g_error_new_literal (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_SETUP,
                                           zel::message::already_set_up),
                      later);
      return;
    case Phase::free:
    case Phase::releasing:
    case Phase::dirty:
      // free starts it at once, in order behind any that wait; the others
      // wait for the release under way, or the one advance_entry() makes.
      request.stage = SetupState::Stage::waiting;
      entry->waiting.push_back (std::move (owned_task));
      break;
    }
  advance_entry (entry, later);
}

bool
start_waiting_setup (const std::shared_ptr<StorageEntry> &entry, Deferred &later)
{
  zel::GObjectPtr<GTask> owned = std::move (entry->waiting.front ());
  entry->waiting.pop_front ();
  GTask *task = owned.get ();
  SetupState &request = state_of<SetupState> (task);
  request.stage = SetupState::Stage::in_flight;
  entry->phase = Phase::setting_up;
  entry->generation++;

  // The reference the request holds until setup_cb().
  GTask *data = static_cast<GTask *> (g_object_ref (task));
  GError *error = nullptr;
  bool started = zel_storage_setup_async (entry->storage_id.c_str (), setup_cb, data, &error);
  later.unref (std::move (owned));
  if (started)
    {
      entry->retries = 0;
      return true;
    }
  later.unref (zel::GObjectPtr<GTask> (data));

  if (g_error_matches (error, ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_SETUP)
      && g_get_monotonic_time () - entry->released_at < kReleaseWindowUs)
    {
      g_error_free (error);
      request.stage = SetupState::Stage::waiting;
      entry->phase = Phase::free;
      entry->waiting.push_front (zel::new_ref (task));
      return false;
    }
  entry->retries = 0;
  // libzelstorage counts the storage set up after a request that its own
  // checks let through and the storage manager refused.
  if (error->domain == ZEL_STORAGE_ERROR)
    entry->phase = Phase::free;
  else
    {
      entry->phase = Phase::dirty;
      entry->release_failed = false;
    }
  request.stage = SetupState::Stage::done;
  end_with_error (task, request, error, later);
  return true;
}

void
fail_waiting_setups (StorageEntry &entry, const GError *error, Deferred &later)
{
  while (!entry.waiting.empty ())
    {
      zel::GObjectPtr<GTask> task = std::move (entry.waiting.front ());
      entry.waiting.pop_front ();
      SetupState &request = state_of<SetupState> (task.get ());
      request.stage = SetupState::Stage::done;
      end_with_error (task.get (), request, g_error_copy (error), later);
      later.unref (std::move (task));
    }
}

void
start_release_request (zel::GObjectPtr<GTask> owned_task,
                       const std::shared_ptr<StorageEntry> &entry, guint64 generation)
{
  GTask *task = owned_task.get ();
  TaskState &request = attach_state<TaskState> (task);
  Deferred later;
  std::unique_lock<std::recursive_mutex> lock;
  if (!begin_task (task, request, release_cancelled, lock))
    return;
  bool current = entry->generation == generation;
  if (!current || (entry->phase != Phase::set_up && entry->phase != Phase::releasing))
    {
      // Released already.
      end_task (task, request, later, [] (GTask *t) { g_task_return_boolean (t, TRUE); });
      return;
    }
  if (entry->phase == Phase::releasing)
    {
      end_with_error (task, request,
                      g_error_new_literal (ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_FAILED,
                                           zel::message::release_in_progress),
                      later);
      return;
    }
  auto op = std::make_shared<ReleaseOp> ();
  op->entry = entry;
  op->generation = generation;
  op->task = share_ref (task);
  GError *error = nullptr;
  if (ask_release (op, &error) == Asked::refused)
    {
      op->error.reset (error);
      settle_release (*op, later, false);
      // The refused mount counts as released: a subscription that nothing
      // else holds ends now, which also ends libzelstorage's count of the
      // storage as set up.
      advance_entry (entry, later);
    }
}

void
start_internal_release (const std::shared_ptr<StorageEntry> &entry, Deferred &later)
{
  auto op = std::make_shared<ReleaseOp> ();
  op->entry = entry;
  op->generation = entry->generation;
  GError *error = nullptr;
  if (ask_release (op, &error) == Asked::refused)
    {
      op->error.reset (error);
      settle_release (*op, later, false);
    }
}

}  // namespace zel_glib
