# The project's manual pages, made from Markdown by pandoc at build time,
# so that a page and the README it comes from cannot drift apart.  Without
# pandoc the programs still build, without their pages (the Debian package
# build-depends on pandoc and lists the pages, so it never goes without).
option(ZEL_STORAGE_BUILD_MANPAGE "Build the manual pages (zel-storage(1) and the simulator's) with pandoc" ON)
if(ZEL_STORAGE_BUILD_MANPAGE)
  find_program(ZEL_PANDOC pandoc)
  if(NOT ZEL_PANDOC)
    message(WARNING "pandoc not found: the manual pages are not built "
      "(scripts/install-deps.sh man installs pandoc; -DZEL_STORAGE_BUILD_MANPAGE=OFF leaves them out)")
  endif()
endif()

# zel_storage_manpage(NAME SECTION SOURCE [INSTALL_OPTION...]): the page
# NAME(SECTION) from the Markdown SOURCE, through tools/manpage.lua, built
# by the target NAME-manpage and installed with the INSTALL_OPTIONs of
# install(FILES) (COMPONENT, EXCLUDE_FROM_ALL).  Section 8 is that of
# system commands, such as a service under libexec.
function(zel_storage_manpage name section source)
  if(NOT ZEL_STORAGE_BUILD_MANPAGE OR NOT ZEL_PANDOC)
    return()
  endif()
  string(TOUPPER ${name} title)
  if(section STREQUAL "8")
    set(header "System Administration")
  else()
    set(header "User Commands")
  endif()
  set(filter ${PROJECT_SOURCE_DIR}/tools/manpage.lua)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.${section})
  add_custom_command(OUTPUT ${page}
    COMMAND ${ZEL_PANDOC} --standalone --from markdown --to man
      --lua-filter=${filter}
      --metadata title=${title} --metadata section=${section}
      "--metadata=header:${header}" "--metadata=footer:${name} ${PROJECT_VERSION}"
      --output ${page} ${source}
    DEPENDS ${source} ${filter}
    COMMENT "Writing the manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(${name}-manpage ALL DEPENDS ${page})
  if(ZEL_STORAGE_INSTALL)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} ${ARGN})
  endif()
endfunction()
