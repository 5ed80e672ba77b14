// A removable medium that leaves: the simulator's model of a card pulled
// out of a device.
//
// While a removable storage's medium is absent, its tree, ROOT/STORAGE_ID,
// is renamed within ROOT to a hidden name, so that the paths setups gave
// out no longer resolve and the files come back whole when the medium
// does.  Trees are only ever renamed, never copied or deleted, and only
// where ROOT lies under the simulator's root: the simulator must not move
// a directory of the system's because a key file named it.  The hidden
// name carries the process id of the simulator that moved the tree, so
// that the next simulator to start can tell a tree left aside by one that
// died from one that a simulator still running holds.
#include "sim_medium.h"

#include "glib_ptr.h"
#include "sim_errors.h"
#include "sim_platform.h"
#include "sim_state.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zel_sim {

namespace {

constexpr std::string_view kAsidePrefix = ".zel-storage-sim-medium-out.";

std::string
join (const std::string &dir, const std::string &name)
{
  zel::GCharPtr path (g_build_filename (dir.c_str (), name.c_str (), nullptr));
  return path.get ();
}

std::string
aside_name (pid_t pid, const std::string &storage_id)
{
  return std::string (kAsidePrefix) + std::to_string (pid) + "." + storage_id;
}

// Renames @from to @to unless @to exists: a tree that came back must never
// land on, or under, one that took its place meanwhile.  0, or the errno
// of the failure.
int
rename_new (const std::string &from, const std::string &to)
{
  if (renameat2 (AT_FDCWD, from.c_str (), AT_FDCWD, to.c_str (), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // A file system without RENAME_NOREPLACE: check, then rename.
  struct stat st;
  if (lstat (to.c_str (), &st) == 0)
    return EEXIST;
  return rename (from.c_str (), to.c_str ()) == 0 ? 0 : errno;
}

// Whether @dir, which exists, is @root or lies under it, both taken with
// their symbolic links resolved.
bool
lies_under (const std::string &dir, const std::string &root)
{
  zel::GCharPtr real_dir (realpath (dir.c_str (), nullptr));
  zel::GCharPtr real_root (realpath (root.c_str (), nullptr));
  if (!real_dir || !real_root)
    return false;
  std::string_view d (real_dir.get ()), r (real_root.get ());
  if (r == "/" || d == r)
    return true;
  return d.size () > r.size () && d.substr (0, r.size ()) == r && d[r.size ()] == '/';
}

// Whether the simulator of @pid may still hold what it moved aside.
bool
running (pid_t pid)
{
  if (pid == getpid ())
    return false;  // this process's own trees are back before it looks
  return kill (pid, 0) == 0 || errno == EPERM;
}

bool
move_aside (const std::string &sim_root, SimStorage &storage, GError **error)
{
  const std::string &parent = storage.root.empty () ? sim_root : storage.root;
  std::string tree = join (parent, storage.id);
  struct stat st;
  if (lstat (tree.c_str (), &st) != 0)
    {
      int saved_errno = errno;
      if (saved_errno == ENOENT)
        return true;  // never set up: nothing to take away
      set_sim_error (error, ZEL_SIM_ERROR_IO, "Could not look at \"%s\": %s", tree.c_str (),
                     g_strerror (saved_errno));
      return false;
    }
  if (!lies_under (parent, sim_root))
    {
      set_sim_error (error, ZEL_SIM_ERROR_INVALID_ARGUMENT,
                     "The medium of storage \"%s\" cannot leave: its root \"%s\" is not under the "
                     "simulator's root \"%s\", where alone the simulator moves trees; give the "
                     "storage medium=fixed or a root under \"%s\"",
                     storage.id.c_str (), parent.c_str (), sim_root.c_str (), sim_root.c_str ());
      return false;
    }
  std::string aside = join (parent, aside_name (getpid (), storage.id));
  if (int failure = rename_new (tree, aside))
    {
      set_sim_error (error, ZEL_SIM_ERROR_IO, "Could not move \"%s\" aside to \"%s\": %s",
                     tree.c_str (), aside.c_str (), g_strerror (failure));
      return false;
    }
  storage.tree = std::move (tree);
  storage.aside = std::move (aside);
  return true;
}

bool
move_back (SimStorage &storage, GError **error)
{
  if (!storage.aside)
    return true;
  if (int failure = rename_new (*storage.aside, storage.tree))
    {
      set_sim_error (error, ZEL_SIM_ERROR_IO, "Could not put \"%s\" back at \"%s\": %s",
                     storage.aside->c_str (), storage.tree.c_str (), g_strerror (failure));
      return false;
    }
  storage.aside.reset ();
  storage.tree.clear ();
  return true;
}

// The tree @name in @dir stands for, if it is one moved aside by a
// simulator no longer running.
std::optional<std::string>
stale_tree (std::string_view name)
{
  if (name.substr (0, kAsidePrefix.size ()) != kAsidePrefix)
    return std::nullopt;
  name.remove_prefix (kAsidePrefix.size ());
  std::size_t dot = name.find ('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 10)
    return std::nullopt;
  std::string digits (name.substr (0, dot));
  guint64 pid = 0;
  if (!g_ascii_string_to_unsigned (digits.c_str (), 10, 1, G_MAXINT32, &pid, nullptr))
    return std::nullopt;
  std::string id (name.substr (dot + 1));
  if (!valid_name (id.c_str ()) || running (static_cast<pid_t> (pid)))
    return std::nullopt;
  return id;
}

}  // namespace

bool
medium_out (const ZelSimFlags &flags, bool fixed_medium)
{
  return !fixed_medium && flags.flag_c != 0 && flags.flag_a == 0 && flags.flag_e == 0;
}

bool
change_medium (const std::string &sim_root, SimStorage &storage, const ZelSimFlags &flags,
               bool fixed_medium, GError **error)
{
  bool out_now = medium_out (storage);
  bool out_then = medium_out (flags, fixed_medium);
  if (out_then && !out_now && !move_aside (sim_root, storage, error))
    return false;
  if (!out_then && out_now && !move_back (storage, error))
    return false;
  storage.flags = flags;
  storage.fixed_medium = fixed_medium;
  return true;
}

bool
settle_medium (const std::string &sim_root, SimStorage &storage, GError **error)
{
  return !medium_out (storage) || move_aside (sim_root, storage, error);
}

void
return_tree (SimStorage &storage)
{
  GError *raw = nullptr;
  if (move_back (storage, &raw))
    return;
  zel::GErrorPtr error (raw);
  g_printerr ("zel-storage-sim: %s; it stays there until a simulator starts on that root\n",
              error->message);
}

void
return_trees (Model &m)
{
  for (SimStorage &storage : m.storages)
    return_tree (storage);
}

void
recover_trees (const std::vector<std::string> &dirs)
{
  for (const std::string &dir : dirs)
    {
      GDir *raw = g_dir_open (dir.c_str (), 0, nullptr);
      if (raw == nullptr)
        continue;  // nothing was ever set up there
      std::unique_ptr<GDir, decltype (&g_dir_close)> listing (raw, g_dir_close);
      // Renaming while reading a directory may show an entry twice or
      // not at all: gather first.
      std::vector<std::pair<std::string, std::string>> stale;
      while (const gchar *name = g_dir_read_name (listing.get ()))
        if (std::optional<std::string> id = stale_tree (name))
          stale.emplace_back (join (dir, name), join (dir, *id));
      for (const auto &[aside, tree] : stale)
        if (int failure = rename_new (aside, tree))
          g_printerr ("zel-storage-sim: could not put \"%s\", left by a simulator that ended, "
                      "back at \"%s\": %s\n",
                      aside.c_str (), tree.c_str (), g_strerror (failure));
    }
}

}  // namespace zel_sim
