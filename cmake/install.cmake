# What `cmake --install` puts where, and the Debian package CPack makes of it (host build only).
# The tool goes to bin/; the libraries it and the host module load, to a private lib/vorlen/ that the
# programs find through a RUNPATH relative to themselves, so the installed tree runs wherever it is put
# (a public lib/ would want ldconfig triggers, an absolute RUNPATH would tie it to one prefix).
set(VORLEN_PACKAGE_NAME vorlen-event-log-messages)
set(VORLEN_PRIVATE_LIBDIR lib/vorlen)
set(VORLEN_DOCDIR share/doc/${VORLEN_PACKAGE_NAME})
set(VORLEN_MAINTAINER "The VorlenEventLogMessages developers <developers@vorlen.example>"
  CACHE STRING "The Debian package's Maintainer field")
# The Windows DLL, installed to share/vorlen/ when it has been built: the file VORLEN_WIN64_DLL names
# (at configure time), else what the win64 preset builds.
if(DEFINED ENV{VORLEN_WIN64_DLL} AND NOT "$ENV{VORLEN_WIN64_DLL}" STREQUAL "")
  set(default_dll "$ENV{VORLEN_WIN64_DLL}")
else()
  set(default_dll "${PROJECT_SOURCE_DIR}/build/win64/module/VorlenEventLogMessages.dll")
endif()
set(VORLEN_INSTALL_WIN64_DLL "${default_dll}" CACHE FILEPATH
  "The Windows DLL installed to share/vorlen/ (skipped when the file does not exist at install time)")

set(library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set_target_properties(regscript PROPERTIES INSTALL_RPATH "$ORIGIN/../${VORLEN_PRIVATE_LIBDIR}")
set_target_properties(VorlenEventLogMessages PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS regscript RUNTIME DESTINATION bin)
install(TARGETS vorlen_platform VorlenEventLogMessages
  LIBRARY DESTINATION ${VORLEN_PRIVATE_LIBDIR} PERMISSIONS ${library_permissions})
install(FILES ${VORLEN_INSTALL_WIN64_DLL} DESTINATION share/vorlen PERMISSIONS ${library_permissions} OPTIONAL)

# Man pages, completion and documents (tools/regscript makes the first two from the tool's declarations).
foreach(page IN LISTS REGSCRIPT_MAN_PAGES)
  string(REGEX MATCH "[0-9]$" section "${page}")
  install(FILES ${page}.gz DESTINATION share/man/man${section})
endforeach()
install(FILES ${REGSCRIPT_DOCS_DIR}/regscript.bash-completion
  DESTINATION share/bash-completion/completions RENAME regscript)

# The copyright file in Debian's machine-readable form, its license text taken from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX REPLACE "^MIT License\n\n(Copyright \\(c\\) )?([^\n]*)\n\n" "" license_body "${license_text}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license_text}")
set(copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n+$" "" license_body "${license_body}")
string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
file(WRITE ${CMAKE_BINARY_DIR}/package/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${PROJECT_NAME}\n\n"
  "Files: *\nCopyright: ${copyright_holder}\nLicense: Expat\n ${license_body}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# The package's changelog, in Debian's form, from CHANGELOG.md.
set(debian_changelog ${CMAKE_BINARY_DIR}/package/changelog)
add_custom_command(OUTPUT ${debian_changelog}.gz
  COMMAND regscript_docs debian-changelog ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${VORLEN_PACKAGE_NAME}
    ${VORLEN_MAINTAINER} ${debian_changelog}
  COMMAND gzip -9nf ${debian_changelog}
  DEPENDS regscript_docs ${PROJECT_SOURCE_DIR}/CHANGELOG.md VERBATIM)
add_custom_target(package_documents ALL DEPENDS ${debian_changelog}.gz)
install(FILES ${CMAKE_BINARY_DIR}/package/copyright ${debian_changelog}.gz ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${VORLEN_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/script-language.md)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/script-language.md DESTINATION ${VORLEN_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/regscript/example_script.txt DESTINATION ${VORLEN_DOCDIR}/examples)

# The Debian package: `cpack --config build/host/CPackConfig.cmake` (scripts/package.sh runs it).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VORLEN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "registry scripts and event-log message module, run without Windows")
set(CPACK_PACKAGE_DESCRIPTION "regscript runs registry scripts and registers modules against a
registry kept in registry-editor text files and in Windows registry hive
files. It runs a Windows DLL's own registration code through its image
loader. The package carries the VorlenEventLogMessages DLL, the event-log
message file of the Vorlen Network Service, and its host library.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORLEN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package lands in build/host/package/ (cpack -B DIR puts it elsewhere).
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# CPack adds maintainer scripts that run ldconfig for any library below /usr/lib, private ones too;
# the package is rewritten without them (cmake/package_without_ldconfig.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_without_ldconfig.cmake)
include(CPack)
