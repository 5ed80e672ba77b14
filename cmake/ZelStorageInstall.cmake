# What `cmake --install` puts where: the library with its soname links, the
# public header under include/zelstorage/, a pkg-config file and a CMake
# package (find_package(ZelStorage) -> zelstorage::zelstorage).  The
# simulator is a developer's stand-in for the device's platform libraries,
# not part of the library: it installs only as the component "sim"
# (always with --component sim, by default with ZEL_STORAGE_INSTALL_SIM),
# into a directory of its own so that it can never shadow a device's
# libraries, with its service, the service's control command and their
# manual pages.  The components: runtime (the libraries), dev (headers,
# pkg-config files, CMake packages, introspection source), tools
# (zel-storage), sim.
include(CMakePackageConfigHelpers)

set(ZEL_STORAGE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZelStorage" CACHE STRING
  "Where the CMake package is installed, relative to the prefix")

install(TARGETS zelstorage EXPORT ZelStorageTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
)
# The C++ interface is header-only, over the same library.
install(FILES ${PROJECT_SOURCE_DIR}/include/zel_storage.h ${PROJECT_SOURCE_DIR}/include/zel_storage.hpp
    ${PROJECT_SOURCE_DIR}/include/zel_storage_detail.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelstorage COMPONENT dev)
if(TARGET zel-storage)
  install(TARGETS zel-storage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

install(EXPORT ZelStorageTargets
  NAMESPACE zelstorage::
  FILE ZelStorageTargets.cmake
  DESTINATION ${ZEL_STORAGE_CMAKE_DIR}
  COMPONENT dev
)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/ZelStorageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZelStorageConfig.cmake
  INSTALL_DESTINATION ${ZEL_STORAGE_CMAKE_DIR}
)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ZelStorageConfigVersion.cmake
  COMPATIBILITY SameMajorVersion
)
install(FILES
    ${PROJECT_BINARY_DIR}/ZelStorageConfig.cmake
    ${PROJECT_BINARY_DIR}/ZelStorageConfigVersion.cmake
  DESTINATION ${ZEL_STORAGE_CMAKE_DIR}
  COMPONENT dev
)

# A pkg-config file names the absolute paths of the prefix installed to
# (cmake/ZelStorageInstallConfigured.cmake).
# zel_storage_install_pc(TEMPLATE COMPONENT [EXCLUDE_FROM_ALL] [VERSION V]):
# EXCLUDE_FROM_ALL for a component installed only on request; VERSION for
# a library whose version is not the project's.
function(zel_storage_install_pc template component)
  cmake_parse_arguments(PARSE_ARGV 2 arg "EXCLUDE_FROM_ALL" "VERSION" "")
  if(NOT arg_VERSION)
    set(arg_VERSION ${PROJECT_VERSION})
  endif()
  set(exclude "")
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  zel_storage_install_configured(${template} "${CMAKE_INSTALL_LIBDIR}/pkgconfig" ${component} ${exclude}
    DIRS "ZEL_PC_PREFIX=" "ZEL_PC_LIBDIR=${CMAKE_INSTALL_LIBDIR}"
         "ZEL_PC_INCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}" "ZEL_PC_SIM_LIBDIR=${ZEL_STORAGE_SIM_LIBDIR}"
    VALUES "ZEL_PC_VERSION=${arg_VERSION}" "ZEL_PC_DESCRIPTION=${PROJECT_DESCRIPTION}")
endfunction()
zel_storage_install_pc(${CMAKE_CURRENT_LIST_DIR}/zelstorage.pc.in dev)

if(TARGET storage_manager AND TARGET zelpackage)
  if(ZEL_STORAGE_INSTALL_SIM)
    set(_zel_sim_exclude "")
  else()
    set(_zel_sim_exclude EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS storage_manager zelpackage
    LIBRARY DESTINATION ${ZEL_STORAGE_SIM_LIBDIR} COMPONENT sim ${_zel_sim_exclude})
  install(FILES ${PROJECT_SOURCE_DIR}/sim/include/zel_storage_sim.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelstorage COMPONENT sim ${_zel_sim_exclude})
  zel_storage_install_pc(${CMAKE_CURRENT_LIST_DIR}/zelstorage-sim.pc.in sim ${_zel_sim_exclude})

  # The CMake package's component "sim": zelstorage::sim.
  configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/ZelStorageSim.cmake.in
    ${PROJECT_BINARY_DIR}/ZelStorageSim.cmake
    INSTALL_DESTINATION ${ZEL_STORAGE_CMAKE_DIR}
    PATH_VARS ZEL_STORAGE_SIM_LIBDIR
  )
  install(FILES ${PROJECT_BINARY_DIR}/ZelStorageSim.cmake
    DESTINATION ${ZEL_STORAGE_CMAKE_DIR} COMPONENT sim ${_zel_sim_exclude})

  # The installed tool finds the simulator beside it, where the component
  # sim puts it, with nothing set: a DT_RPATH relative to its own directory.
  # A DT_RPATH, because libstorage_manager.so and libzelpackage.so.1 are
  # libzelstorage's dependencies, and the loader searches an executable's
  # DT_RUNPATH only for the executable's own.  libzelstorage itself carries
  # no search path: an application on a device loads the device's platform
  # libraries and nothing of the simulator, and on a device, which has no
  # simulator package, the tool's path leads nowhere and the device's
  # libraries are found as usual.
  if(TARGET zel-storage)
    if(IS_ABSOLUTE "${ZEL_STORAGE_SIM_LIBDIR}")
      set(_zel_sim_full_libdir "${ZEL_STORAGE_SIM_LIBDIR}")
    else()
      set(_zel_sim_full_libdir "${CMAKE_INSTALL_PREFIX}/${ZEL_STORAGE_SIM_LIBDIR}")
    endif()
    file(RELATIVE_PATH _zel_bin_to_sim "${CMAKE_INSTALL_FULL_BINDIR}" "${_zel_sim_full_libdir}")
    set(_zel_tool_rpath "$ORIGIN/${_zel_bin_to_sim}")
    # libzelstorage itself, from a library directory that the loader does
    # not search by itself (any prefix but the system's).
    if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
      file(RELATIVE_PATH _zel_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
      list(APPEND _zel_tool_rpath "$ORIGIN/${_zel_bin_to_lib}")
    endif()
    set_target_properties(zel-storage PROPERTIES INSTALL_RPATH "${_zel_tool_rpath}")
    target_link_options(zel-storage PRIVATE LINKER:--disable-new-dtags)
  endif()

  # The simulator's default package.conf.  Installed here only when the
  # configuration directory lies under the prefix, where the package lookup
  # finds it relative to its own library, and `cmake --install --prefix`
  # moves both along with the rest; a sysconfdir outside the prefix (/etc
  # for the prefix /usr) is the packager's to fill, as debian/ does, at the
  # absolute path compiled in, so that no install, the tests' own included,
  # writes outside its prefix.
  if(ZEL_PACKAGE_CONF_FOLLOWS_PREFIX)
    install(FILES ${PROJECT_SOURCE_DIR}/sim/package/package.conf
      DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/zel-storage-sim COMPONENT sim ${_zel_sim_exclude})
  endif()
endif()
