# The device's own platform libraries, for a build without the simulator
# (ZEL_STORAGE_BUILD_SIM=OFF): the storage manager's client
# libstorage_manager.so and the package lookup libzelpackage.so.1, found
# like any other library (CMAKE_LIBRARY_PATH, CMAKE_FIND_ROOT_PATH or
# ZEL_STORAGE_MANAGER_LIBRARY / ZEL_PACKAGE_LIBRARY given directly).  They
# become the imported targets zel::storage_manager and zel::package that the
# library links, as it links the simulator's on a host.
find_library(ZEL_STORAGE_MANAGER_LIBRARY NAMES storage_manager
  DOC "The platform storage manager's client, libstorage_manager.so")
# Only the versioned name is required: a device need not carry the .so link.
find_library(ZEL_PACKAGE_LIBRARY NAMES libzelpackage.so.1 zelpackage
  DOC "The platform package-configuration library, libzelpackage.so.1")

foreach(_zel_lib IN ITEMS ZEL_STORAGE_MANAGER_LIBRARY ZEL_PACKAGE_LIBRARY)
  if(NOT ${_zel_lib})
    message(FATAL_ERROR
      "ZEL_STORAGE_BUILD_SIM is OFF but ${_zel_lib} was not found: point "
      "CMAKE_LIBRARY_PATH at the device's libraries or set ${_zel_lib}.")
  endif()
endforeach()

add_library(zel::storage_manager SHARED IMPORTED)
set_target_properties(zel::storage_manager PROPERTIES IMPORTED_LOCATION "${ZEL_STORAGE_MANAGER_LIBRARY}")
add_library(zel::package SHARED IMPORTED)
set_target_properties(zel::package PROPERTIES IMPORTED_LOCATION "${ZEL_PACKAGE_LIBRARY}")
