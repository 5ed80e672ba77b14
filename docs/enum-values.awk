# gi-docgen documents an enumeration's values in the enumeration's own
# comment ("@ZEL_STORAGE_TYPE_0: text"); Doxygen wants each value's text
# beside the value.  The lines move from the comment to the values below it.
function take() {
  if (name != "")
    doc[name] = text
  name = ""
}
/^\/\*\*/ { in_doc = 1 }
in_doc && /^ \* @[A-Z][A-Z_0-9]*:/ {
  take()
  name = $2
  sub(/^@/, "", name)
  sub(/:$/, "", name)
  text = $0
  sub(/^ \* @[A-Z][A-Z_0-9]*: */, "", text)
  next
}
in_doc && name != "" && /^ \*   / {
  line = $0
  sub(/^ \* +/, "", line)
  text = text " " line
  next
}
in_doc { take() }
in_doc && /\*\// { in_doc = 0 }
!in_doc && match($0, /^[ \t]*[A-Z][A-Z_0-9]*/) {
  value = substr($0, RSTART, RLENGTH)
  sub(/^[ \t]*/, "", value)
  if (value in doc) {
    print $0 " /**< " doc[value] " */"
    delete doc[value]
    next
  }
}
{ print }
