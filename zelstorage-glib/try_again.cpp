// The delays of the tries again.
#include "try_again.h"

#include <utility>

namespace zel_glib {

namespace {

constexpr guint kLongestDelayMs = 100;

}  // namespace

void
try_again (GMainContext *context, guint attempt, zel::ContextCall call)
{
  if (attempt == 0)
    zel::post (context, G_PRIORITY_DEFAULT_IDLE, std::move (call));
  else
    zel::post_after (context, MIN (1u << MIN (attempt - 1, 7u), kLongestDelayMs), std::move (call));
}

}  // namespace zel_glib
