# Writes the D-Bus interface description INPUT as a C++ string constant
# kIntrospectionXml into OUTPUT, so that the service and its clients parse
# the very file that documents the interface.
file(READ "${INPUT}" xml)
string(FIND "${xml}" ")zelxml\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the string literal's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "/* Generated from ${INPUT} by embed-xml.cmake; do not edit. */\n"
  "static const char kIntrospectionXml[] = R\"zelxml(${xml})zelxml\";\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
