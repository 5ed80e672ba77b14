/* Where the simulated storages come from: a key file named by
 * ZEL_STORAGE_SIM_CONFIG, else two built-in ones.
 *
 * The key file has one group per storage, in the order the storage manager
 * lists them:
 *
 *   [storage internal]
 *   kind=0
 *   flag_a=1
 *   flag_b=0
 *   flag_c=0
 *   flag_d=0
 *   flag_e=0
 *   root=/var/tmp/storages    (optional: the simulator's root otherwise)
 *   info_id=alias             (optional: the id its infos carry)
 *
 * Missing numbers are 0.  A file that cannot be read, or that holds another
 * group, another key or a number that is not a 32-bit unsigned integer,
 * is reported on stderr and the built-in storages are used: a GLib warning
 * would abort the tests, which run with fatal warnings.
 */
#include "sim_state.h"

#include <unistd.h>

namespace zel_sim {

namespace {

struct KeyFileDeleter {
  void operator() (GKeyFile *key_file) const { g_key_file_free (key_file); }
};
struct StrvDeleter {
  void operator() (gchar **strv) const { g_strfreev (strv); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;
using StrvPtr = std::unique_ptr<gchar *, StrvDeleter>;

constexpr const gchar GROUP_PREFIX[] = "storage ";

std::vector<Storage>
builtin_storages ()
{
  std::vector<Storage> storages (2);
  storages[0].id = "internal";
  storages[0].kind = 0;
  storages[0].flags = { 1, 0, 0, 0, 0 };
  /* Removable media report themselves in flag_c. */
  storages[1].id = "removable";
  storages[1].kind = 1;
  storages[1].flags = { 1, 0, 1, 0, 0 };
  return storages;
}

bool
read_number (GKeyFile *key_file, const gchar *group, const gchar *key, guint32 *number,
             GError **error)
{
  if (!g_key_file_has_key (key_file, group, key, nullptr))
    {
      *number = 0;
      return true;
    }
  CharPtr value (g_key_file_get_value (key_file, group, key, error));
  if (!value)
    return false;
  guint64 parsed = 0;
  if (!g_ascii_string_to_unsigned (g_strstrip (value.get ()), 10, 0, G_MAXUINT32, &parsed,
                                   error))
    {
      g_prefix_error (error, "[%s] %s: ", group, key);
      return false;
    }
  *number = static_cast<guint32> (parsed);
  return true;
}

bool
read_storage (GKeyFile *key_file, const gchar *group, Storage *storage, GError **error)
{
  static const gchar *const known_keys[] = {
    "kind", "flag_a", "flag_b", "flag_c", "flag_d", "flag_e", "root", "info_id",
  };
  StrvPtr keys (g_key_file_get_keys (key_file, group, nullptr, error));
  if (!keys)
    return false;
  for (gchar **key = keys.get (); *key != nullptr; key++)
    {
      bool known = false;
      for (const gchar *known_key : known_keys)
        known = known || g_str_equal (*key, known_key);
      if (!known)
        {
          g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
                       "[%s]: unknown key \"%s\"", group, *key);
          return false;
        }
    }

  storage->id = group + sizeof GROUP_PREFIX - 1;
  if (storage->id.empty ())
    {
      g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
                   "[%s]: no storage id", group);
      return false;
    }
  if (!read_number (key_file, group, "kind", &storage->kind, error)
      || !read_number (key_file, group, "flag_a", &storage->flags.flag_a, error)
      || !read_number (key_file, group, "flag_b", &storage->flags.flag_b, error)
      || !read_number (key_file, group, "flag_c", &storage->flags.flag_c, error)
      || !read_number (key_file, group, "flag_d", &storage->flags.flag_d, error)
      || !read_number (key_file, group, "flag_e", &storage->flags.flag_e, error))
    return false;

  CharPtr root (g_key_file_get_string (key_file, group, "root", nullptr));
  if (root)
    storage->root = root.get ();
  CharPtr info_id (g_key_file_get_string (key_file, group, "info_id", nullptr));
  if (info_id)
    storage->info_id = info_id.get ();
  return true;
}

bool
read_config (const gchar *path, std::vector<Storage> *storages, GError **error)
{
  KeyFilePtr key_file (g_key_file_new ());
  if (!g_key_file_load_from_file (key_file.get (), path, G_KEY_FILE_NONE, error))
    return false;
  StrvPtr groups (g_key_file_get_groups (key_file.get (), nullptr));
  for (gchar **group = groups.get (); *group != nullptr; group++)
    {
      if (!g_str_has_prefix (*group, GROUP_PREFIX))
        {
          g_set_error (error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
                       "[%s]: not a \"[storage ID]\" group", *group);
          return false;
        }
      Storage storage;
      if (!read_storage (key_file.get (), *group, &storage, error))
        return false;
      storages->push_back (std::move (storage));
    }
  return true;
}

}  // namespace

std::string
default_root ()
{
  const gchar *root = g_getenv ("ZEL_STORAGE_SIM_ROOT");
  if (root != nullptr && *root != '\0')
    return root;
  CharPtr name (g_strdup_printf ("zel-storage-sim-%u", static_cast<unsigned> (getuid ())));
  CharPtr path (g_build_filename (g_get_tmp_dir (), name.get (), nullptr));
  return path.get ();
}

std::vector<Storage>
load_storages ()
{
  const gchar *path = g_getenv ("ZEL_STORAGE_SIM_CONFIG");
  if (path == nullptr || *path == '\0')
    return builtin_storages ();

  std::vector<Storage> storages;
  GError *raw_error = nullptr;
  bool read = read_config (path, &storages, &raw_error);
  ErrorPtr error (raw_error);
  if (!read)
    {
      g_printerr ("storage manager simulator: %s: %s; using the built-in storages\n", path,
                  error->message);
      return builtin_storages ();
    }
  return storages;
}

}  // namespace zel_sim
