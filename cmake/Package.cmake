# The Debian package of the server side: aus-server, aus-release, the service
# unit, its configuration, the system user and the manual pages. CPack packs it
# from the build tree that the suite tested, so the package holds the very
# programs the tests ran; scripts/package builds it into build/package.
include(GNUInstallDirs)
set(aus_debian_dir ${PROJECT_SOURCE_DIR}/deploy/debian)

install(TARGETS aus-server aus-release RUNTIME DESTINATION bin)
# Absolute: the package is installed under /usr, but these belong where the
# system looks for them.
install(FILES ${aus_debian_dir}/aus-server.conf DESTINATION /etc/aus-server)
install(FILES ${aus_debian_dir}/aus-server.service DESTINATION /lib/systemd/system)
install(FILES ${aus_debian_dir}/sysusers.conf DESTINATION lib/sysusers.d RENAME aus-server.conf)

foreach(aus_page aus-server.8 aus-release.1)
  string(REGEX REPLACE ".*\\." "" aus_section "${aus_page}")
  set(aus_packed ${CMAKE_CURRENT_BINARY_DIR}/man/${aus_page}.gz)
  add_custom_command(OUTPUT ${aus_packed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9nc ${aus_debian_dir}/${aus_page} > ${aus_packed}
    DEPENDS ${aus_debian_dir}/${aus_page}
    VERBATIM)
  list(APPEND aus_man_pages ${aus_packed})
  install(FILES ${aus_packed} DESTINATION share/man/man${aus_section})
endforeach()
add_custom_target(aus_man_pages ALL DEPENDS ${aus_man_pages})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME aus-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Game update team <updates@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Game auto-update server and release signing tool")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "aus-server serves a game release to the game's launchers, which keep\n terminals up to date; aus-release makes keys and signs releases.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${aus_debian_dir}/conffiles ${aus_debian_dir}/postinst ${aus_debian_dir}/prerm ${aus_debian_dir}/postrm)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
