# What `cmake --install` puts where (GNUInstallDirs) and the Debian package CPack makes of it:
#   bin/                          the four programs
#   lib/<triplet>/device_login/   libdl_tls.so, loaded by device_login for https and by
#                                 device_login_server for --tls-cert
#   share/man/man1/               one gzip-compressed page per program, from docs/man/
#   share/doc/device-login-tools/ vectors.json, the envelope test vectors
# Included from the top-level CMakeLists.txt once every program target exists.

set(DLT_PACKAGE_NAME device-login-tools)

install(TARGETS test_device_login envelope_cipher device_login_server device_login
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages: docs/man/<program>.1 with the project's version filled in, compressed as
# Debian installs them (-n: no name or time stamp inside, so the bytes are reproducible).
set(DLT_MAN_PROGRAMS test_device_login envelope_cipher device_login_server device_login)
# The pages name the module's folder, hyphens written as roff's minus sign.
string(REPLACE "-" "\\-" DLT_MAN_TLS_MODULE_SUBDIR "${DLT_TLS_MODULE_SUBDIR}")
string(REPLACE "-" "\\-" DLT_MAN_TLS_MODULE_DIR_FROM_BINDIR "${DLT_TLS_MODULE_DIR_FROM_BINDIR}")
set(man_pages)
foreach(program IN LISTS DLT_MAN_PROGRAMS)
  set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
  configure_file(${CMAKE_SOURCE_DIR}/docs/man/${program}.1 ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND gzip -9 -n -k -f ${page}
                     DEPENDS ${page}
                     COMMENT "Compressing the manual page ${program}.1"
                     VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/docs/vectors.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DLT_PACKAGE_NAME})

# The Debian package: `cpack -G DEB` in the build tree (./dev.sh package). Depends lists the
# shared libraries the installed files really link, as dpkg-shlibdeps finds them
# (libgnutls30 through libdl_tls.so).
set(CPACK_PACKAGE_NAME ${DLT_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Device login tools developers")
set(CPACK_PACKAGE_CONTACT "Device login tools developers <device-login-tools@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test client, stand-in server and load tool for device login")
# CPack puts the summary first and a space before each line: a line of its own that starts
# with a space stays as written (the list), an empty one separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tools for a token server's device-login endpoint, whose requests and replies
travel in envelopes sealed with AES-256-CBC under a shared secret:

 test_device_login    one login exchange against http://127.0.0.1:8080,
                      with a report of every stage
 device_login         the same exchange against any server (https, proxies),
                      a conformance check, sustained load with honest latency
                      and the merge of several load runs' HdrHistogram logs
 device_login_server  a stand-in server for local runs
 envelope_cipher      seals and opens envelopes by hand

The shared secret comes from the environment, never from the command line.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Installed under /usr, as a package must, whatever this build's own install prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
