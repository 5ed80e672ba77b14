#include "platform_probe.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<StorageEventFunc> last_func{ nullptr };
std::atomic<gpointer> last_user_data{ nullptr };
std::atomic<bool> answer_here{ false };

// The next definition after the executable's own: the simulator's.
template <typename Func>
Func
simulator (const char *name) noexcept
{
  return reinterpret_cast<Func> (dlsym (RTLD_NEXT, name));
}

using SubscribeFunc = guint32 (*) (const gchar *, guint32, StorageEventFunc, gpointer, GError **);
using SetupFunc = gboolean (*) (const gchar *, const gchar *, const gchar *, StorageSetupFunc,
                                GCancellable *, gpointer, GError **);
using ReleaseFunc = gboolean (*) (const gchar *, const gchar *, const gchar *, StorageReleaseFunc,
                                  GCancellable *, gpointer, GError **);

}  // namespace

namespace zel_bench {

CapturedSubscription
last_subscription () noexcept
{
  return CapturedSubscription{ last_func.load (), last_user_data.load () };
}

void
answer_requests_here (bool enabled) noexcept
{
  answer_here.store (enabled);
}

}  // namespace zel_bench

extern "C" guint32
storage_subscribe (const gchar *storage_id, guint32 flags, StorageEventFunc event_func,
                   gpointer user_data, GError **error)
{
  static const auto real = simulator<SubscribeFunc> ("storage_subscribe");
  guint32 id = real (storage_id, flags, event_func, user_data, error);
  if (id != 0)
    {
      last_func.store (event_func);
      last_user_data.store (user_data);
    }
  return id;
}

extern "C" gboolean
storage_setup_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                     StorageSetupFunc completion, GCancellable *cancellable, gpointer user_data,
                     GError **error)
{
  static const auto real = simulator<SetupFunc> ("storage_setup_async");
  if (!answer_here.load ())
    return real (storage_id, app_name, owner_name, completion, cancellable, user_data, error);
  completion (1, "/storage/bench", user_data, nullptr);
  return TRUE;
}

extern "C" gboolean
storage_release_async (const gchar *storage_id, const gchar *app_name, const gchar *owner_name,
                       StorageReleaseFunc completion, GCancellable *cancellable,
                       gpointer user_data, GError **error)
{
  static const auto real = simulator<ReleaseFunc> ("storage_release_async");
  if (!answer_here.load ())
    return real (storage_id, app_name, owner_name, completion, cancellable, user_data, error);
  completion (1, user_data, nullptr);
  return TRUE;
}
