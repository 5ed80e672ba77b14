// The recording reader: one line at a time, each checked against the
// format and against the lines before it (times never go back; an event
// names a storage that was listed).
#include "sim_recording.h"

#include "sim_json.h"

#include <gio/gio.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>

using zel_sim::Json;

namespace {

// Turns a recording into checked steps, one line at a time. Opening reads the header and yields a
// reader; each later call reads one line, parses it as JSON, checks it against what the reader
// remembers (last time, ids listed, whether the end line came) and fills the caller's step. The
// step owns its strings, so the same zeroed step can be passed again and is cleared before each
// line. Errors carry the file name and the reader's current line number.
const char *const kFlagNames[5] = { "flag_a", "flag_b", "flag_c", "flag_d", "flag_e" };

// Ids are written as the tools print them: a byte that is not part of
// valid UTF-8, a control character and '%' itself as "%XX".
bool
unescape_id (const std::string &text, std::string &bytes)
{
  // "a%2Fb" becomes "a/b": high is 2, low is 15, and 2 * 16 + 15 is 47. "%00" and an escape cut
  // off at the end of the text are refused, and so is an empty result.
  bytes.clear ();
  for (std::size_t i = 0; i < text.size (); i++)
    {
      if (text[i] != '%')
        {
          bytes.push_back (text[i]);
          continue;
        }
      if (i + 2 >= text.size ())
        return false;
      int high = g_ascii_xdigit_value (text[i + 1]);
      int low = high < 0 ? -1 : g_ascii_xdigit_value (text[i + 2]);
      if (low < 0 || (high == 0 && low == 0))
        return false;
      bytes.push_back (static_cast<char> (high * 16 + low));
      // Steps over the two digits; the loop's own increment steps over the '%'.
      i += 2;
    }
  return !bytes.empty ();
}

bool
uint32_of (const Json *value, guint32 &out)
{
  // The range is checked before the cast below, because converting a double that does not fit an
  // unsigned integer is undefined. 1.5 fails the floor comparison; 4294967295 passes.
  if (value == nullptr || !value->is (Json::Kind::number) || value->number < 0
      || value->number > 4294967295.0 || std::floor (value->number) != value->number)
    return false;
  out = static_cast<guint32> (value->number);
  return true;
}

}  // namespace

struct _SimRecordingReader {
  std::string path;
  FILE *file = nullptr;
  // Set once the header has been accepted by sim_recording_open(); until then, and for a caller's
  // stream, closing the reader leaves the file open.
  bool own_file = false;
  bool regular = false;
  // Counted from 1 as each line is begun; 0 means that nothing was read.
  guint line = 0;
  bool ended = false;
  bool answers = false;
  bool timed = false;  // a timed step was read: no more inventory
  // The latest accepted time. It is kept in whole microseconds, so times are compared after
  // rounding.
  gint64 last_us = 0;
  // Unescaped ids from storage and appear lines. A vanish does not take its id out, so a later
  // event for it still passes here; whether the storage still exists is for the player to find
  // out.
  std::set<std::string> listed;
};

namespace {

// Returns FALSE so that callers can set the error and return in one statement.
gboolean
mistake (GError **error, SimRecordingReader *r, const std::string &reason)
{
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s:%u: %s", r->path.c_str (), r->line,
               reason.c_str ());
  return FALSE;
}

// The next line without its newline; false at the end of the file (with
// @problem empty) or for a line that cannot be taken.
bool
read_line (SimRecordingReader *r, std::string &line, std::string &problem)
{
  line.clear ();
  problem.clear ();
  char buffer[4096];
  bool any = false;
  for (;;)
    {
      // Takes at most 4095 bytes a round, so a longer line arrives in pieces: 10000 bytes and a
      // newline come as 4095, 4095 and 1811.
      if (fgets (buffer, sizeof buffer, r->file) == nullptr)
        {
          // A null result means either the end of the file or a read error; ferror tells them
          // apart.
          if (ferror (r->file))
            problem = std::string ("cannot be read: ") + g_strerror (errno);
          else if (any)
            problem = "the last line is cut short (no newline at its end)";
          return false;
        }
      // Counts the line at its first piece, not once for each piece.
      if (!any)
        r->line++;
      any = true;
      std::size_t n = std::strlen (buffer);
      bool complete = n > 0 && buffer[n - 1] == '\n';
      line.append (buffer, complete ? n - 1 : n);
      // Checked after each piece, so an endless line is given up after at most one piece beyond
      // the limit. The newline is not counted.
      if (line.size () > SIM_RECORDING_MAX_LINE)
        {
          problem = "a line longer than " + std::to_string (SIM_RECORDING_MAX_LINE)
                    + " bytes: not a recording";
          return false;
        }
      if (complete)
        return true;
      // A piece with no newline that does not fill the buffer means strlen stopped at a NUL. At
      // the end of the file the loop goes round once more instead, and the failing read reports
      // the cut line.
      if (std::strlen (buffer) < sizeof buffer - 1 && !feof (r->file))
        {
          // A NUL byte inside the line.
          problem = "a NUL byte in a line: not a recording";
          return false;
        }
    }
}

bool
read_header (SimRecordingReader *r, GError **error)
{
  std::string text, problem;
  if (!read_line (r, text, problem))
    {
      if (problem.empty ())
        {
          r->line = 1;
          problem = "empty: a recording begins with its header";
        }
      return mistake (error, r, problem);
    }
  Json header;
  if (!zel_sim::parse_json (text, header, problem))
    return mistake (error, r, "not JSON: " + problem);
  const Json *type = header.get ("type");
  const Json *format = header.get ("format");
  if (type == nullptr || !type->is (Json::Kind::string) || type->string != "header"
      || format == nullptr || !format->is (Json::Kind::string)
      || format->string != SIM_RECORDING_FORMAT)
    return mistake (error, r, "not a recording: its first line is a header of format \""
                                SIM_RECORDING_FORMAT "\"");
  const Json *version = header.get ("version");
  unsigned major = 0, minor = 0;
  char rest = 0;
  // The trailing %c catches anything after the minor number: "1.0" converts two items, "1.0x"
  // three and "1" one, so just the first is accepted.
  if (version == nullptr || !version->is (Json::Kind::string)
      || std::sscanf (version->string.c_str (), "%u.%u%c", &major, &minor, &rest) != 2)
    return mistake (error, r, "the header's \"version\" is \"MAJOR.MINOR\"");
  if (major > SIM_RECORDING_MAJOR || major == 0)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                   "%s:%u: format version %s is not read by this version (%d.%d); a reader "
                   "of major version %u is needed",
                   r->path.c_str (), r->line, version->string.c_str (), SIM_RECORDING_MAJOR,
                   SIM_RECORDING_MINOR, major);
      return FALSE;
    }
  return true;
}

// The fields of a storage, an event or an appearance.
bool
read_storage_fields (SimRecordingReader *r, const Json &line, SimStep *step, GError **error)
{
  if (!uint32_of (line.get ("kind"), step->storage_kind))
    return mistake (error, r, "\"kind\" is a number from 0 to 4294967295");
  const Json *flags = line.get ("flags");
  if (flags == nullptr || !flags->is (Json::Kind::object))
    return mistake (error, r, "\"flags\" is an object of flag_a .. flag_e");
  for (int i = 0; i < 5; i++)
    {
      const Json *flag = flags->get (kFlagNames[i]);
      // A flag that is absent keeps the 0 that the cleared step holds; one that is present must be
      // a valid number.
      if (flag != nullptr && !uint32_of (flag, step->flags[i]))
        return mistake (error, r,
                        std::string ("\"") + kFlagNames[i] + "\" is a number from 0 to 4294967295");
    }
  return true;
}

// A scalar's JSON text, for an answer's value; "null" for the rest.
std::string
json_text (const Json *value)
{
  if (value == nullptr)
    return "null";
  switch (value->kind)
    {
    case Json::Kind::boolean:
      return value->boolean ? "true" : "false";
    case Json::Kind::number:
      {
        // g_ascii_dtostr writes a '.' whatever the locale, which JSON requires.
        gchar buffer[G_ASCII_DTOSTR_BUF_SIZE];
        return g_ascii_dtostr (buffer, sizeof buffer, value->number);
      }
    case Json::Kind::string:
      return "\"" + value->string + "\"";
    default:
      return "null";
    }
}

gboolean
read_step (SimRecordingReader *r, const Json &line, SimStep *step, bool &skip, GError **error)
{
  skip = false;
  const Json *type = line.get ("type");
  if (type == nullptr || !type->is (Json::Kind::string))
    return mistake (error, r, "a line without a \"type\"");
  const std::string &t = type->string;
  if (t == "header")
    return mistake (error, r, "a second header");
  // Tested before the type is looked at, so even a line that would be skipped is refused after the
  // end line.
  if (r->ended)
    return mistake (error, r, "a line after the end line");
  if (t == "storage")
    step->kind = SIM_STEP_STORAGE;
  else if (t == "event")
    step->kind = SIM_STEP_EVENT;
  else if (t == "appear")
    step->kind = SIM_STEP_APPEAR;
  else if (t == "vanish")
    step->kind = SIM_STEP_VANISH;
  else if (t == "end")
    step->kind = SIM_STEP_END;
  else if (t == "answer" && r->answers)
    {
      // Answers return before the time and id checks: their time_us stays 0 and they do not move
      // the reader's last time.
      const Json *point = line.get ("point");
      if (point == nullptr || !point->is (Json::Kind::string))
        return mistake (error, r, "an answer without its \"point\"");
      step->kind = SIM_STEP_ANSWER;
      step->line = r->line;
      step->point = g_strdup (point->string.c_str ());
      step->value = g_strdup (json_text (line.get ("value")).c_str ());
      const Json *median = line.get ("median_ms");
      step->median_ms = median != nullptr && median->is (Json::Kind::number) ? median->number : -1;
      return TRUE;
    }
  else
    {
      // A probe's answers, or a line of a newer minor version.
      skip = true;
      return TRUE;
    }
  step->line = r->line;

  if (step->kind != SIM_STEP_STORAGE)
    {
      const Json *time = line.get ("t");
      // The upper bound also keeps the microseconds, at most 1e15, well inside a gint64.
      if (time == nullptr || !time->is (Json::Kind::number) || time->number < 0
          || time->number > 1e9)
        return mistake (error, r, "\"t\" is the time in seconds since the start, from 0");
      // Rounds rather than truncates, since a decimal fraction is seldom exact in a double: 1.5 s
      // becomes 1500000. Equal times are allowed by the test below.
      step->time_us = static_cast<gint64> (std::llround (time->number * 1e6));
      if (step->time_us < r->last_us)
        return mistake (error, r, "the time goes back: " + std::to_string (time->number)
                                    + " s after " + std::to_string (r->last_us / 1e6) + " s");
      r->last_us = step->time_us;
      r->timed = true;
    }
  else if (r->timed)
    return mistake (error, r, "a storage of the inventory after the first timed line");

  // An end line has a time but no id, so it returns before the id is asked for.
  if (step->kind == SIM_STEP_END)
    {
      r->ended = true;
      return TRUE;
    }

  const Json *id = line.get ("id");
  std::string bytes;
  if (id == nullptr || !id->is (Json::Kind::string))
    return mistake (error, r, "\"id\" is the storage id, escaped");
  if (!unescape_id (id->string, bytes))
    return mistake (error, r, "the id \"" + id->string
                                + "\" is not valid: '%' stands before two hex digits, "
                                  "not %00, and an id is not empty");
  // The step owns this copy, and sim_step_clear() frees it, also when a later check of the same
  // line fails.
  step->id = g_strndup (bytes.data (), bytes.size ());
  if (step->kind == SIM_STEP_STORAGE || step->kind == SIM_STEP_APPEAR)
    r->listed.insert (bytes);
  else if (r->listed.count (bytes) == 0)
    return mistake (error, r, "storage \"" + id->string + "\" was never listed before this line");
  // A vanish line needs neither kind nor flags.
  if (step->kind == SIM_STEP_VANISH)
    return TRUE;
  return read_storage_fields (r, line, step, error);
}

}  // namespace

gboolean
sim_recording_begins (const char *first_line)
{
  while (*first_line == ' ' || *first_line == '\t')
    first_line++;
  return *first_line == '{';
}

SimRecordingReader *
sim_recording_open_stream (FILE *file, const char *name, GError **error)
{
  auto *r = new SimRecordingReader;
  r->path = name;
  r->file = file;
  struct stat st;
  r->regular = fstat (fileno (r->file), &st) == 0 && S_ISREG (st.st_mode);
  if (!read_header (r, error))
    {
      // Frees the reader but leaves the file open, since own_file is still false; the caller
      // closes it on failure.
      sim_recording_close (r);
      return nullptr;
    }
  return r;
}

SimRecordingReader *
sim_recording_open (const char *path, GError **error)
{
  if (g_str_equal (path, "-"))
    return sim_recording_open_stream (stdin, "stdin", error);
  FILE *file = std::fopen (path, "re");
  if (file == nullptr)
    {
      // Saved at once, because the calls that build the message may change errno.
      int saved = errno;
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "%s: %s", path,
                   g_strerror (saved));
      return nullptr;
    }
  SimRecordingReader *r = sim_recording_open_stream (file, path, error);
  // Ownership passes to the reader on success alone; otherwise the file is closed here, so it is
  // closed exactly once either way.
  if (r != nullptr)
    r->own_file = true;
  else
    std::fclose (file);
  return r;
}

gboolean
sim_recording_checkable (SimRecordingReader *reader)
{
  return reader->regular;
}

gboolean
sim_recording_next (SimRecordingReader *reader, SimStep *step, GError **error)
{
  for (;;)
    {
      // Frees what the last call returned, which is why a step must be zeroed before its first use
      // and its strings copied if they are to outlive the next call.
      sim_step_clear (step);
      std::string text, problem;
      // A file that stops without an end line is not a mistake: it ends like any other.
      if (!read_line (reader, text, problem))
        return problem.empty () ? FALSE : mistake (error, reader, problem);
      // Blank lines are passed over but still counted, so line numbers in messages match the file.
      if (text.find_first_not_of (" \t\r") == std::string::npos)
        continue;
      Json line;
      if (!zel_sim::parse_json (text, line, problem))
        return mistake (error, reader, "not JSON: " + problem);
      if (!line.is (Json::Kind::object))
        return mistake (error, reader, "a line is a JSON object");
      bool skip = false;
      if (!read_step (reader, line, step, skip, error))
        {
          // A line may fail after its id was stored; the caller gets an empty step.
          sim_step_clear (step);
          return FALSE;
        }
      if (!skip)
        return TRUE;
    }
}

gint64
sim_recording_check (const char *path, GError **error)
{
  SimRecordingReader *reader = sim_recording_open (path, error);
  if (reader == nullptr)
    return -1;
  SimStep step = {};
  gint64 n = 0;
  // FALSE means both the end and a mistake, and the caller's @error may be NULL, so a local error
  // tells which it was.
  GError *local = nullptr;
  while (sim_recording_next (reader, &step, &local))
    if (step.kind != SIM_STEP_STORAGE && step.kind != SIM_STEP_END)
      n++;
  sim_step_clear (&step);
  sim_recording_close (reader);
  if (local != nullptr)
    {
      g_propagate_error (error, local);
      return -1;
    }
  return n;
}

void
sim_recording_close (SimRecordingReader *reader)
{
  if (reader == nullptr)
    return;
  // stdin and a caller's stream stay open.
  if (reader->own_file)
    std::fclose (reader->file);
  delete reader;
}

void
sim_recording_want_answers (SimRecordingReader *reader)
{
  reader->answers = true;
}

void
sim_step_clear (SimStep *step)
{
  // g_free accepts NULL and the reset below drops the old pointers, so clearing twice is harmless.
  g_free (step->id);
  g_free (step->point);
  g_free (step->value);
  *step = SimStep{};
}
