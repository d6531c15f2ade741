# Installation and the Debian package: the executable, its manual page, the bash and
# zsh completions, the systemd user units and the Debian documents. scripts/package
# builds the package; tests/package checks it.
include(GNUInstallDirs)

set(QM_PACKAGING_SOURCE ${PROJECT_SOURCE_DIR}/packaging)
set(QM_PACKAGING_BINARY ${PROJECT_BINARY_DIR}/packaging)

# `make install` and CPack install what has been built; they do not build everything
# first (`all` includes the local service and other test helpers).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Debian compresses manual pages and changelogs with gzip -9n: no name or time stamp
# inside, so that the same source gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(qm_gzipped)
foreach(pair "quillmoth.1;quillmoth.1.gz" "changelog;changelog.Debian.gz")
  list(GET pair 0 source)
  list(GET pair 1 output)
  add_custom_command(OUTPUT ${QM_PACKAGING_BINARY}/${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_PACKAGING_BINARY}
    COMMAND sh -c "${GZIP_EXECUTABLE} -9nc \"$1\" > \"$2\"" sh ${QM_PACKAGING_SOURCE}/${source} ${QM_PACKAGING_BINARY}/${output}
    DEPENDS ${QM_PACKAGING_SOURCE}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
  list(APPEND qm_gzipped ${QM_PACKAGING_BINARY}/${output})
endforeach()
add_custom_target(quillmoth_packaging ALL DEPENDS ${qm_gzipped})

install(TARGETS quillmoth RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (CPack's) also drops the compiler's notes, as Debian's own
# packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillmoth\" COMMAND_ERROR_IS_FATAL ANY)
  endif()
")
install(FILES ${QM_PACKAGING_BINARY}/quillmoth.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QM_PACKAGING_SOURCE}/quillmoth.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quillmoth)
install(FILES ${QM_PACKAGING_SOURCE}/_quillmoth DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${QM_PACKAGING_SOURCE}/copyright ${QM_PACKAGING_BINARY}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillmoth)
# The static release build adds the overrides of its static executable.
set(qm_overrides ${QM_PACKAGING_SOURCE}/lintian-overrides)
if(QUILLMOTH_STATIC)
  file(READ ${QM_PACKAGING_SOURCE}/lintian-overrides qm_overrides_text)
  file(READ ${QM_PACKAGING_SOURCE}/lintian-overrides-static qm_overrides_static)
  set(qm_overrides ${QM_PACKAGING_BINARY}/lintian-overrides)
  file(WRITE ${qm_overrides} "${qm_overrides_text}${qm_overrides_static}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${QM_PACKAGING_SOURCE}/lintian-overrides ${QM_PACKAGING_SOURCE}/lintian-overrides-static)
endif()
install(FILES ${qm_overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quillmoth)
# The units name the executable by its installed path, known only when installing
# (CPack installs to /usr, `cmake --install` to the prefix given).
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  set(QUILLMOTH_EXECUTABLE \"\${bindir}/quillmoth\")
  foreach(unit quillmoth-tcp@.service quillmoth-up.service)
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/\${unit}\")
    message(STATUS \"Installing: \${dest}\")
    configure_file(\"${QM_PACKAGING_SOURCE}/\${unit}.in\" \"\${dest}\" @ONLY)
    file(CHMOD \"\${dest}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
")

# The Debian package. The version follows Debian's ordering: v0.0.5-alpha becomes
# 0.0.5~alpha, which sorts before the release 0.0.5.
string(REGEX REPLACE "^v" "" qm_deb_version "${QUILLMOTH_VERSION}")
string(REPLACE "-" "~" qm_deb_version "${qm_deb_version}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoth)
set(CPACK_PACKAGE_VERSION ${qm_deb_version})
set(CPACK_PACKAGE_CONTACT "quillmoth maintainers <maintainers@quillmoth.example>")
# Apache-2.0: the terms in LICENSE, and for the package in the copyright file.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# DESTDIR staging keeps CMAKE_INSTALL_PREFIX at /usr while installing, for the units.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUILLMOTH_WEBSITE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Debian architecture of the executable, also when cross-compiled (the release's
# aarch64 build makes the arm64 package on this machine).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
if(QUILLMOTH_STATIC)
  # A static executable depends on no shared library, so on no package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()
# CPack puts one blank before every line of the long description and wraps it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "client for public TCP and TLS tunnels to local services
quillmoth publishes a service that this machine can reach, by default a
port on the machine itself, on a public port of a tunnel server of the
hosted quillmoth service, without opening any inbound port. Public
connections reach the client over an SSH session carried in a WebSocket
over HTTPS, and the client joins each of them to the target by TCP or TLS.
.
The package holds the command, its manual page, bash and zsh completions
and systemd user units for one tunnel (quillmoth-tcp@PORT) and for the
tunnels of a file (quillmoth-up).")
include(CPack)
