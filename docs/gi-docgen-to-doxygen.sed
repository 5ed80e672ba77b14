# Turns the headers' doc comments, written in the gi-docgen form that GLib
# uses, into what Doxygen reads.  Run by docs/doxygen-filter.sh.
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
# Annotations of arguments and results, "@arg: (nullable) (transfer full):",
# become words, in italics, before the description.
/^ \* \(@[a-z_][a-z_0-9]*\|Returns\):\( ([a-z][a-z0-9_ -]*)\)\+:/{
  s/:\(\( ([a-z][a-z0-9_ -]*)\)\+\):/:{{\1}}/
  s/(nullable)/Can be `NULL`./
  s/(optional)/Can be `NULL`./
  s/(transfer full)/Owned by whoever receives it./
  s/(transfer none)/Owned by the library./
  s/(element-type utf8)/A list of UTF-8 strings./
  s/(scope async)/Kept until it has been called once./
  s/(scope forever)/Kept after the call has returned./
  s/(scope call)/Called only during the call./
  s/(closure user_data)/Receives `user_data`./
  s/(closure)/The data given with the callback./
  s/(\([a-z][a-z0-9_ -]*\))/[\1]/g
  s/{{ \(.*\)}}/ *\1*/
}
# Arguments, results and errors.
s|^ \* @\([a-z_][a-z_0-9]*\):| * @param \1|
s|^ \* Returns:| * @return|
s|^ \* Errors:| * @par Errors\n *|
