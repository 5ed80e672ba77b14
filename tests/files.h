// Small reads and writes of files for the tests that look at the trees the
// simulator sets up.
#ifndef ZEL_TESTS_FILES_H
#define ZEL_TESTS_FILES_H

#include <glib.h>

#include <string>

namespace zel_test {

inline bool
Write (const std::string &file, const char *text)
{
  return g_file_set_contents (file.c_str (), text, -1, nullptr);
}

// @file's text, or "(unreadable)".
inline std::string
Read (const std::string &file)
{
  gchar *text = nullptr;
  if (!g_file_get_contents (file.c_str (), &text, nullptr, nullptr))
    return "(unreadable)";
  std::string out = text;
  g_free (text);
  return out;
}

// A new directory in the temporary directory, named after @pattern
// ("name-XXXXXX"); empty if it cannot be made.
inline std::string
MakeTempDir (const char *pattern)
{
  gchar *made = g_dir_make_tmp (pattern, nullptr);
  std::string dir = made != nullptr ? made : "";
  g_free (made);
  return dir;
}

inline bool
Exists (const std::string &path)
{
  return g_file_test (path.c_str (), G_FILE_TEST_EXISTS);
}

}  // namespace zel_test

#endif
