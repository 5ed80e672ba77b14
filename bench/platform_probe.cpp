#include "event_capture.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<StorageEventFunc> last_func{ nullptr };
std::atomic<gpointer> last_user_data{ nullptr };

using SubscribeFunc = guint32 (*) (const gchar *, guint32, StorageEventFunc, gpointer, GError **);

SubscribeFunc
simulator_subscribe () noexcept
{
  // The next definition after the executable's own: the simulator's.
  static const auto real = reinterpret_cast<SubscribeFunc> (dlsym (RTLD_NEXT, "storage_subscribe"));
  return real;
}

}  // namespace

namespace zel_bench {

CapturedSubscription
last_subscription () noexcept
{
  return CapturedSubscription{ last_func.load (), last_user_data.load () };
}

}  // namespace zel_bench

extern "C" guint32
storage_subscribe (const gchar *storage_id, guint32 flags, StorageEventFunc event_func,
                   gpointer user_data, GError **error)
{
  guint32 id = simulator_subscribe () (storage_id, flags, event_func, user_data, error);
  if (id != 0)
    {
      last_func.store (event_func);
      last_user_data.store (user_data);
    }
  return id;
}
