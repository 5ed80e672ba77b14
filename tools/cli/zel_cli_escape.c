/* The escape of bytes from outside in results, and its inverse for the
 * command line: a byte-wise %XX, so that any C string survives the way out
 * and back exactly. */
#include "zel_cli.h"
#include "zel_cli_private.h"

#include <string.h>

#define ESCAPE_CHAR '%'

static void
append_escaped_byte (GString *out, guchar byte)
{
  g_string_append_printf (out, "%c%02X", ESCAPE_CHAR, byte);
}

/* Whether @c is a character that a terminal would act on rather than
 * show: C0, DEL and C1. */
static gboolean
is_control (gunichar c)
{
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

/* @escape_char says whether the escape character itself is escaped: it is
 * in results, which must read back exactly, and is not in messages, which
 * are only read. */
static void
escape (GString *out, const char *s, gboolean escape_char)
{
  const char *p = s;
  const char *end = s + strlen (s);
  while (p < end)
    {
      if (*p == ESCAPE_CHAR)
        {
          if (escape_char)
            append_escaped_byte (out, (guchar) *p);
          else
            g_string_append_c (out, *p);
          p++;
          continue;
        }
      gunichar c = g_utf8_get_char_validated (p, end - p);
      if (c == (gunichar) -1 || c == (gunichar) -2)
        {
          /* Not part of a valid character: this byte alone, then the next
           * one is looked at afresh. */
          append_escaped_byte (out, (guchar) *p);
          p++;
          continue;
        }
      gsize length = (gsize) (g_utf8_next_char (p) - p);
      if (is_control (c))
        for (gsize i = 0; i < length; i++)
          append_escaped_byte (out, (guchar) p[i]);
      else
        g_string_append_len (out, p, (gssize) length);
      p += length;
    }
}

void
zel_cli_escape (GString *out, const char *s)
{
  escape (out, s, TRUE);
}

void
zel_cli_escape_message (GString *out, const char *s)
{
  escape (out, s, FALSE);
}

char *
zel_cli_unescape (const char *s, GError **error)
{
  GString *bytes = g_string_sized_new (strlen (s));
  for (const char *p = s; *p != '\0'; p++)
    {
      if (*p != ESCAPE_CHAR)
        {
          g_string_append_c (bytes, *p);
          continue;
        }
      int high = g_ascii_xdigit_value (p[1]);
      int low = high < 0 ? -1 : g_ascii_xdigit_value (p[2]);
      if (low < 0)
        {
          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "\"%s\": '%c' must be followed by two hex digits ('%c' itself is %c%02X)",
                       s, ESCAPE_CHAR, ESCAPE_CHAR, ESCAPE_CHAR, ESCAPE_CHAR);
          g_string_free (bytes, TRUE);
          return NULL;
        }
      int byte = high * 16 + low;
      if (byte == 0)
        {
          g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                       "\"%s\": %c00 would be a NUL byte, which no argument can hold", s,
                       ESCAPE_CHAR);
          g_string_free (bytes, TRUE);
          return NULL;
        }
      g_string_append_c (bytes, (char) byte);
      p += 2;
    }
  return g_string_free (bytes, FALSE);
}
