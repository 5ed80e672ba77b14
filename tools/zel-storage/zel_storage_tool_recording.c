/* The lines of a recording that record and probe write alike: the header,
 * which says on what the recording was made, and a storage's info. */
#define _GNU_SOURCE
#include "zel_storage_recording.h"

#include <errno.h>
#include <elf.h>
#include <link.h>
#include <string.h>
#include <sys/utsname.h>

#ifndef ZEL_STORAGE_VERSION
#error "ZEL_STORAGE_VERSION is defined by the build"
#endif

/* The platform libraries a header names, by the start of their file name. */
static const char *const platform_libraries[] = {
  "libstorage_manager.so",
  "libzelpackage.so",
};

/* Entry i belongs to platform_libraries[i]. The name is borrowed from that table, the other
   strings are owned; a NULL path means that the library has not been found in the process. */
typedef struct {
  const char *name;
  gchar      *path;
  gchar      *soname;
  gchar      *build_id;
} Library;

static void
library_clear (Library *library)
{
  g_free (library->path);
  g_free (library->soname);
  g_free (library->build_id);
}

/* Reads the soname from the library as loaded, through its dynamic section, without opening the
   file. Returns a copy, or NULL when there is no dynamic section, string table or soname. */
static gchar *
soname_of (const struct dl_phdr_info *info)
{
  for (int i = 0; i < info->dlpi_phnum; i++)
    {
      const ElfW (Phdr) *ph = &info->dlpi_phdr[i];
      if (ph->p_type != PT_DYNAMIC)
        continue;
      const ElfW (Dyn) *dyn = (const ElfW (Dyn) *) (info->dlpi_addr + ph->p_vaddr);
      ElfW (Addr) strtab = 0;
      /* The soname is an offset into the string table, and the two entries may come in either
         order, so both are collected before use. All ones marks "none", since an offset is never
         that large. */
      ElfW (Xword) soname = (ElfW (Xword)) -1;
      for (; dyn->d_tag != DT_NULL; dyn++)
        if (dyn->d_tag == DT_STRTAB)
          strtab = dyn->d_un.d_ptr;
        else if (dyn->d_tag == DT_SONAME)
          soname = dyn->d_un.d_val;
      if (strtab == 0 || soname == (ElfW (Xword)) -1)
        return NULL;
      /* The loader relocates the dynamic section in place on most
       * architectures, not on all. */
      if (strtab < info->dlpi_addr)
        strtab += info->dlpi_addr;
      /* An address below the load address is still relative and had the base added: with a base of
         0x70000000, 0x400 becomes 0x70000400, while 0x70000400 is taken as it is. */
      return g_strdup ((const char *) strtab + soname);
    }
  return NULL;
}

/* Walks the notes of each PT_NOTE segment in memory until it meets the GNU build id. Returns it in
   lowercase hex, to be freed by the caller, or NULL when there is none. */
static gchar *
build_id_of (const struct dl_phdr_info *info)
{
  for (int i = 0; i < info->dlpi_phnum; i++)
    {
      const ElfW (Phdr) *ph = &info->dlpi_phdr[i];
      if (ph->p_type != PT_NOTE)
        continue;
      const guint8 *p = (const guint8 *) (info->dlpi_addr + ph->p_vaddr);
      const guint8 *end = p + ph->p_memsz;
      while (p + sizeof (ElfW (Nhdr)) <= end)
        {
          const ElfW (Nhdr) *note = (const ElfW (Nhdr) *) p;
          const guint8 *name = p + sizeof *note;
          /* Name and descriptor are each padded to four bytes, and the sizes in the note do not
             count the padding: a name of 5 bytes takes 8, one of 4 takes 4. */
          const guint8 *desc = name + ((note->n_namesz + 3) & ~3u);
          /* A note that claims to reach past its segment ends the walk of this segment, before its
             contents are read. */
          if (desc + note->n_descsz > end)
            break;
          /* The size of 4 includes the terminating NUL, which the comparison covers as well. */
          if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4
              && memcmp (name, "GNU", 4) == 0)
            {
              GString *hex = g_string_new (NULL);
              for (guint j = 0; j < note->n_descsz; j++)
                g_string_append_printf (hex, "%02x", desc[j]);
              return g_string_free (hex, FALSE);
            }
          p = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
  return NULL;
}

/* Called by dl_iterate_phdr for each loaded object; returning 0 keeps the iteration going. The
   match is on the start of the file name, so "/usr/lib/libzelpackage.so.1" fits
   "libzelpackage.so". The first match is kept, and its strings are copied because the info is the
   loader's. */
static int
find_library (struct dl_phdr_info *info, size_t size, void *data)
{
  (void) size;
  Library *libraries = data;
  const char *base = strrchr (info->dlpi_name, '/');
  base = base != NULL ? base + 1 : info->dlpi_name;
  for (gsize i = 0; i < G_N_ELEMENTS (platform_libraries); i++)
    if (libraries[i].path == NULL && g_str_has_prefix (base, platform_libraries[i]))
      {
        libraries[i].path = g_strdup (info->dlpi_name);
        libraries[i].soname = soname_of (info);
        libraries[i].build_id = build_id_of (info);
      }
  return 0;
}

/* Writes no comma, so the callers place them. The key goes in unescaped and must be plain text, as
   the literals used here are; the value is escaped. */
static void
append_member (GString *line, const char *key, const char *value)
{
  g_string_append_printf (line, "\"%s\":", key);
  zel_cli_append_json_string (line, value);
}

/* Every library of the table gets an object, in the table's order, also when it is not loaded; its
   path, soname and build id are then NULL. */
static void
append_libraries (GString *line)
{
  Library libraries[G_N_ELEMENTS (platform_libraries)] = { { 0 } };
  for (gsize i = 0; i < G_N_ELEMENTS (platform_libraries); i++)
    libraries[i].name = platform_libraries[i];
  dl_iterate_phdr (find_library, libraries);
  g_string_append (line, ",\"libraries\":[");
  for (gsize i = 0; i < G_N_ELEMENTS (libraries); i++)
    {
      g_string_append (line, i > 0 ? ",{" : "{");
      append_member (line, "name", libraries[i].name);
      g_string_append_c (line, ',');
      append_member (line, "path", libraries[i].path);
      g_string_append_c (line, ',');
      append_member (line, "soname", libraries[i].soname);
      g_string_append_c (line, ',');
      append_member (line, "build_id", libraries[i].build_id);
      g_string_append_c (line, '}');
      library_clear (&libraries[i]);
    }
  g_string_append_c (line, ']');
}

/* Returns one line without a newline, to be freed by its receiver. The options must already be
   valid JSON, since they are inserted as they are; the notes are plain strings, escaped here, in
   an array that ends with NULL or is itself NULL. */
gchar *
recording_header (const char *command, const char *app_name, gint64 start_us, const char *options,
                  const char *const *notes)
{
  GString *line = g_string_new ("{\"type\":\"header\",\"format\":\"" RECORDING_FORMAT
                                "\",\"version\":\"" RECORDING_VERSION "\",");
  append_member (line, "command", command);
  g_string_append (line, ",\"tool\":{\"name\":\"zel-storage\",\"version\":\"" ZEL_STORAGE_VERSION
                         "\"},\"system\":{");
  struct utsname uts;
  /* A failing uname leaves the struct unset, so its four members are then written from NULL and
     the header is still complete. */
  gboolean known = uname (&uts) == 0;
  append_member (line, "sysname", known ? uts.sysname : NULL);
  g_string_append_c (line, ',');
  append_member (line, "release", known ? uts.release : NULL);
  g_string_append_c (line, ',');
  append_member (line, "version", known ? uts.version : NULL);
  g_string_append_c (line, ',');
  append_member (line, "machine", known ? uts.machine : NULL);
  g_string_append_c (line, '}');
  append_libraries (line);
  g_string_append_c (line, ',');
  append_member (line, "app_name", app_name);

  /* The constructor takes whole seconds, so the microseconds are added in a second step: 5250000
     becomes 5 s plus 250000 µs, and the stamp ends in "05.250000Z". */
  GDateTime *seconds = g_date_time_new_from_unix_utc (start_us / G_USEC_PER_SEC);
  GDateTime *start = g_date_time_add (seconds, start_us % G_USEC_PER_SEC);
  gchar *stamp = g_date_time_format (start, "%Y-%m-%dT%H:%M:%S.%fZ");
  g_string_append_c (line, ',');
  append_member (line, "start", stamp);
  g_free (stamp);
  g_date_time_unref (start);
  g_date_time_unref (seconds);

  g_string_append_printf (line, ",\"options\":%s,\"notes\":[", options);
  for (gsize i = 0; notes != NULL && notes[i] != NULL; i++)
    {
      if (i > 0)
        g_string_append_c (line, ',');
      zel_cli_append_json_string (line, notes[i]);
    }
  g_string_append (line, "]}");
  return g_string_free (line, FALSE);
}

/* Appends members to an object that the caller has opened with at least one member, hence the
   leading comma, and leaves the closing brace to the caller. With a NULL id the info's own id is
   used. */
void
recording_append_info (GString *line, const char *id, const StorageInfo *info, gboolean raw)
{
  /* The words and the type as libzelstorage derives them. */
  guint32 words[4] = {
    info->flag_a != 0 ? 1 : info->flag_e != 0 ? 1 : 0,
    info->flag_e,
    info->flag_a != 0 && info->flag_d == 0 && info->flag_b == 0 ? 1 : 0,
    info->flag_c,
  };
  guint type = info->kind == 0 ? 0 : info->kind == 1 ? 1 : 2;
  g_string_append (line, ",\"id\":");
  zel_cli_append_json_string (line, id != NULL ? id : info->storage_id);
  /* An event is filed under the id that was subscribed to; if the info names another one, both are
     kept. */
  if (id != NULL && g_strcmp0 (id, info->storage_id) != 0)
    {
      g_string_append (line, ",\"info_id\":");
      zel_cli_append_json_string (line, info->storage_id);
    }
  /* The flags and kind are written beside what is derived from them, so the derivation can be
     checked. With flag_a 1 and the others 0 the status is [1,0,1,0]; with just flag_e 1 it is
     [1,1,0,0]. A kind of 7 gives storage_type 2. */
  g_string_append_printf (line,
                          ",\"kind\":%u,\"flags\":{\"flag_a\":%u,\"flag_b\":%u,\"flag_c\":%u,"
                          "\"flag_d\":%u,\"flag_e\":%u},\"status\":[%u,%u,%u,%u],"
                          "\"storage_type\":%u",
                          info->kind, info->flag_a, info->flag_b, info->flag_c, info->flag_d,
                          info->flag_e, words[0], words[1], words[2], words[3], type);
  if (raw)
    {
      /* The bytes as they lie: the pointers' values, never what they point
       * to, and the reserved bytes unread by anything but this copy. */
      guint8 bytes[sizeof *info];
      memcpy (bytes, info, sizeof bytes);
      /* Two hex digits for each byte in memory order, so a number of several bytes appears in the
         device's byte order. */
      g_string_append (line, ",\"raw\":\"");
      for (gsize i = 0; i < sizeof bytes; i++)
        g_string_append_printf (line, "%02x", bytes[i]);
      g_string_append_c (line, '"');
    }
}

/* Seconds with six decimals, computed in integers so that nothing is rounded: 1234567 gives
   1.234567 and 50 gives 0.000050. The elapsed time must not be negative, as the remainder would
   bring its own sign. */
void
recording_append_time (GString *line, gint64 elapsed_us)
{
  g_string_append_printf (line, ",\"t\":%" G_GINT64_FORMAT ".%06" G_GINT64_FORMAT,
                          elapsed_us / G_USEC_PER_SEC, elapsed_us % G_USEC_PER_SEC);
}

/* Without a path, or with "-", this is the tool's own stream, which the caller must not close
   itself; recording_close_output tells the two apart. Otherwise the file is created or emptied,
   and closed on exec. NULL means the error has been reported. */
FILE *
recording_open_output (Tool *tool)
{
  const char *path = tool->recording.output;
  if (path == NULL || g_str_equal (path, "-"))
    return tool->cli.out;
  FILE *out = fopen (path, "we");
  if (out == NULL)
    {
      /* Saved at once, because the calls that build the message may change errno. */
      int saved = errno;
      GError *error = g_error_new (G_IO_ERROR, g_io_error_from_errno (saved), "%s: %s", path,
                                   g_strerror (saved));
      zel_cli_error (&tool->cli, error);
      g_error_free (error);
    }
  return out;
}

/* The tool's own stream is left open and counts as a success here; for a file, FALSE says that the
   last buffered data may not have been written. */
gboolean
recording_close_output (Tool *tool, FILE *out)
{
  return out == tool->cli.out || fclose (out) == 0;
}

/* After TRUE the caller owes a call of uninit_lib_storage_manager on each way out, as record does;
   after FALSE the error has been reported and nothing is owed. */
gboolean
recording_init (Tool *tool)
{
  if (init_lib_storage_manager ())
    return TRUE;
  GError *error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED,
                                       "the storage manager did not initialise");
  zel_cli_error (&tool->cli, error);
  g_error_free (error);
  return FALSE;
}
