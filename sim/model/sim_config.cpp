// Where the simulated storages come from: the key file the configuration
// names (ZEL_STORAGE_SIM_CONFIG in process, --config in the service), else
// two built-in ones; and the root.
//
// The key file has one group per storage, in the order the storage manager
// lists them (sim/README.md is the users' description):
//
//   [storage internal]
//   kind=0
//   flag_a=1
//   root=/var/tmp/storages    (optional: the simulator's root otherwise)
//   info_id=alias             (optional: the id its infos carry)
//   medium=fixed              (optional: its tree stays while the medium is
//                              absent; "removable", the default, moves it)
//
// Missing numbers are 0.  The file is scanned here rather than by GKeyFile,
// which merges a repeated group into the first and reports no line: a
// storage given twice must be an error, and every error names its line.
// Ids are taken as bytes, as the storage manager's are, so a group name
// need not be UTF-8.  A file that cannot be read or holds an error is
// reported on stderr (a GLib warning would abort the tests, which run with
// fatal warnings) and leaves the storage manager unable to initialise:
// storages other than the file's would make a test or a person believe a
// mistake in it had been taken.
#include "sim_config.h"

#include "glib_ptr.h"
#include "sim_platform.h"
#include "trim.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <map>
#include <string_view>

namespace zel_sim {

namespace {

constexpr std::string_view GROUP_PREFIX = "storage ";

std::vector<SimStorage>
builtin_storages ()
{
  std::vector<SimStorage> storages (2);
  storages[0].id = "internal";
  storages[0].kind = 0;
  storages[0].flags = { 1, 0, 0, 0, 0 };
  // Removable media report themselves in flag_c.
  storages[1].id = "removable";
  storages[1].kind = 1;
  storages[1].flags = { 1, 0, 1, 0, 0 };
  return storages;
}

std::string
quoted (std::string_view s)
{
  return "\"" + std::string (s) + "\"";
}

// Reads the key file's text line by line into storages; the first error
// stops it, with its line number and reason.
class Scanner {
public:
  bool scan (std::string_view text);
  std::vector<SimStorage> take_storages () { return std::move (storages_); }
  guint error_line () const { return error_line_; }
  const std::string &error () const { return error_; }

private:
  bool fail (std::string reason)
  {
    error_line_ = line_;
    error_ = std::move (reason);
    return false;
  }
  bool group (std::string_view name);
  bool key_value (std::string_view key, std::string_view value);

  std::vector<SimStorage> storages_;
  std::map<std::string, guint> group_lines_;  // by storage id
  std::map<std::string, guint> key_lines_;    // of the current group
  guint line_ = 0;
  guint error_line_ = 0;
  std::string error_;
};

bool
Scanner::scan (std::string_view text)
{
  while (!text.empty ())
    {
      line_++;
      size_t end = text.find ('\n');
      std::string_view line = trim (text.substr (0, end));
      text.remove_prefix (end == std::string_view::npos ? text.size () : end + 1);

      if (line.find ('\0') != std::string_view::npos)
        return fail ("a NUL byte: this is no text file");
      if (line.empty () || line.front () == '#')
        continue;
      if (line.front () == '[')
        {
          if (line.back () != ']')
            return fail ("a group line must end with \"]\"");
          if (!group (line.substr (1, line.size () - 2)))
            return false;
          continue;
        }
      size_t equals = line.find ('=');
      if (equals == std::string_view::npos)
        return fail ("not a \"[storage ID]\" group, a \"key=value\" line or a \"#\" comment");
      if (!key_value (trim (line.substr (0, equals)), trim (line.substr (equals + 1))))
        return false;
    }
  return true;
}

bool
Scanner::group (std::string_view name)
{
  const std::string group = "[" + std::string (name) + "]";
  for (char c : name)
    if (c == '[' || c == ']' || g_ascii_iscntrl (c))
      return fail (group + ": a group name holds no \"[\", \"]\" or control character");
  if (name.substr (0, GROUP_PREFIX.size ()) != GROUP_PREFIX)
    return fail (group + " is not a \"[storage ID]\" group");
  std::string id (name.substr (GROUP_PREFIX.size ()));
  if (id.empty ())
    return fail (group + " names no storage");
  // What zel-storage-sim add refuses, the file refuses too.
  std::string problem = storage_id_problem (id);
  if (!problem.empty ())
    return fail (group + ": " + problem);
  auto [first, inserted] = group_lines_.emplace (id, line_);
  if (!inserted)
    return fail ("duplicate group " + group + ", first at line " + std::to_string (first->second));
  key_lines_.clear ();
  SimStorage storage;
  storage.id = std::move (id);
  storages_.push_back (std::move (storage));
  return true;
}

bool
Scanner::key_value (std::string_view key, std::string_view value)
{
  if (storages_.empty ())
    return fail ("key " + quoted (key) + " before the first \"[storage ID]\" group");
  SimStorage &storage = storages_.back ();
  guint32 *const numbers[] = {
    &storage.kind,         &storage.flags.flag_a, &storage.flags.flag_b,
    &storage.flags.flag_c, &storage.flags.flag_d, &storage.flags.flag_e,
  };
  static const std::string_view number_keys[] = {
    "kind", "flag_a", "flag_b", "flag_c", "flag_d", "flag_e",
  };

  guint32 *number = nullptr;
  for (size_t i = 0; i < G_N_ELEMENTS (number_keys); i++)
    if (key == number_keys[i])
      number = numbers[i];
  if (number == nullptr && key != "root" && key != "info_id" && key != "medium")
    return fail ("unknown key " + quoted (key)
                 + " (known: kind, flag_a to flag_e, root, info_id, medium)");
  auto [first, inserted] = key_lines_.emplace (std::string (key), line_);
  if (!inserted)
    return fail ("duplicate key " + std::string (key) + ", first at line "
                 + std::to_string (first->second));
  if (value.empty ())
    return fail ("empty value of " + std::string (key));

  if (number == nullptr)
    {
      // Relative to what?  The service's working directory is nobody's.
      if (key == "root" && !g_path_is_absolute (std::string (value).c_str ()))
        return fail ("root=" + std::string (value) + ": not an absolute path");
      if (key == "root")
        storage.root = std::string (value);
      else if (key == "medium")
        {
          if (value != "fixed" && value != "removable")
            return fail ("medium=" + std::string (value) + ": either fixed or removable");
          storage.fixed_medium = value == "fixed";
        }
      else
        storage.info_id = std::string (value);
      return true;
    }
  std::string digits (value);
  guint64 parsed = 0;
  if (!g_ascii_string_to_unsigned (digits.c_str (), 10, 0, G_MAXUINT32, &parsed, nullptr))
    return fail (std::string (key) + "=" + digits + ": not a number from 0 to 4294967295");
  *number = static_cast<guint32> (parsed);
  return true;
}

struct FileCloser {
  void operator() (FILE *file) const { fclose (file); }
};

// Reads the file at @path into @text; 0, or the errno of the failure.
int
read_text (const gchar *path, std::string *text)
{
  std::unique_ptr<FILE, FileCloser> file (fopen (path, "rbe"));
  if (!file)
    return errno;
  char buffer[4096];
  size_t n;
  while ((n = fread (buffer, 1, sizeof buffer, file.get ())) > 0)
    text->append (buffer, n);
  return ferror (file.get ()) ? errno : 0;
}

}  // namespace

ConfigSource
fixed_config (ModelConfig config)
{
  return ConfigSource{ [key_file = config.key_file] { return key_file; },
                       [root = config.root] { return root; },
                       [delivery = config.delivery] { return delivery; } };
}

std::string
default_root_dir ()
{
  zel::GCharPtr name (g_strdup_printf ("zel-storage-sim-%u", static_cast<unsigned> (getuid ())));
  zel::GCharPtr path (g_build_filename (g_get_tmp_dir (), name.get (), nullptr));
  return std::string (path.get ());
}

std::optional<std::string>
resolve_root (std::optional<std::string> root)
{
  if (root && root->empty ())
    return default_root_dir ();
  return root;
}

std::optional<std::vector<SimStorage>>
load_storages (const KeyFile &key_file)
{
  if (key_file.path.empty ())
    return builtin_storages ();

  const gchar *path = key_file.path.c_str ();
  const gchar *consequence = key_file.consequence;
  std::string text;
  if (int failure = read_text (path, &text))
    {
      g_printerr ("zel-storage-sim: %s: %s; %s\n", path, g_strerror (failure), consequence);
      return std::nullopt;
    }

  Scanner scanner;
  if (!scanner.scan (text))
    {
      g_printerr ("zel-storage-sim: %s:%u: %s; %s\n", path, scanner.error_line (),
                  scanner.error ().c_str (), consequence);
      return std::nullopt;
    }
  return scanner.take_storages ();
}

}  // namespace zel_sim
