# What `cmake --install` puts where for libzelstorage-glib: the library with
# its soname links, the header in include/zelstorage-glib/, the pkg-config
# file zelstorage-glib.pc, the CMake package ZelStorageGlib
# (zelstorage::zelstorage-glib), and the introspection data where GLib's
# libraries keep theirs: the .gir in <datadir>/gir-1.0, the .typelib in
# <libdir>/girepository-1.0.  Included after libzelstorage's own rules,
# whose package it depends on.
set(ZEL_STORAGE_GLIB_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZelStorageGlib" CACHE STRING
  "Where the CMake package of libzelstorage-glib is installed, relative to the prefix")

install(TARGETS zelstorage-glib EXPORT ZelStorageGlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/include/zel_storage_glib.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelstorage-glib COMPONENT dev)
install(EXPORT ZelStorageGlibTargets
  NAMESPACE zelstorage::
  FILE ZelStorageGlibTargets.cmake
  DESTINATION ${ZEL_STORAGE_GLIB_CMAKE_DIR}
  COMPONENT dev
)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ZelStorageGlibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZelStorageGlibConfig.cmake
  INSTALL_DESTINATION ${ZEL_STORAGE_GLIB_CMAKE_DIR}
)
get_target_property(_zel_glib_version zelstorage-glib VERSION)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ZelStorageGlibConfigVersion.cmake
  VERSION ${_zel_glib_version}
  COMPATIBILITY SameMajorVersion
)
install(FILES
    ${PROJECT_BINARY_DIR}/ZelStorageGlibConfig.cmake
    ${PROJECT_BINARY_DIR}/ZelStorageGlibConfigVersion.cmake
  DESTINATION ${ZEL_STORAGE_GLIB_CMAKE_DIR}
  COMPONENT dev
)
zel_storage_install_pc(${CMAKE_CURRENT_LIST_DIR}/zelstorage-glib.pc.in dev VERSION ${_zel_glib_version})

if(ZEL_STORAGE_INTROSPECTION)
  install(FILES ${ZEL_GIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/gir-1.0 COMPONENT dev)
  install(FILES ${ZEL_TYPELIB} DESTINATION ${CMAKE_INSTALL_LIBDIR}/girepository-1.0 COMPONENT runtime)
endif()
