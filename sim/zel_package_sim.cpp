/* zel_package_get(), reading the application's package.conf.
 *
 * The file is read whole at each call, so a test can rewrite it or point
 * ZEL_PACKAGE_DIR elsewhere between calls.  Lines are taken as bytes:
 * anything that is not a well-formed "KEY=value" line, binary garbage
 * included, is skipped. */
#pragma GCC visibility push(default)
#include "zel_package.h"
#include "zel_package_sim.h"
#pragma GCC visibility pop

#include "glib_ptr.h"

#include <atomic>
#include <memory>
#include <string_view>

namespace {

using CharPtr = zel::GCharPtr;

std::atomic<guint> calls{ 0 };

CharPtr
config_path ()
{
  const gchar *dir = g_getenv ("ZEL_PACKAGE_DIR");
  if (dir != nullptr && *dir != '\0')
    return CharPtr (g_build_filename (dir, "package.conf", nullptr));
  CharPtr exe (g_file_read_link ("/proc/self/exe", nullptr));
  if (!exe)
    return nullptr;
  CharPtr exe_dir (g_path_get_dirname (exe.get ()));
  return CharPtr (g_build_filename (exe_dir.get (), "package.conf", nullptr));
}

std::string_view
trim (std::string_view s)
{
  while (!s.empty () && g_ascii_isspace (s.front ()))
    s.remove_prefix (1);
  while (!s.empty () && g_ascii_isspace (s.back ()))
    s.remove_suffix (1);
  return s;
}

/* The value of @key in @contents, if a line has it. */
bool
find_value (std::string_view contents, std::string_view key, std::string_view *value)
{
  while (!contents.empty ())
    {
      size_t end = contents.find ('\n');
      std::string_view line = contents.substr (0, end);
      contents.remove_prefix (end == std::string_view::npos ? contents.size () : end + 1);

      if (line.find ('\0') != std::string_view::npos)
        continue;
      line = trim (line);
      if (line.empty () || line.front () == '#')
        continue;
      size_t equals = line.find ('=');
      if (equals == std::string_view::npos || trim (line.substr (0, equals)) != key)
        continue;
      std::string_view v = trim (line.substr (equals + 1));
      if (v.size () >= 2 && v.front () == '"' && v.back () == '"')
        v = v.substr (1, v.size () - 2);
      *value = v;
      return true;
    }
  return false;
}

}  // namespace

gboolean
zel_package_get (const gchar *key, gchar **value)
{
  calls++;
  if (value == nullptr)
    return FALSE;
  /* What *value held is the caller's: it is replaced, not freed. */
  *value = nullptr;
  if (key == nullptr || *key == '\0')
    return FALSE;

  CharPtr path = config_path ();
  gchar *raw_contents = nullptr;
  gsize length = 0;
  if (!path || !g_file_get_contents (path.get (), &raw_contents, &length, nullptr))
    return FALSE;
  CharPtr contents (raw_contents);

  std::string_view found;
  if (!find_value (std::string_view (contents.get (), length), key, &found) || found.empty ())
    return FALSE;
  *value = g_strndup (found.data (), found.size ());
  return TRUE;
}

guint
zel_package_sim_calls (void)
{
  return calls.load ();
}
