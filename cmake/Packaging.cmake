# Install rules and the Debian package (cpack -G DEB).
set(QUILLO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS corinstl zemko LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS quillo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(QUILLO_BUILD_APP)
  install(TARGETS quillo-install RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The line simulator serves tests and benchmarks; it stays off the user's PATH.
install(TARGETS linesim RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quillo)
install(FILES ${PROJECT_SOURCE_DIR}/engine/include/corinstl.h ${PROJECT_SOURCE_DIR}/link/include/zemko.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${QUILLO_PACKAGING_DIR}/quillo-install.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QUILLO_PACKAGING_DIR}/quillo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${QUILLO_PACKAGING_DIR}/devices.ini DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Shell completions, where Debian's bash-completion, zsh and fish look for them.
install(FILES ${QUILLO_PACKAGING_DIR}/completions/quillo.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quillo)
install(FILES ${QUILLO_PACKAGING_DIR}/completions/_quillo DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${QUILLO_PACKAGING_DIR}/completions/quillo.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
# Manual pages go out compressed, as Debian installs them.
file(GLOB QUILLO_MAN_PAGES ${QUILLO_PACKAGING_DIR}/man/*.1)
set(QUILLO_MAN_GZ)
foreach(page ${QUILLO_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND gzip -9nc ${page} > ${gz}
                     DEPENDS ${page} VERBATIM)
  list(APPEND QUILLO_MAN_GZ ${gz})
endforeach()
if(QUILLO_MAN_GZ)
  add_custom_target(quillo_man_pages ALL DEPENDS ${QUILLO_MAN_GZ})
  install(FILES ${QUILLO_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillo)
set(CPACK_PACKAGE_VENDOR "Quillo Install Manager developers")
set(CPACK_PACKAGE_CONTACT "Quillo Install Manager developers <quillo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Install software packages on a Quillo handheld")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
