// Removing a directory tree that a test or a benchmark made for itself.
#ifndef ZEL_STORAGE_FILE_TREE_H
#define ZEL_STORAGE_FILE_TREE_H

#include <glib.h>
#include <glib/gstdio.h>

#include <string>

namespace zel {

// Removes @path and everything under it.  A symbolic link is removed, not
// followed, so nothing outside the tree goes with it.
inline void
remove_tree (const std::string &path)
{
  if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR) && !g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK))
    {
      if (GDir *dir = g_dir_open (path.c_str (), 0, nullptr))
        {
          while (const gchar *name = g_dir_read_name (dir))
            remove_tree (path + "/" + name);
          g_dir_close (dir);
        }
    }
  g_remove (path.c_str ());
}

}  // namespace zel

#endif
