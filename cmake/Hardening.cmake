# Debian's hardening flags (dpkg-buildflags' defaults) for every target: the
# tunnel launcher runs as root and the program handles what the network
# sends. Stack protector and stack clash protection, fortified libc calls,
# format checks, position-independent executables, and a read-only
# relocation table bound at start. Not with the sanitizers or the fuzz build,
# which bring flags of their own (fortified calls hide accesses from them).
option(CORBELLANE_HARDEN "Build with Debian's hardening flags" ON)
if(CORBELLANE_HARDEN AND NOT CORBELLANE_SANITIZE AND NOT CORBELLANE_FUZZ)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_definitions(_FORTIFY_SOURCE=2)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
