# The simulator's control header documents its declarations in plain C
# comments.  A comment that opens a line and is followed by a declaration
# becomes a doc comment of it; one followed by another comment, a blank
# line or a preprocessor line stays plain, as do the section rulers
# ("/* --- Delivery --- */").  A comment after a member or enumerator on its
# line documents that one.  The header's opening comment becomes the file's
# page.
function flush(doc,    i, line) {
  for (i = 1; i <= n; i++) {
    line = block[i]
    if (i == 1 && doc)
      sub(/\/\* /, "/** ", line)
    print line
  }
  n = 0
}
function declaration(line) {
  return line !~ /^[ \t]*$/ && line !~ /^[ \t]*\/\*/ && line !~ /^#/ && line !~ /^G_END_DECLS/
}
NR == 1 && /^\/\* / { sub(/^\/\* /, "/** @file\n * "); print; in_head = !/\*\//; next }
in_head { print; if (/\*\//) in_head = 0; next }
collecting { block[++n] = $0; if (/\*\//) { collecting = 0; pending = 1 }; next }
pending { flush(declaration($0)); pending = 0 }
/^[ \t]*\/\* ---/ { print; next }
/^[ \t]*\/\* / {
  n = 0; block[++n] = $0
  if (/\*\//) pending = 1; else collecting = 1
  next
}
/^[ \t]*[^ \t#*].*\/\* / { sub(/\/\* /, "/**< ") }
{ print }
END { if (n) flush(0) }
