// zel_package_get(), reading the application's package.conf.
//
// The file is read whole at each call, so a test can rewrite it or point
// ZEL_PACKAGE_DIR elsewhere between calls.  Lines are taken as bytes:
// anything that is not a well-formed "KEY=value" line, binary garbage
// included, is skipped.
//
// The library makes the lookup while it holds its own lock, so a lookup
// must never wait: the file is opened without blocking (a FIFO would
// otherwise wait for a writer), and only a regular file of at most
// PACKAGE_CONF_MAX bytes is read.  The lookup has no error to hand back,
// so why it failed goes to stderr, each message once per process.
#pragma GCC visibility push(default)
#include "zel_package.h"
#include "zel_package_sim.h"
#pragma GCC visibility pop
#include "glib_ptr.h"
#include "no_destructor.h"
#include "trim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#ifndef ZEL_PACKAGE_DEFAULT_CONF
#error "ZEL_PACKAGE_DEFAULT_CONF names the simulator's default package.conf"
#endif
// ZEL_PACKAGE_DEFAULT_CONF_RELATIVE, when the build defines it, is where the
// default package.conf lies relative to this library's own directory: an
// install under a prefix puts both below it, and `cmake --install --prefix`
// may move them elsewhere than the configured prefix.

namespace {

using zel_sim::trim;

constexpr gsize PACKAGE_CONF_MAX = 1024 * 1024;

std::atomic<guint> calls{ 0 };

// Prints @finding once per process, with the way to another package.conf.
// Never destroyed: a listing thread may look the name up while the
// process exits.
void
report (const std::string &finding)
{
  static zel::NoDestructor<std::mutex> mutex;
  static zel::NoDestructor<std::set<std::string>> said;
  {
    std::lock_guard<std::mutex> hold (*mutex);
    if (!said->insert (finding).second)
      return;
  }
  g_printerr ("zel-storage-sim: package.conf: %s; set ZEL_PACKAGE_DIR to the directory of the "
              "application's package.conf\n",
              finding.c_str ());
}

class Fd {
public:
  explicit Fd (int fd) : fd_ (fd) {}
  Fd (const Fd &) = delete;
  Fd &operator= (const Fd &) = delete;
  ~Fd ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  int get () const { return fd_; }

private:
  int fd_;
};

enum class Read { ok, absent, refused };

Read
refuse (const std::string &finding)
{
  report (finding);
  return Read::refused;
}

// Reads the regular file @path, of at most PACKAGE_CONF_MAX bytes, into
// @contents.  ABSENT: there is no file at @path (a caller may look
// elsewhere); REFUSED: there is one, and why it was not read is reported.
Read
read_conf (const std::string &path, std::string *contents)
{
  const std::string too_large
    = " is larger than " + std::to_string (PACKAGE_CONF_MAX) + " bytes, not read";
  // O_NONBLOCK: without it, opening a FIFO waits for a writer.
  Fd fd (open (path.c_str (), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get () < 0)
    {
      if (errno == ENOENT || errno == ENOTDIR)
        return Read::absent;
      return refuse (path + ": " + g_strerror (errno));
    }
  struct stat st;
  if (fstat (fd.get (), &st) != 0)
    return refuse (path + ": " + g_strerror (errno));
  if (!S_ISREG (st.st_mode))
    return refuse (path + " is not a regular file, not read");
  if (static_cast<guint64> (st.st_size) > PACKAGE_CONF_MAX)
    return refuse (path + too_large);

  // The size is checked again as the file is read: it may have grown.
  contents->clear ();
  char buffer[4096];
  for (;;)
    {
      ssize_t n = read (fd.get (), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return refuse (path + ": " + g_strerror (errno));
      if (n == 0)
        return Read::ok;
      contents->append (buffer, n);
      if (contents->size () > PACKAGE_CONF_MAX)
        return refuse (path + too_large);
    }
}

// The directory of the running executable, if it can be read.
std::string
executable_dir ()
{
  zel::GCharPtr exe (g_file_read_link ("/proc/self/exe", nullptr));
  if (!exe)
    return std::string ();
  zel::GCharPtr dir (g_path_get_dirname (exe.get ()));
  return dir.get ();
}

// The simulator's default package.conf: beside this library's own
// directory where the install put both under one prefix, else the
// configured absolute path (a packaged /etc).
std::string
default_conf ()
{
#ifdef ZEL_PACKAGE_DEFAULT_CONF_RELATIVE
  // Any object of this library's own names it; a relative name (a
  // relative LD_LIBRARY_PATH) is taken against the working directory.
  Dl_info info;
  if (dladdr (static_cast<const void *> (&calls), &info) != 0 && info.dli_fname != nullptr)
    {
      zel::GCharPtr dir (g_path_get_dirname (info.dli_fname));
      zel::GCharPtr file (g_build_filename (dir.get (), ZEL_PACKAGE_DEFAULT_CONF_RELATIVE, nullptr));
      zel::GCharPtr canonical (g_canonicalize_filename (file.get (), nullptr));
      return canonical.get ();
    }
#endif
  return ZEL_PACKAGE_DEFAULT_CONF;
}

// Reads the package.conf that applies: the one in $ZEL_PACKAGE_DIR when it
// is set, else the executable's own, else the simulator's default.  Stores
// its name in @path; false if none could be read.
bool
read_package_conf (std::string *path, std::string *contents)
{
  const gchar *dir = g_getenv ("ZEL_PACKAGE_DIR");
  if (dir != nullptr && *dir != '\0')
    {
      zel::GCharPtr file (g_build_filename (dir, "package.conf", nullptr));
      *path = file.get ();
      Read read = read_conf (*path, contents);
      if (read == Read::absent)
        report (std::string ("none in ") + dir + " (ZEL_PACKAGE_DIR)");
      return read == Read::ok;
    }

  std::string exe_dir = executable_dir ();
  if (!exe_dir.empty ())
    {
      zel::GCharPtr file (g_build_filename (exe_dir.c_str (), "package.conf", nullptr));
      *path = file.get ();
      Read read = read_conf (*path, contents);
      if (read != Read::absent)
        return read == Read::ok;
    }
  *path = default_conf ();
  Read read = read_conf (*path, contents);
  if (read == Read::absent)
    report ("none in " + (exe_dir.empty () ? std::string ("the executable's directory") : exe_dir)
            + ", nor " + *path);
  return read == Read::ok;
}

// The value of @key in @contents, if a line has it.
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
      *value = trim (line.substr (equals + 1));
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
  // What *value held is the caller's: it is replaced, not freed.
  *value = nullptr;
  if (key == nullptr || *key == '\0')
    return FALSE;

  std::string path;
  std::string contents;
  if (!read_package_conf (&path, &contents))
    return FALSE;

  std::string_view found;
  if (!find_value (contents, key, &found))
    {
      report (path + " has no value for " + key);
      return FALSE;
    }
  // Quoted as in a shell-style file (an os-release, a systemd environment
  // file): 'single' and "double" quotes around all or part of the value,
  // backslash escapes outside single quotes.  A quote left open is a
  // mistake in the file, not part of the value.
  GError *raw = nullptr;
  zel::GCharPtr unquoted (g_shell_unquote (std::string (found).c_str (), &raw));
  zel::GErrorPtr error (raw);
  if (!unquoted)
    {
      report (path + ": the value of " + key + " is not quoted as in a shell: " + error->message);
      return FALSE;
    }
  if (*unquoted == '\0')
    {
      report (path + " has no value for " + key);
      return FALSE;
    }
  *value = unquoted.release ();
  return TRUE;
}

guint
zel_package_sim_calls (void)
{
  return calls.load ();
}
