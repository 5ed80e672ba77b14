/* ASCII whitespace trimming, for the simulator's two small text formats
 * (the key file of storages and package.conf), which both ignore
 * whitespace around their keys and values. */
#ifndef ZEL_SIM_TRIM_H
#define ZEL_SIM_TRIM_H

#include <glib.h>

#include <string_view>

namespace zel_sim {

inline std::string_view
trim (std::string_view s)
{
  while (!s.empty () && g_ascii_isspace (s.front ()))
    s.remove_prefix (1);
  while (!s.empty () && g_ascii_isspace (s.back ()))
    s.remove_suffix (1);
  return s;
}

}  // namespace zel_sim

#endif /* ZEL_SIM_TRIM_H */
