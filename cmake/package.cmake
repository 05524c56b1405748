# The installed layout and the Debian package (`make package`, CPack's DEB generator).
#
#   /usr/bin/lumivar                        the program
#   /usr/lib/lumivar/lumivar-gtk.so         its window module (found as ../lib/lumivar)
#   /usr/lib/systemd/system/lumivar.service the backend-mode service
#   /etc/default/lumivar                    the service's settings (a conffile)
#   /usr/share/applications, icons/hicolor  the desktop entry and its icon
#   /usr/share/man/man1/lumivar.1.gz        the manual page, from the program's own -help text
set(LUMIVAR_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(LUMIVAR_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${LUMIVAR_PACKAGING_OUT})
set(LUMIVAR_MAINTAINER "Lumivar maintainers <maintainers@lumivar.invalid>")

install(TARGETS lumivar RUNTIME DESTINATION bin)
if(TARGET lumivar_gtk)
  install(TARGETS lumivar_gtk LIBRARY DESTINATION lib/lumivar)
endif()
install(FILES ${LUMIVAR_PACKAGING}/lumivar.service DESTINATION lib/systemd/system)
install(FILES ${LUMIVAR_PACKAGING}/default.lumivar DESTINATION /etc/default RENAME lumivar)
install(FILES ${LUMIVAR_PACKAGING}/lumivar.desktop DESTINATION share/applications)
install(FILES ${LUMIVAR_PACKAGING}/lumivar.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${LUMIVAR_PACKAGING}/debian/copyright DESTINATION share/doc/lumivar)
install(FILES ${LUMIVAR_PACKAGING}/debian/lintian-overrides DESTINATION share/lintian/overrides
  RENAME lumivar)

# Dates in the package come from SOURCE_DATE_EPOCH when it is set (reproducible builds).
string(TIMESTAMP LUMIVAR_PACKAGE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP LUMIVAR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The manual page: the written sections around the option listing that the program prints for
# -help, taken from the same function through a small printer.
add_executable(lumivar-usage ${LUMIVAR_PACKAGING}/print_usage.cpp)
target_link_libraries(lumivar-usage PRIVATE lv_app)
find_program(LUMIVAR_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${LUMIVAR_PACKAGING_OUT}/lumivar.1.gz
  COMMAND $<TARGET_FILE:lumivar-usage> > usage.txt
  COMMAND sh ${LUMIVAR_PACKAGING}/manpage.sh ${LUMIVAR_PACKAGING}/lumivar.1.in
          ${PROJECT_VERSION} ${LUMIVAR_PACKAGE_DATE} < usage.txt > lumivar.1
  COMMAND ${LUMIVAR_GZIP} -9nf lumivar.1
  DEPENDS lumivar-usage ${LUMIVAR_PACKAGING}/manpage.sh ${LUMIVAR_PACKAGING}/lumivar.1.in
  WORKING_DIRECTORY ${LUMIVAR_PACKAGING_OUT}
  VERBATIM)
set(LUMIVAR_PACKAGE_FILES ${LUMIVAR_PACKAGING_OUT}/lumivar.1.gz)
install(FILES ${LUMIVAR_PACKAGING_OUT}/lumivar.1.gz DESTINATION share/man/man1)

# The changelog of this native package.
configure_file(${LUMIVAR_PACKAGING}/debian/changelog ${LUMIVAR_PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${LUMIVAR_PACKAGING_OUT}/changelog.gz
  COMMAND ${LUMIVAR_GZIP} -9nc changelog > changelog.gz
  DEPENDS ${LUMIVAR_PACKAGING_OUT}/changelog
  WORKING_DIRECTORY ${LUMIVAR_PACKAGING_OUT}
  VERBATIM)
list(APPEND LUMIVAR_PACKAGE_FILES ${LUMIVAR_PACKAGING_OUT}/changelog.gz)
install(FILES ${LUMIVAR_PACKAGING_OUT}/changelog.gz DESTINATION share/doc/lumivar)

# The icon's bitmap sizes, drawn from the SVG by librsvg's converter.
find_program(LUMIVAR_RSVG_CONVERT rsvg-convert)
if(LUMIVAR_RSVG_CONVERT)
  foreach(size 16 24 32 48 64 128 256)
    set(png ${LUMIVAR_PACKAGING_OUT}/icons/${size}x${size}/lumivar.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMIVAR_PACKAGING_OUT}/icons/${size}x${size}
      COMMAND ${LUMIVAR_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${LUMIVAR_PACKAGING}/lumivar.svg
      DEPENDS ${LUMIVAR_PACKAGING}/lumivar.svg
      VERBATIM)
    list(APPEND LUMIVAR_PACKAGE_FILES ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(STATUS "rsvg-convert not found (librsvg2-bin): the package's icon is the SVG only")
endif()
add_custom_target(lumivar_package_files ALL DEPENDS ${LUMIVAR_PACKAGE_FILES})

# Depends from the program's libraries, Recommends from the window module's (GTK and WebKit):
# a headless server installs without them (apt --no-install-recommends) and runs -b. Computed by
# dpkg-shlibdeps when cpack runs (packaging/shlibdeps.cmake.in).
file(GENERATE OUTPUT ${LUMIVAR_PACKAGING_OUT}/shlibdeps.cmake
  INPUT ${LUMIVAR_PACKAGING}/shlibdeps.cmake.in)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumivar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumivar")
set(CPACK_PACKAGE_CONTACT "${LUMIVAR_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for the operator panels of industrial devices")
set(CPACK_PACKAGE_DESCRIPTION
  "Lumivar shows the operator panels (views) of industrial devices and bridges
each view to its device over MQTT. It keeps a library of imported views,
serves its interface and HTTP API on port 8149, and finds forwarders and
other viewers by UDP multicast.

The package holds the desktop program with its application menu entry, and
the service lumivar.service, which runs it without windows for browsers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LUMIVAR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${LUMIVAR_PACKAGING}/debian/conffiles ${LUMIVAR_PACKAGING}/debian/postinst
  ${LUMIVAR_PACKAGING}/debian/prerm ${LUMIVAR_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Installed files lose their symbol tables and debug information (the build keeps them).
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${LUMIVAR_PACKAGING_OUT}/shlibdeps.cmake)
include(CPack)

# The package check: cpack, lintian, the unpacked program in a private network namespace.
if(LUMIVAR_BUILD_TESTS AND NOT LUMIVAR_SANITIZE AND NOT LUMIVAR_TSAN)
  add_test(NAME package
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package PROPERTIES LABELS package TIMEOUT 600)
endif()
if(LUMIVAR_BUILD_TESTS AND NOT LUMIVAR_SANITIZE AND NOT LUMIVAR_TSAN)
  # The reverse-proxy example of docs/deploy.md; skipped when nginx cannot be fetched.
  add_test(NAME package_proxy
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/proxy_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_proxy PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
