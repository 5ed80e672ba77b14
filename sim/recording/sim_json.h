// A small JSON reader for the simulator's recordings: one line, one value,
// kept whole in memory (a line is at most a recording's longest).  Strict:
// what RFC 8259 calls JSON, nesting at most 64 deep, and nothing after the
// value but blanks.
#ifndef ZEL_SIM_JSON_H
#define ZEL_SIM_JSON_H

#include <string>
#include <utility>
#include <vector>

namespace zel_sim {

struct Json {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;  // UTF-8
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // The member @key of an object; NULL if absent or not an object.  A
  // key given twice yields the first.
  const Json *get (const char *key) const;
  bool is (Kind k) const { return kind == k; }
};

// Parses @text; false with *@problem set when it is not one JSON value.
bool parse_json (const std::string &text, Json &value, std::string &problem);

}  // namespace zel_sim

#endif
