# Turns the headers' doc comments, written in the gi-docgen form that GLib
# uses, into what Doxygen reads.  Run by Doxygen on every input file.
#
# References in running text: %CONSTANT, #Type and @argument.
s|%\([A-Za-z_][A-Za-z_0-9]*\)|\1|g
s|#\([A-Z][A-Za-z_0-9]*\)|\1|g
s|\([ (]\)@\([a-z_][a-z_0-9]*\)\([^:a-z_0-9]\)|\1`\2`\3|g
s|\([ (]\)@\([a-z_][a-z_0-9]*\)$|\1`\2`|
# The conventions block that opens a header becomes the file's page.
1s|^/\* |/** @file\n * |
# "name:" alone on the first line of a doc comment names the symbol below,
# which Doxygen finds by itself.
/^ \* [A-Za-z_][A-Za-z_0-9:]*:$/d
# Enumeration members: a list in the enumeration's description.
s|^ \* @\([A-Z][A-Z_0-9]*\):| * - `\1`:|
# Arguments, results and errors.
s|^ \* @\([a-z_][a-z_0-9]*\):| * @param \1|
s|^ \* Returns:| * @return|
s|^ \* Errors:| * @par Errors\n *|
