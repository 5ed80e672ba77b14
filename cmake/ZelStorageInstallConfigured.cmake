# Files that name absolute paths of an install (pkg-config files, the D-Bus
# activation file).  They are those of the prefix actually installed to,
# which `cmake --install --prefix` may change after configuration, so each
# file is written at install time, from the same rule as
# CMAKE_INSTALL_FULL_<dir>: an absolute <dir> as it is, a relative one under
# the prefix.  It is written in a scratch directory of that prefix's own, so
# that installs to several prefixes at once (the tests') keep theirs.
#
# zel_storage_install_configured(TEMPLATE DESTINATION COMPONENT [EXCLUDE_FROM_ALL]
#                                [DIRS VAR=DIR...] [VALUES VAR=VALUE...])
# installs TEMPLATE, without its extension, into DESTINATION (a directory,
# relative to the prefix or absolute), with each @VAR@ of DIRS the absolute
# form of DIR (an empty DIR: the prefix) and each of VALUES as given.
function(zel_storage_install_configured template destination component)
  cmake_parse_arguments(PARSE_ARGV 3 arg "EXCLUDE_FROM_ALL" "" "DIRS;VALUES")
  get_filename_component(name "${template}" NAME_WLE)
  set(code "
    function(_zel_full_dir var dir)
      if(dir STREQUAL \"\")
        set(dir \"\${CMAKE_INSTALL_PREFIX}\")
      elseif(NOT IS_ABSOLUTE \"\${dir}\")
        set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
      endif()
      set(\${var} \"\${dir}\" PARENT_SCOPE)
    endfunction()
  ")
  foreach(kind DIRS VALUES)
    foreach(pair IN LISTS arg_${kind})
      string(FIND "${pair}" "=" at)
      string(SUBSTRING "${pair}" 0 ${at} var)
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${pair}" ${at} -1 value)
      if(kind STREQUAL "DIRS")
        string(APPEND code "_zel_full_dir(${var} [[${value}]])\n")
      else()
        string(APPEND code "set(${var} [[${value}]])\n")
      endif()
    endforeach()
  endforeach()
  string(APPEND code "
    _zel_full_dir(_zel_destination [[${destination}]])
    string(MD5 _zel_key \"\${CMAKE_INSTALL_PREFIX}\")
    set(_zel_file \"${PROJECT_BINARY_DIR}/installed/\${_zel_key}/${name}\")
    configure_file([[${template}]] \"\${_zel_file}\" @ONLY)
    file(INSTALL \"\${_zel_file}\" DESTINATION \"\${_zel_destination}\")
  ")
  if(arg_EXCLUDE_FROM_ALL)
    install(CODE "${code}" COMPONENT ${component} EXCLUDE_FROM_ALL)
  else()
    install(CODE "${code}" COMPONENT ${component})
  endif()
endfunction()
