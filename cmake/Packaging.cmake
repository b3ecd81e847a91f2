# Install rules and the Debian packages (cpack -G DEB in a build configured with
# CMAKE_INSTALL_PREFIX=/usr; scripts/test-packaging.sh builds and checks them).
#
# One package per part, the Debian way:
#   libzemko0, libcorinstl0  the two shared libraries, named after their SONAMEs
#   quillo-dev               headers, the .so links and a pkg-config file for each library
#   quillo                   the command line (with its emulated handheld)
#   quillo-install           the application, its desktop entry, icon, file types and metainfo
# The line simulator serves tests and benchmarks and is in no package.
set(QUILLO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# Install rules that name no component belong to the command line's package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME quillo)

install(TARGETS zemko LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libzemko0
        NAMELINK_COMPONENT dev)
install(TARGETS corinstl LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libcorinstl0
        NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/engine/include/corinstl.h ${PROJECT_SOURCE_DIR}/link/include/zemko.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
foreach(lib corinstl zemko)
  configure_file(${QUILLO_PACKAGING_DIR}/pkgconfig/${lib}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT dev)
endforeach()

install(TARGETS quillo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillo)
install(FILES ${QUILLO_PACKAGING_DIR}/devices.ini ${QUILLO_PACKAGING_DIR}/udev/60-quillo-serial.rules
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillo/examples COMPONENT quillo)
# Shell completions of the command line, where Debian's bash-completion, zsh and fish look for them.
install(FILES ${QUILLO_PACKAGING_DIR}/completions/quillo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quillo COMPONENT quillo)
install(FILES ${QUILLO_PACKAGING_DIR}/completions/_quillo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT quillo)
install(FILES ${QUILLO_PACKAGING_DIR}/completions/quillo.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT quillo)

if(TARGET quillo-install)
  install(TARGETS quillo-install RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quillo-install)
  install(FILES ${QUILLO_PACKAGING_DIR}/quillo-install.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT quillo-install)
  install(FILES ${QUILLO_PACKAGING_DIR}/quillo.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT quillo-install)
  install(FILES ${QUILLO_PACKAGING_DIR}/quillo-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          RENAME quillo.xml COMPONENT quillo-install)
  install(FILES ${QUILLO_PACKAGING_DIR}/org.quillo.InstallManager.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT quillo-install)
endif()

# Manual pages and the Debian changelog go out compressed, as Debian installs them.
function(quillo_gzip source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
                     COMMAND gzip -9nc ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()
set(QUILLO_GZ_FILES)
foreach(page quillo quillo-install)
  set(gz ${PROJECT_BINARY_DIR}/packaging/${page}.1.gz)
  quillo_gzip(${QUILLO_PACKAGING_DIR}/man/${page}.1 ${gz})
  list(APPEND QUILLO_GZ_FILES ${gz})
endforeach()
set(QUILLO_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
quillo_gzip(${QUILLO_PACKAGING_DIR}/debian/changelog ${QUILLO_CHANGELOG_GZ})
add_custom_target(quillo_packaging_files ALL DEPENDS ${QUILLO_GZ_FILES} ${QUILLO_CHANGELOG_GZ})
install(FILES ${PROJECT_BINARY_DIR}/packaging/quillo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT quillo)
if(TARGET quillo-install)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/quillo-install.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT quillo-install)
endif()

# Debian package names of the components.
set(QUILLO_DEB_COMPONENTS libzemko0 libcorinstl0 dev quillo)
if(TARGET quillo-install)
  list(APPEND QUILLO_DEB_COMPONENTS quillo-install)
endif()
foreach(component ${QUILLO_DEB_COMPONENTS})
  if(component STREQUAL "dev")
    set(package quillo-dev)
  else()
    set(package ${component})
  endif()
  install(FILES ${QUILLO_PACKAGING_DIR}/debian/copyright ${QUILLO_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillo)
# CPack puts any other summary before each package's own description; the first line of the
# descriptions below is each package's synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR "Quillo Install Manager developers")
set(CPACK_PACKAGE_CONTACT "Quillo Install Manager developers <quillo-devel@example.org>")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QUILLO_DEB_COMPONENTS})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found in the staging tree; the component dependencies below name them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/link ${PROJECT_BINARY_DIR}/engine)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# The libraries register with ldconfig through a trigger, not maintainer scripts: CPack writes
# scripts that call ldconfig unless the package brings its own, so these do nothing.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/triggers "activate-noawait ldconfig\n")
foreach(script postinst postrm)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/${script}
       "#!/bin/sh\nset -e\n# ldconfig runs through the package's trigger.\nexit 0\n")
endforeach()
set(QUILLO_LIB_CONTROL ${PROJECT_BINARY_DIR}/packaging/triggers ${PROJECT_BINARY_DIR}/packaging/postinst
    ${PROJECT_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_LIBZEMKO0_PACKAGE_CONTROL_EXTRA ${QUILLO_LIB_CONTROL})
set(CPACK_DEBIAN_LIBCORINSTL0_PACKAGE_CONTROL_EXTRA ${QUILLO_LIB_CONTROL})
set(CPACK_DEBIAN_LIBZEMKO0_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBCORINSTL0_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)

set(CPACK_COMPONENT_LIBCORINSTL0_DEPENDS libzemko0)
set(CPACK_COMPONENT_DEV_DEPENDS libzemko0 libcorinstl0)
set(CPACK_COMPONENT_QUILLO_DEPENDS libzemko0 libcorinstl0)
set(CPACK_COMPONENT_QUILLO-INSTALL_DEPENDS libzemko0 libcorinstl0)

set(CPACK_DEBIAN_LIBZEMKO0_DESCRIPTION "serial link library of the Quillo Install Manager
libzemko speaks the Quillo handheld's serial protocol: its commands, the
checksummed robust packets and file transfers in both directions, over a
serial or infrared line. It also serves directories as an emulated handheld.")
set(CPACK_DEBIAN_LIBCORINSTL0_DESCRIPTION "installer engine library of the Quillo Install Manager
libcorinstl reads the Quillo handheld's software packages (.tpk, .tpx) and
its install table, plans installs and removals, and carries them out onto the
handheld over libzemko or onto a memory card in the PC's card reader.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the Quillo Install Manager libraries
The C headers, the .so links and pkg-config files of libcorinstl, the
installer engine, and of libzemko, the serial link library of the Quillo
handheld.")
set(CPACK_DEBIAN_QUILLO_DESCRIPTION "install software on a Quillo handheld from the command line
The command quillo installs and removes the Quillo handheld's software
packages (.tpk and .tpx files) on its main memory or memory card over a
serial or infrared line, or on a memory card in the PC's card reader. It
lists what is installed, builds packages, checks the serial setup, and can
stand in for a handheld on a pseudo-terminal.")
set(CPACK_DEBIAN_QUILLO-INSTALL_DESCRIPTION "install software on a Quillo handheld (desktop application)
Quillo Install Manager is the window application for installing and removing
the Quillo handheld's software packages (.tpk, .tpx): tick the packages of a
folder, see what is installed, and remove it again, on the handheld over a
serial or infrared line or on a memory card in the PC's card reader.")
set(CPACK_DEBIAN_QUILLO-INSTALL_PACKAGE_SECTION utils)
include(CPack)
