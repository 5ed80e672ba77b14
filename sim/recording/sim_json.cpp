// The recordings' JSON reader: recursive descent over one line.
#include "sim_json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glib.h>

namespace zel_sim {

namespace {

// The outermost value has depth 0 and a value at depth 64 is still read, so 65 arrays can nest if
// the innermost is empty. The limit bounds the recursion, and with it the stack a hostile or
// broken line can use.
constexpr int kMaxDepth = 64;

// One parse of one text, driven by the single cursor pos_. Each parse function is entered with the
// cursor on the first character of its value and, on success, leaves it just after the last;
// blanks between tokens are skipped by the callers. A false result is passed straight up, with the
// reason kept in problem_. The text is held by reference and must outlive the parser.
class Parser {
public:
  explicit Parser (const std::string &text) : s_ (text) {}

  bool
  parse (Json &value, std::string &problem)
  {
    skip_blanks ();
    if (!parse_value (value, 0))
      {
        problem = problem_;
        return false;
      }
    skip_blanks ();
    if (pos_ != s_.size ())
      {
        problem = "text after the JSON value";
        return false;
      }
    return true;
  }

private:
  const std::string &s_;
  std::size_t pos_ = 0;
  std::string problem_;

  // Keeps only the first problem, so an outer caller may fail again without hiding the more exact
  // inner reason. Columns count bytes from 1: in {"a" 1} the cursor stops at offset 5, giving "':'
  // is missing at column 6".
  bool
  fail (const char *what)
  {
    if (problem_.empty ())
      problem_ = std::string (what) + " at column " + std::to_string (pos_ + 1);
    return false;
  }

  bool at_end () const { return pos_ >= s_.size (); }
  // '\0' stands for the end, so callers can compare without a bounds check; at_end() tells it from
  // a NUL byte in the text.
  char peek () const { return at_end () ? '\0' : s_[pos_]; }

  void
  skip_blanks ()
  {
    while (!at_end () && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
      pos_++;
  }

  bool
  literal (const char *word)
  {
    std::size_t n = std::strlen (word);
    // compare() clips to what is left of the text, so a cut "tru" simply differs.
    if (s_.compare (pos_, n, word) != 0)
      return fail ("not JSON");
    pos_ += n;
    return true;
  }

  bool
  parse_value (Json &v, int depth)
  {
    if (depth > kMaxDepth)
      return fail ("nested too deep");
    switch (peek ())
      {
      case '{':
        return parse_object (v, depth);
      case '[':
        return parse_array (v, depth);
      case '"':
        v.kind = Json::Kind::string;
        return parse_string (v.string);
      case 't':
        v.kind = Json::Kind::boolean;
        v.boolean = true;
        return literal ("true");
      case 'f':
        // The flag is not written here, so this relies on @v being a fresh Json, as every caller
        // passes.
        v.kind = Json::Kind::boolean;
        return literal ("false");
      case 'n':
        v.kind = Json::Kind::null;
        return literal ("null");
      // The end of the text and any stray character land here too, and become "not JSON".
      default:
        return parse_number (v);
      }
  }

  bool
  parse_object (Json &v, int depth)
  {
    v.kind = Json::Kind::object;
    pos_++;
    skip_blanks ();
    if (peek () == '}')
      {
        pos_++;
        return true;
      }
    for (;;)
      {
        skip_blanks ();
        if (peek () != '"')
          return fail ("a member's name is missing");
        std::pair<std::string, Json> member;
        if (!parse_string (member.first))
          return false;
        skip_blanks ();
        if (peek () != ':')
          return fail ("':' is missing");
        pos_++;
        skip_blanks ();
        if (!parse_value (member.second, depth + 1))
          return false;
        // Repeated names are all kept, in the order of the text.
        v.members.push_back (std::move (member));
        skip_blanks ();
        if (peek () == ',')
          {
            // The loop then demands another name, which is how {"a":1,} is refused.
            pos_++;
            continue;
          }
        if (peek () == '}')
          {
            pos_++;
            return true;
          }
        return fail (at_end () ? "the object is not closed" : "',' or '}' is missing");
      }
  }

  bool
  parse_array (Json &v, int depth)
  {
    v.kind = Json::Kind::array;
    pos_++;
    skip_blanks ();
    if (peek () == ']')
      {
        pos_++;
        return true;
      }
    for (;;)
      {
        skip_blanks ();
        Json item;
        if (!parse_value (item, depth + 1))
          return false;
        v.items.push_back (std::move (item));
        skip_blanks ();
        if (peek () == ',')
          {
            pos_++;
            continue;
          }
        if (peek () == ']')
          {
            pos_++;
            return true;
          }
        return fail (at_end () ? "the array is not closed" : "',' or ']' is missing");
      }
  }

  // Reads exactly four digits, most significant first: 00E9 gives 14 * 16 + 9 = 233.
  bool
  hex4 (unsigned &out)
  {
    if (pos_ + 4 > s_.size ())
      return fail ("a \\u escape is cut short");
    out = 0;
    for (int i = 0; i < 4; i++)
      {
        int d = g_ascii_xdigit_value (s_[pos_++]);
        if (d < 0)
          return fail ("a \\u escape without four hex digits");
        out = out * 16 + static_cast<unsigned> (d);
      }
    return true;
  }

  // Appends the decoded text to @out, which must start empty because the check at the end covers
  // all of it.
  bool
  parse_string (std::string &out)
  {
    pos_++;
    std::size_t start = pos_;
    for (;;)
      {
        if (at_end ())
          return fail ("the string is not closed");
        unsigned char c = static_cast<unsigned char> (s_[pos_]);
        if (c == '"')
          break;
        if (c < 0x20)
          return fail ("a control character in a string");
        if (c != '\\')
          {
            out.push_back (static_cast<char> (c));
            pos_++;
            continue;
          }
        pos_++;
        char e = peek ();
        pos_++;
        switch (e)
          {
          case '"': out.push_back ('"'); break;
          case '\\': out.push_back ('\\'); break;
          case '/': out.push_back ('/'); break;
          case 'b': out.push_back ('\b'); break;
          case 'f': out.push_back ('\f'); break;
          case 'n': out.push_back ('\n'); break;
          case 'r': out.push_back ('\r'); break;
          case 't': out.push_back ('\t'); break;
          case 'u':
            {
              unsigned cp = 0;
              if (!hex4 (cp))
                return false;
              if (cp >= 0xD800 && cp <= 0xDBFF)
                {
                  unsigned low = 0;
                  // Only a low half right after a high one completes a character beyond U+FFFF.
                  if (s_.compare (pos_, 2, "\\u") != 0)
                    return fail ("a lone surrogate in a \\u escape");
                  pos_ += 2;
                  if (!hex4 (low) || low < 0xDC00 || low > 0xDFFF)
                    return fail ("a lone surrogate in a \\u escape");
                  // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                  // 0x1F600.
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
              else if (cp >= 0xDC00 && cp <= 0xDFFF)
                return fail ("a lone surrogate in a \\u escape");
              gchar utf8[8];
              gint n = g_unichar_to_utf8 (cp, utf8);
              out.append (utf8, static_cast<std::size_t> (n));
              break;
            }
          default:
            return fail ("an unknown escape in a string");
          }
      }
    pos_++;
    if (!g_utf8_validate (out.data (), static_cast<gssize> (out.size ()), nullptr))
      {
        pos_ = start;
        return fail ("a string that is not UTF-8");
      }
    return true;
  }

  // Walks the JSON grammar by hand, because g_ascii_strtod() alone would also take forms such as
  // hexadecimal or "inf". After a leading 0 no further digit is consumed, so 01 reads as 0 and the
  // caller then trips over the 1.
  bool
  parse_number (Json &v)
  {
    std::size_t start = pos_;
    if (peek () == '-')
      pos_++;
    if (peek () == '0')
      pos_++;
    else if (peek () >= '1' && peek () <= '9')
      while (g_ascii_isdigit (peek ()))
        pos_++;
    else
      return fail ("not JSON");
    if (peek () == '.')
      {
        pos_++;
        if (!g_ascii_isdigit (peek ()))
          return fail ("a number without digits after '.'");
        while (g_ascii_isdigit (peek ()))
          pos_++;
      }
    if (peek () == 'e' || peek () == 'E')
      {
        pos_++;
        if (peek () == '+' || peek () == '-')
          pos_++;
        if (!g_ascii_isdigit (peek ()))
          return fail ("a number without digits in its exponent");
        while (g_ascii_isdigit (peek ()))
          pos_++;
      }
    std::string text = s_.substr (start, pos_ - start);
    v.kind = Json::Kind::number;
    // Independent of the locale's decimal point. Integers beyond 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    v.number = g_ascii_strtod (text.c_str (), nullptr);
    // An overflow such as 1e999 comes back as infinity.
    if (!std::isfinite (v.number))
      return fail ("a number out of range");
    return true;
  }
};

}  // namespace

// A linear search in which the first of several equal names wins. The pointer is into this
// object's members and lasts only while they are unchanged. A member whose value is null still
// gives a pointer, unlike an absent one.
const Json *
Json::get (const char *key) const
{
  if (kind != Kind::object)
    return nullptr;
  for (const auto &member : members)
    if (member.first == key)
      return &member.second;
  return nullptr;
}

// Clears @value first, since the parser appends to what it is given. After a failure @value may
// hold the part read so far; @problem is written only then.
bool
parse_json (const std::string &text, Json &value, std::string &problem)
{
  value = Json ();
  return Parser (text).parse (value, problem);
}

}  // namespace zel_sim
