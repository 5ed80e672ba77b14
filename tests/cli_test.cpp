// What the command-line programs share (tools/cli): the escape of outside
// bytes and its inverse, the record writer's two forms, the check of the
// results' writes and the command line's own words.
#include "zel_cli.h"

#include <gio/gio.h>
#include <gmock/gmock.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Feeds the escape a C string, so bytes of raw after a NUL would not be seen. Returns a copy that
// the caller owns.
std::string
Escape (const std::string &raw)
{
  GString *out = g_string_new (nullptr);
  zel_cli_escape (out, raw.c_str ());
  // Taking the length from the GString, not from a NUL, keeps a stray NUL in the output visible to
  // the comparisons. The copy has to come before g_string_free, which frees the buffer.
  std::string escaped (out->str, out->len);
  g_string_free (out, TRUE);
  return escaped;
}

// --- Escaping ----------------------------------------------------------

struct EscapeCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char *name;
  std::string raw;
  std::string escaped;
};

// GoogleTest finds this by argument-dependent lookup; without it, a failure would show the case as
// raw bytes.
void
PrintTo (const EscapeCase &c, std::ostream *os)
{
  *os << c.name;
}

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P (EscapeTest, EscapesAndReadsBackExactly)
{
  const EscapeCase &c = GetParam ();
  std::string escaped = Escape (c.raw);
  EXPECT_EQ (escaped, c.escaped);
  EXPECT_TRUE (g_utf8_validate (escaped.c_str (), -1, nullptr));

  GError *error = nullptr;
  gchar *back = zel_cli_unescape (escaped.c_str (), &error);
  // Must stop the test here, as the next line would build a string from null. The error is
  // dereferenced only on failure, when the message is streamed.
  ASSERT_NE (back, nullptr) << error->message;
  EXPECT_EQ (std::string (back), c.raw);
  g_free (back);
}

// The percent sign is itself escaped so that reading back is unambiguous: the byte 0xE9 gives
// "lat%E9", while a raw "lat%E9" gives "lat%25E9". In the last case 0xE9 announces a three-byte
// sequence, but 0xC3 cannot continue one, so 0xE9 alone is escaped and the pair C3 A9 stands.
const EscapeCase kEscapeCases[] = {
  { "ascii", "internal", "internal" },
  { "empty", "", "" },
  { "space_and_punctuation", "my card (2)", "my card (2)" },
  { "valid_utf8_stands", "carte m\xc3\xa9moire \xe2\x82\xac \xf0\x9f\x92\xbe",
    "carte m\xc3\xa9moire \xe2\x82\xac \xf0\x9f\x92\xbe" },
  { "latin1_byte", "lat\xe9", "lat%E9" },
  { "escape_char_itself", "100%", "100%25" },
  { "escaped_looking_id", "lat%E9", "lat%25E9" },
  { "newline_and_tab", "a\nb\tc", "a%0Ab%09c" },
  { "escape_and_del", "\x1b[31m\x7f", "%1B[31m%7F" },
  // C1 controls are valid UTF-8, but a terminal acts on them.
  { "c1_control", "x\xc2\x9b" "y", "x%C2%9By" },
  { "lone_continuation", "\x80", "%80" },
  { "truncated_sequence", "\xe2\x82", "%E2%82" },
  { "overlong_slash", "\xc0\xaf", "%C0%AF" },
  { "surrogate", "\xed\xa0\x80", "%ED%A0%80" },
  { "beyond_unicode", "\xf4\x90\x80\x80", "%F4%90%80%80" },
  // A bad byte does not swallow the valid character after it.
  { "bad_byte_then_valid", "\xe9\xc3\xa9", "%E9\xc3\xa9" },
};

INSTANTIATE_TEST_SUITE_P (Cli, EscapeTest, ::testing::ValuesIn (kEscapeCases),
                          [] (const auto &info) { return std::string (info.param.name); });

// Every byte that a C string can hold, alone and between others.
TEST (EscapeBytesTest, EveryByteReadsBack)
{
  // The counter is an int because an unsigned char would wrap before reaching 256 and the loop
  // would not end.
  for (int byte = 1; byte < 256; byte++)
    {
      // Both neighbours are hex digits, so "a%E9b" also checks that exactly two digits are read
      // after the percent sign. No byte from 0x80 up forms a valid sequence with the "b" behind
      // it.
      std::string raw = std::string ("a") + static_cast<char> (byte) + "b";
      std::string escaped = Escape (raw);
      ASSERT_TRUE (g_utf8_validate (escaped.c_str (), -1, nullptr)) << byte;
      gchar *back = zel_cli_unescape (escaped.c_str (), nullptr);
      ASSERT_NE (back, nullptr) << byte;
      EXPECT_EQ (std::string (back), raw) << byte;
      g_free (back);
    }
}

TEST (UnescapeTest, ReadsEitherCaseOfHex)
{
  gchar *back = zel_cli_unescape ("lat%e9%C3%a9", nullptr);
  EXPECT_STREQ (back, "lat\xe9\xc3\xa9");
  g_free (back);
}

TEST (UnescapeTest, RefusesWhatNoEscapeWrites)
{
  // These are percent signs with too few digits or with a non-hex digit in either place, and the
  // encoded NUL: "a%00b" would come back as a C string that ends after "a".
  for (const char *bad : { "%", "50%", "a%4", "%zz", "%4g", "%00", "a%00b" })
    {
      GError *error = nullptr;
      EXPECT_EQ (zel_cli_unescape (bad, &error), nullptr) << bad;
      ASSERT_NE (error, nullptr) << bad;
      EXPECT_TRUE (g_error_matches (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE)) << bad;
      g_error_free (error);
    }
}

// --- The record writer ---------------------------------------------------

const ZelCliCommand kNoCommands[1] = {};
// The name "prog" opens every message expected on the error stream below.
const ZelCliProgram kProgram = { "prog", "9.9", "A program.", "Footer.\n", kNoCommands, 0 };

// A run of a program whose results go to a file that the test reads.
class ProgramRun {
 public:
  // With out_path the stream is opened for writing only, so out() can read results back only when
  // the path is left null.
  explicit ProgramRun (bool json, const char *out_path = nullptr)
  {
    out_ = out_path != nullptr ? fopen (out_path, "w") : tmpfile ();
    err_ = tmpfile ();
    zel_cli_init (&cli_, &kProgram, out_, err_);
    cli_.json = json;
  }

  ~ProgramRun ()
  {
    fclose (out_);
    fclose (err_);
  }

  ZelCli *cli () { return &cli_; }
  std::string out () { return Read (out_); }
  std::string err () { return Read (err_); }

 private:
  static std::string
  Read (FILE *file)
  {
    // C requires a flush or a reposition between writing and reading one stream. Reading on to the
    // end of the file leaves the position there, so later writes append and another call returns
    // the whole text again.
    fflush (file);
    rewind (file);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = fread (buffer, 1, sizeof buffer, file)) > 0)
      text.append (buffer, n);
    return text;
  }

  FILE *out_;
  FILE *err_;
  ZelCli cli_;
};

// Stores the pointers without copying, so the strings must outlive the field. A null key keeps the
// field out of the JSON, a null text keeps it out of the text line, and a null value prints as
// missing_text or as JSON null.
ZelCliField
StringField (const char *key, const char *text, const char *value, const char *missing = nullptr)
{
  ZelCliField field = {};
  field.key = key;
  field.text = text;
  field.type = ZEL_CLI_STRING;
  field.missing_text = missing;
  field.v.string = value;
  return field;
}

ZelCliField
ListField (const GList *list)
{
  ZelCliField field = {};
  field.key = "storages";
  field.text = "%s";
  field.type = ZEL_CLI_STRING_LIST;
  field.v.list = list;
  return field;
}

// Whether the words are missing is a flag of its own, because zeros are valid values. The array is
// borrowed and must outlive the field.
ZelCliField
WordsField (const guint32 *words, gsize n, bool missing)
{
  ZelCliField field = {};
  field.key = "status";
  field.text = " status %s";
  field.type = ZEL_CLI_NUMBERS;
  field.missing = missing;
  field.v.numbers.values = words;
  field.v.numbers.n = n;
  return field;
}

struct Printed {
  std::string text;
  std::string json;
};

// Prints the same fields through a fresh run for each form, so each string holds a single record.
// The checks are EXPECT ones because ASSERT cannot be used in a function that returns a value.
Printed
PrintBoth (const std::vector<ZelCliField> &fields)
{
  Printed printed;
  for (bool json : { false, true })
    {
      ProgramRun run (json);
      EXPECT_TRUE (zel_cli_print (run.cli (), fields.data (), fields.size ()));
      EXPECT_EQ (run.err (), "");
      (json ? printed.json : printed.text) = run.out ();
    }
  return printed;
}

TEST (RecordTest, TextAndJsonFromOneFieldList)
{
  // The last word is the largest guint32, which would print as -1 if it were handled as signed.
  const guint32 words[] = { 1, 0, 7, 4294967295u };
  Printed printed = PrintBoth ({ StringField ("event", nullptr, "status"),
                                 StringField ("id", "%s:", "lat\xe9 \"q\""),
                                 WordsField (words, 4, false),
                                 StringField (nullptr, " (end)", nullptr) });
  // The text pieces are joined with no separator, so the spaces come from the fields' own formats.
  // "event" has no text and " (end)" has no key, so each shows up in one form only.
  EXPECT_EQ (printed.text, "lat%E9 \"q\": status 1 0 7 4294967295 (end)\n");
  EXPECT_EQ (printed.json, "{\"event\":\"status\",\"id\":\"lat%E9 \\\"q\\\"\",\"status\":[1,0,7,4294967295]}\n");
}

TEST (RecordTest, MissingValuesAreNullInJson)
{
  const guint32 words[] = { 0, 0, 0, 0 };
  Printed printed = PrintBoth ({ StringField ("path", "at %s", nullptr, "(no path)"),
                                 WordsField (words, 4, true) });
  EXPECT_EQ (printed.text, "at (no path) status unknown\n");
  EXPECT_EQ (printed.json, "{\"path\":null,\"status\":null}\n");
}

// A storage manager may list a storage without an id.
TEST (RecordTest, ListLeavesNullOutOfTheTextOnly)
{
  GList *ids = nullptr;
  // The cast gives all three initialisers one type, which the loop needs to deduce its list. The
  // nodes point at literals, so g_list_free later frees the nodes alone.
  for (const char *id : { "internal", static_cast<const char *> (nullptr), "b\\ad\xff" })
    ids = g_list_append (ids, const_cast<char *> (id));
  Printed printed = PrintBoth ({ ListField (ids) });
  EXPECT_EQ (printed.text, "internal\nb\\ad%FF\n");
  // The null keeps its place in the array. The backslash passes the byte escape unchanged and is
  // doubled only by the JSON quoting.
  EXPECT_EQ (printed.json, "{\"storages\":[\"internal\",null,\"b\\\\ad%FF\"]}\n");
  g_list_free (ids);
}

TEST (RecordTest, EmptyListPrintsNoTextLine)
{
  // Appending null to an empty list makes one node with null data, which is not the empty list:
  // JSON tells them apart as [null] and [], while the text form prints nothing for either, not
  // even a newline.
  GList *only_null = g_list_append (nullptr, nullptr);
  for (const GList *ids : { static_cast<const GList *> (nullptr), static_cast<const GList *> (only_null) })
    {
      Printed printed = PrintBoth ({ ListField (ids) });
      EXPECT_EQ (printed.text, "");
      EXPECT_EQ (printed.json, ids == nullptr ? "{\"storages\":[]}\n" : "{\"storages\":[null]}\n");
    }
  g_list_free (only_null);
}

TEST (RecordTest, TimesAreIso8601UtcInJson)
{
  ZelCliField field = {};
  field.key = "time";
  field.text = "%s";
  field.type = ZEL_CLI_TIME;
  field.v.time = G_GINT64_CONSTANT (1714564800123456);  // 2024-05-01T12:00:00.123456Z
  Printed printed = PrintBoth ({ field });
  EXPECT_EQ (printed.json, "{\"time\":\"2024-05-01T12:00:00.123456Z\"}\n");
  // The date and hour are left open so that the test passes in any local time zone; the
  // microseconds are the same in all of them.
  EXPECT_THAT (printed.text, ::testing::MatchesRegex ("2024-0[45]-[0-9]{2} [0-9:]{8}\\.123456\n"));
}

TEST (RecordTest, WriteErrorIsReportedOnceAndSticks)
{
  ProgramRun run (false, "/dev/full");
  const ZelCliField fields[] = { StringField ("id", "%s", "internal") };
  // The record is far smaller than a stdio buffer, so the failure shows here only if the print
  // flushes. The second call must fail too, without adding a second message; 12 is
  // G_IO_ERROR_NO_SPACE.
  EXPECT_FALSE (zel_cli_print (run.cli (), fields, 1));
  EXPECT_FALSE (zel_cli_print (run.cli (), fields, 1));
  EXPECT_EQ (run.err (), "prog: Could not write to standard output: No space left on device "
                         "(g-io-error-quark 12)\n");
}

// --- Messages ----------------------------------------------------------

TEST (MessageTest, OutsideBytesInMessagesAreEscapedButPercentStands)
{
  ProgramRun run (false);
  // The literal form keeps the percent sign from being read as a printf format.
  GError *error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "No \"lat\xe9\"\n at 100%");
  zel_cli_error (run.cli (), error);
  zel_cli_warning (run.cli (), error);
  g_error_free (error);
  // The newline becomes %0A, so each message stays on one line. As the percent sign of "100%"
  // stands, this text is for reading and cannot be unescaped reliably.
  EXPECT_EQ (run.err (), "prog: No \"lat%E9\"%0A at 100% (g-io-error-quark 0)\n"
                         "prog: warning: No \"lat%E9\"%0A at 100% (g-io-error-quark 0)\n");
  EXPECT_EQ (run.out (), "");
}

}  // namespace
