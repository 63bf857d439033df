# What `make install` and `make deb` lay out, as a Debian program:
#   bin/corbellane                         the launcher (a link into the program's folder)
#   lib/corbellane/                        the program's folder: launcher, window program,
#                                          speech stubs, licences/ and binaries/ (where a
#                                          Velcor core may be placed)
#   libexec/corbellane/                    the full tunnel's launcher (when this tree builds it)
#   share/applications, share/metainfo,
#   share/icons/hicolor                    the desktop's entry, metainfo and icons
#   /usr/share/polkit-1/actions            the full tunnel's permission (where polkit reads it,
#                                          whatever the prefix)
#   share/man/man1/corbellane.1.gz         the manual page
#   share/doc/corbellane                   copyright, changelog and README.Debian
set(CORBELLANE_PROGRAM_DIR lib/corbellane)
set(CORBELLANE_APP_ID com.ostrelmark.corbellane)
set(data ${CMAKE_SOURCE_DIR}/data)

install(TARGETS corbellane-launcher corbellane-app RUNTIME DESTINATION ${CORBELLANE_PROGRAM_DIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/speech-stubs/ DESTINATION ${CORBELLANE_PROGRAM_DIR}/speech-stubs
        FILES_MATCHING PATTERN "*.so.1" PATTERN "engine-build-id")
install(DIRECTORY ${data}/licences/ DESTINATION ${CORBELLANE_PROGRAM_DIR}/licences)
install(FILES ${data}/binaries-README DESTINATION ${CORBELLANE_PROGRAM_DIR}/binaries RENAME README)
# bin/corbellane: a link made in the build tree and installed as a link, so
# that install_manifest.txt names it.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
file(CREATE_LINK ../${CORBELLANE_PROGRAM_DIR}/corbellane ${CMAKE_BINARY_DIR}/install-links/corbellane SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-links/corbellane DESTINATION bin)

install(FILES ${data}/${CORBELLANE_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${data}/${CORBELLANE_APP_ID}.metainfo.xml DESTINATION share/metainfo)
# The build tree keeps the icons beside the program too, where the window
# looks for them when they are not installed (the 128-pixel one also
# unthemed, for a system without hicolor's index).
file(COPY ${data}/icons/hicolor DESTINATION ${CMAKE_BINARY_DIR}/icons)
file(COPY ${data}/icons/hicolor/128x128/apps/${CORBELLANE_APP_ID}.png DESTINATION ${CMAKE_BINARY_DIR}/icons)
foreach(size 32x32 128x128 256x256)
  install(FILES ${data}/icons/hicolor/${size}/apps/${CORBELLANE_APP_ID}.png DESTINATION share/icons/hicolor/${size}/apps)
endforeach()

install(FILES ${data}/debian/copyright ${data}/debian/README.Debian DESTINATION share/doc/corbellane)
install(FILES ${data}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME corbellane)
set(changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9 -n -c ${data}/debian/changelog > ${changelog}
  DEPENDS ${data}/debian/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${changelog})
install(FILES ${changelog} DESTINATION share/doc/corbellane)

# The full tunnel's permission: the launcher pkexec starts, and the polkit
# action that names it at its installed path.
if(TARGET corbellane-tunnel-launcher)
  install(TARGETS corbellane-tunnel-launcher RUNTIME DESTINATION libexec/corbellane)
endif()
# The policy names the launcher at its installed path, so it is written at
# install time; polkit reads actions only from /usr/share/polkit-1/actions,
# so that is where it goes whatever the prefix. file(INSTALL) puts it in
# install_manifest.txt.
if(EXISTS ${data}/${CORBELLANE_APP_ID}.policy)
  install(CODE "
    file(READ \"${data}/${CORBELLANE_APP_ID}.policy\" policy)
    string(REPLACE \"/usr/libexec/corbellane/\" \"\${CMAKE_INSTALL_PREFIX}/libexec/corbellane/\" policy \"\${policy}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/polkit/${CORBELLANE_APP_ID}.policy\" \"\${policy}\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(actions \"\${CMAKE_INSTALL_PREFIX}/share/polkit-1/actions\")
    else()
      set(actions /usr/share/polkit-1/actions)
    endif()
    file(INSTALL DESTINATION \"\${actions}\" TYPE FILE FILES \"${CMAKE_BINARY_DIR}/polkit/${CORBELLANE_APP_ID}.policy\")")
endif()

# The manual page, compressed as Debian keeps them.
set(manual ${CMAKE_BINARY_DIR}/corbellane.1.gz)
add_custom_command(OUTPUT ${manual}
  COMMAND gzip -9 -n -c ${data}/man/corbellane.1 > ${manual}
  DEPENDS ${data}/man/corbellane.1)
add_custom_target(manual_page ALL DEPENDS ${manual})
install(FILES ${manual} DESTINATION share/man/man1)

# What the package holds, and only that: `make deb` builds this target, and
# installing no longer builds every test and benchmark first.
add_custom_target(package-contents DEPENDS corbellane-launcher corbellane-app debian_changelog manual_page)
foreach(part speech_stubs corbellane-tunnel-launcher)
  if(TARGET ${part})
    add_dependencies(package-contents ${part})
  endif()
endforeach()
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# make deb: CPack's Debian package, its dependencies read from the libraries
# the programs link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corbellane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Corbellane maintainers <maintainers@ostrelmark.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client that gets traffic out of a filtered network")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Corbellane carries the user's traffic through a connection core, Tor or
Psiphon, points the desktop's system proxy at a local bridge while it is
connected, holds traffic when the tunnel drops, and can share the
connection on the local network.

The connection core (Velcor) is not part of this package: see
/usr/share/doc/corbellane/README.Debian for where it goes.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tor, obfs4proxy, pkexec")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/ostrelmark/corbellane")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
