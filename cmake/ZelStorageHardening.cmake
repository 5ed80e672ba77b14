# Hardening for everything built here, the library first: it is loaded into
# other people's processes.  Stack protector, fortified libc calls in
# optimised builds (glibc warns, and -Werror fails, without optimisation),
# and a read-only GOT resolved at load (full RELRO with BIND_NOW).
add_compile_options(-fstack-protector-strong)

# A _FORTIFY_SOURCE already in the flags (Debian's dpkg-buildflags puts one
# there) is the packager's choice; a second definition would only warn.
# The sanitizers bring their own checked versions of these calls.
if(NOT ZEL_STORAGE_SANITIZE AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

add_link_options(LINKER:-z,relro LINKER:-z,now)
