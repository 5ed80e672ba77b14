// ZelStorageMount: a storage set up for this application, released by
// zel_storage_mount_release_async() or with its last reference.
#include "mount.h"

#include <new>

#include "messages.h"
#include "setup_request.h"

using namespace zel_glib;

// Wraps one successful setup of a storage in a GObject. mount_new() fills in the id, path and type
// while the lock is held, and nothing changes them until finalisation, so the getters and
// properties read them without it. The mount shares the storage's entry and keeps the number of
// its own setup, by which a requested release and finalisation both tell whether the entry still
// belongs to this mount. A requested release runs on a GTask, whose result the finish function
// hands over.
struct _ZelStorageMount {
  GObject parent_instance;
  gchar *storage_id;
  gchar *path;
  ZELStorageType storage_type;
  // The storage, and the setup request this mount came from: the mount is
  // set up while the entry is set_up (or releasing) for this generation.
  // None for a mount that g_object_new() made, which was never set up.
  std::shared_ptr<StorageEntry> entry;  // constructed in _init, destroyed in _finalize
  // start_waiting_setup() raises the entry's count for each setup. If this mount holds 3 and the
  // storage has since been released and set up again as 4, dropping this mount leaves the newer
  // setup alone.
  guint64 generation;
};

G_DEFINE_FINAL_TYPE (ZelStorageMount, zel_storage_mount, G_TYPE_OBJECT)

namespace {

// GObject reserves property id 0, so the first slot of the array stays NULL.
enum { prop_0, prop_storage_id, prop_path, prop_storage_type, n_props };
GParamSpec *properties[n_props];

}  // namespace

namespace zel_glib {

ZelStorageMount *
mount_new (const std::shared_ptr<StorageEntry> &entry, guint64 generation)
{
  // Runs zel_storage_mount_init() first, so entry is already a valid empty pointer when it is
  // assigned below.
  auto *self = static_cast<ZelStorageMount *> (g_object_new (ZEL_STORAGE_TYPE_MOUNT, nullptr));
  self->storage_id = g_strdup (entry->storage_id.c_str ());
  self->path = zel_storage_get_path (entry->handle, nullptr);
  self->storage_type = zel_storage_get_type (entry->handle, nullptr);
  self->entry = entry;
  self->generation = generation;
  return self;
}

}  // namespace zel_glib

// GObject allocates zeroed memory and runs no C++ constructors, so the shared pointer has to be
// constructed in place before anything assigns or tests it.
static void
zel_storage_mount_init (ZelStorageMount *self)
{
  ::new (&self->entry) std::shared_ptr<StorageEntry> ();
}

static void
zel_storage_mount_finalize (GObject *object)
{
  ZelStorageMount *self = ZEL_STORAGE_MOUNT (object);
  {
    // Declared before the guard and so destroyed after it: the work put off here runs once this
    // guard has let go of the lock.
    Deferred later;
    LayerGuard guard (layer_lock ());
    const std::shared_ptr<StorageEntry> &entry = self->entry;
    // Its completion is the worker context's: the thread that dropped the
    // mount may end right after.
    if (entry && entry->phase == Phase::set_up && entry->generation == self->generation)
      {
        // A refused request only marks the entry dirty; advance_entry() must follow to move it on.
        start_internal_release (entry, later);
        advance_entry (entry, later);
      }
  }
  // Matches the placement new in _init, as GObject frees the instance without running destructors.
  // It comes after the block because entry there is a reference to this very member.
  self->entry.~shared_ptr ();
  g_free (self->path);
  g_free (self->storage_id);
  G_OBJECT_CLASS (zel_storage_mount_parent_class)->finalize (object);
}

static void
zel_storage_mount_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *param)
{
  ZelStorageMount *self = ZEL_STORAGE_MOUNT (object);
  switch (prop_id)
    {
    case prop_storage_id:
      g_value_set_string (value, self->storage_id);
      break;
    case prop_path:
      g_value_set_string (value, self->path);
      break;
    case prop_storage_type:
      g_value_set_enum (value, self->storage_type);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, param);
      break;
    }
}

static void
zel_storage_mount_class_init (ZelStorageMountClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->finalize = zel_storage_mount_finalize;
  object_class->get_property = zel_storage_mount_get_property;

  // The names are literals, so GObject may keep the pointers instead of copying them.
  auto flags = static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  properties[prop_storage_id] = g_param_spec_string ("storage-id", nullptr, nullptr, nullptr,
                                                     flags);
  properties[prop_path] = g_param_spec_string ("path", nullptr, nullptr, nullptr, flags);
  properties[prop_storage_type] = g_param_spec_enum ("storage-type", nullptr, nullptr,
                                                     ZEL_STORAGE_TYPE_STORAGE_TYPE,
                                                     ZEL_STORAGE_TYPE_UNDEFINED, flags);
  g_object_class_install_properties (object_class, n_props, properties);
}

// The string belongs to the mount and is valid only as long as the caller keeps the mount alive.
const gchar *
zel_storage_mount_get_storage_id (ZelStorageMount *mount) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MOUNT (mount), nullptr);
  return mount->storage_id;
}

const gchar *
zel_storage_mount_get_path (ZelStorageMount *mount) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MOUNT (mount), nullptr);
  return mount->path;
}

ZELStorageType
zel_storage_mount_get_storage_type (ZelStorageMount *mount) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MOUNT (mount), ZEL_STORAGE_TYPE_UNDEFINED);
  return mount->storage_type;
}

void
zel_storage_mount_release_async (ZelStorageMount *mount, GCancellable *cancellable,
                                 GAsyncReadyCallback callback, gpointer user_data) noexcept
{
  g_return_if_fail (ZEL_STORAGE_IS_MOUNT (mount));
  g_return_if_fail (cancellable == nullptr || G_IS_CANCELLABLE (cancellable));
  // The task holds a reference to the mount, so the mount can't be finalised while its own release
  // is pending.
  zel::GObjectPtr<GTask> task (g_task_new (mount, cancellable, callback, user_data));
  g_task_set_source_tag (task.get (), reinterpret_cast<gpointer> (zel_storage_mount_release_async));
  g_task_set_name (task.get (), "zel_storage_mount_release_async");
  // start_release_request() dereferences the entry, so a mount without one must end here, with its
  // error still delivered through the callback.
  if (!mount->entry)
    {
      g_task_return_new_error (task.get (), ZEL_STORAGE_ERROR, ZEL_STORAGE_ERROR_INVALID_ARGUMENT,
                               "%s", zel::message::invalid_argument);
      return;
    }
  // With an outdated generation, or a storage no longer set up, the task returns TRUE without a
  // new release; while one is in progress it fails.
  start_release_request (std::move (task), mount->entry, mount->generation);
}

gboolean
zel_storage_mount_release_finish (ZelStorageMount *mount, GAsyncResult *result,
                                  GError **error) noexcept
{
  g_return_val_if_fail (ZEL_STORAGE_IS_MOUNT (mount), FALSE);
  g_return_val_if_fail (g_task_is_valid (result, mount), FALSE);
  // Rejects a task that another operation started on the same mount, which g_task_is_valid() alone
  // would accept.
  g_return_val_if_fail (g_async_result_is_tagged (result, reinterpret_cast<gpointer> (
                                                            zel_storage_mount_release_async)),
                        FALSE);
  return g_task_propagate_boolean (G_TASK (result), error);
}
