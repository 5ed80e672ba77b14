/* The record writer: one result, from one list of fields, as a line of
 * text or as a JSON object. */
#include "zel_cli.h"
#include "zel_cli_private.h"

#include <string.h>

/* --- Text ---------------------------------------------------------------- */

static const char *
missing_text (const ZelCliField *field)
{
  return field->missing_text != NULL ? field->missing_text : "unknown";
}

/* @time, in microseconds since the epoch, in UTC. */
static GDateTime *
utc_moment (gint64 time)
{
  /* GLib takes whole seconds here, so the remainder is added apart: 1500000 becomes 1 s plus
     500000 µs. Before the epoch both parts are negative, since C division truncates toward zero,
     and their sum is still exact. */
  GDateTime *seconds = g_date_time_new_from_unix_utc (time / G_USEC_PER_SEC);
  GDateTime *moment = g_date_time_add (seconds, time % G_USEC_PER_SEC);
  g_date_time_unref (seconds);
  return moment;
}

/* Text shows the time in the local zone, always with six decimals and without naming the zone; the
   JSON form uses UTC instead. */
static void
append_local_time (GString *line, gint64 time)
{
  GDateTime *moment = utc_moment (time);
  GDateTime *local = g_date_time_to_local (moment);
  gchar *stamp = g_date_time_format (local, "%F %T.%f");
  g_string_append (line, stamp);
  g_free (stamp);
  g_date_time_unref (local);
  g_date_time_unref (moment);
}

/* Appends the value of @field as text; returns FALSE for a list without
 * any entry to show, which leaves the whole field out. */
static gboolean
append_text_value (GString *line, const ZelCliField *field)
{
  switch (field->type)
    {
    case ZEL_CLI_STRING:
      if (field->v.string == NULL)
        g_string_append (line, missing_text (field));
      else
        zel_cli_escape (line, field->v.string);
      return TRUE;
    case ZEL_CLI_STRING_LIST:
      {
        gboolean shown = FALSE;
        /* NULL entries are skipped, so the separator hangs on what was shown, not on the position:
           NULL, "a", "b" gives "a" and "b" on two lines with no blank one before. A newline inside
           an entry comes out as %0A, so it can't be taken for a separator. */
        for (const GList *l = field->v.list; l != NULL; l = l->next)
          if (l->data != NULL)
            {
              if (shown)
                g_string_append_c (line, '\n');
              zel_cli_escape (line, l->data);
              shown = TRUE;
            }
        return shown;
      }
    case ZEL_CLI_NUMBER:
      /* Zero is a real value here, so absence needs the flag; a string says it by being NULL. */
      if (field->missing)
        g_string_append (line, missing_text (field));
      else
        g_string_append_printf (line, "%" G_GUINT64_FORMAT, field->v.number);
      return TRUE;
    case ZEL_CLI_NUMBERS:
      /* An empty array that is not marked missing adds nothing but still returns TRUE, so the
         words around the slot are kept, unlike those of an empty string list. */
      if (field->missing)
        g_string_append (line, missing_text (field));
      else
        for (gsize i = 0; i < field->v.numbers.n; i++)
          g_string_append_printf (line, "%s%u", i > 0 ? " " : "", field->v.numbers.values[i]);
      return TRUE;
    case ZEL_CLI_TIME:
      append_local_time (line, field->v.time);
      return TRUE;
    default:
      g_assert_not_reached ();
    }
}

/* The text of @fields; FALSE when none has any text to show. */
static gboolean
format_text (GString *line, const ZelCliField *fields, gsize n_fields)
{
  gboolean any = FALSE;
  for (gsize i = 0; i < n_fields; i++)
    {
      const ZelCliField *field = &fields[i];
      if (field->text == NULL)
        continue;
      /* The text is searched, not used as a printf format: only the first "%s" is replaced, and
         any other percent sign is copied as it is. */
      const char *slot = strstr (field->text, "%s");
      if (slot == NULL)
        {
          /* Without a slot the text is shown whatever the value is, even a missing one. */
          g_string_append (line, field->text);
          any = TRUE;
          continue;
        }
      /* The words before the slot are appended before it is known whether a value follows; this
         length lets them be cut off again. */
      gsize before = line->len;
      g_string_append_len (line, field->text, slot - field->text);
      if (append_text_value (line, field))
        {
          g_string_append (line, slot + 2);
          any = TRUE;
        }
      else
        g_string_truncate (line, before);
    }
  return any;
}

/* --- JSON ---------------------------------------------------------------- */

/* Appends @s, already escaped (so valid UTF-8), as a JSON string. */
static void
append_json_string (GString *line, const char *s)
{
  g_string_append_c (line, '"');
  /* Read as unsigned, because with a signed char the bytes of multi-byte UTF-8 characters would be
     negative and fall into the control range below. */
  for (const unsigned char *p = (const unsigned char *) s; *p != '\0'; p++)
    {
      if (*p == '"' || *p == '\\')
        g_string_append_printf (line, "\\%c", *p);
      else if (*p < 0x20)
        g_string_append_printf (line, "\\u%04x", *p);
      else
        g_string_append_c (line, (char) *p);
    }
  g_string_append_c (line, '"');
}

/* A string from outside: escaped, then quoted; NULL is null. */
static void
append_json_outside_string (GString *line, const char *s)
{
  if (s == NULL)
    {
      g_string_append (line, "null");
      return;
    }
  /* Escaping comes first, so a newline byte reaches the JSON as the three characters %0A, the same
     form as in text, and zel_cli_unescape() can restore it after the JSON is decoded. */
  GString *escaped = g_string_new (NULL);
  zel_cli_escape (escaped, s);
  append_json_string (line, escaped->str);
  g_string_free (escaped, TRUE);
}

void
zel_cli_append_json_string (GString *out, const char *s)
{
  append_json_outside_string (out, s);
}

static void
append_json_time (GString *line, gint64 time)
{
  GDateTime *moment = utc_moment (time);
  gchar *stamp = g_date_time_format_iso8601 (moment);
  append_json_string (line, stamp);
  g_free (stamp);
  g_date_time_unref (moment);
}

/* Unlike in text, nothing is left out: a missing value is null, whatever its missing_text says,
   and an empty list is []. */
static void
append_json_value (GString *line, const ZelCliField *field)
{
  switch (field->type)
    {
    case ZEL_CLI_STRING:
      append_json_outside_string (line, field->v.string);
      break;
    case ZEL_CLI_STRING_LIST:
      g_string_append_c (line, '[');
      for (const GList *l = field->v.list; l != NULL; l = l->next)
        {
          /* Comparing with the head is enough because NULL entries keep their place: NULL, "a"
             gives [null,"a"]. */
          if (l != field->v.list)
            g_string_append_c (line, ',');
          append_json_outside_string (line, l->data);
        }
      g_string_append_c (line, ']');
      break;
    case ZEL_CLI_NUMBER:
      if (field->missing)
        g_string_append (line, "null");
      else
        g_string_append_printf (line, "%" G_GUINT64_FORMAT, field->v.number);
      break;
    case ZEL_CLI_NUMBERS:
      if (field->missing)
        {
          g_string_append (line, "null");
          break;
        }
      g_string_append_c (line, '[');
      for (gsize i = 0; i < field->v.numbers.n; i++)
        g_string_append_printf (line, "%s%u", i > 0 ? "," : "", field->v.numbers.values[i]);
      g_string_append_c (line, ']');
      break;
    case ZEL_CLI_TIME:
      append_json_time (line, field->v.time);
      break;
    default:
      g_assert_not_reached ();
    }
}

static void
format_json (GString *line, const ZelCliField *fields, gsize n_fields)
{
  g_string_append_c (line, '{');
  gboolean first = TRUE;
  for (gsize i = 0; i < n_fields; i++)
    {
      /* A field without a key is for text only, as one without text is for JSON only. The comma
         therefore depends on what was written before, not on the index. */
      if (fields[i].key == NULL)
        continue;
      if (!first)
        g_string_append_c (line, ',');
      first = FALSE;
      append_json_string (line, fields[i].key);
      g_string_append_c (line, ':');
      append_json_value (line, &fields[i]);
    }
  g_string_append_c (line, '}');
}

/* Returns FALSE only when the write fails. A text record with nothing to show writes nothing, not
   even a newline, and counts as success; JSON always writes an object, if only {}. */
gboolean
zel_cli_print (ZelCli *cli, const ZelCliField *fields, gsize n_fields)
{
  GString *line = g_string_new (NULL);
  gboolean shown = TRUE;
  if (cli->json)
    format_json (line, fields, n_fields);
  else
    shown = format_text (line, fields, n_fields);
  gboolean written = TRUE;
  if (shown)
    {
      g_string_append_c (line, '\n');
      written = zel_cli_write (cli, line->str);
    }
  g_string_free (line, TRUE);
  return written;
}
