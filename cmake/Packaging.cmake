# What `cmake --install` puts where (the program, its desktop entry, icons, manual page, the
# snapshot timer's systemd units, and the copyright and changelog a Debian package carries) and
# the Debian package that `cpack -G DEB` builds from the same install rules.
include(GNUInstallDirs)

set(QM_PACKAGE_MAINTAINER "Quillmere maintainers <maintainers@quillmere.example>"
  CACHE STRING "Maintainer named in the Debian package and its changelog")
set(QM_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/quillmere)

install(TARGETS quillmere quillmere-count RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES data/desktop/quillmere.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY data/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES data/debian/copyright DESTINATION ${QM_DOCDIR})

# The snapshot timer, its service and their settings, for a user to copy into
# ~/.config/systemd/user/. The service names the program where it is installed: the prefix is
# known only when installing (cpack installs into /usr), so the unit is made then.
install(FILES packaging/systemd/quillmere-snapshot.timer packaging/systemd/quillmere-snapshot.env
  DESTINATION ${QM_DOCDIR})
set(qm_unit_in ${CMAKE_CURRENT_SOURCE_DIR}/packaging/systemd/quillmere-snapshot.service.in)
set(qm_unit ${CMAKE_CURRENT_BINARY_DIR}/packaging/quillmere-snapshot.service)
install(CODE "
  file(READ \"${qm_unit_in}\" qm_text)
  string(REPLACE \"@QM_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" qm_text
         \"\${qm_text}\")
  file(WRITE \"${qm_unit}\" \"\${qm_text}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QM_DOCDIR}\" TYPE FILE FILES \"${qm_unit}\")
")

# The manual page and changelog are compressed as Debian wants them: gzip -9, no name or time
# stamp in the header, so the same sources give the same package.
set(qm_gzipped "")
foreach(src data/quillmere.1 data/quillmere-count.1 data/debian/changelog)
  cmake_path(GET src FILENAME doc)
  configure_file(${src} ${CMAKE_CURRENT_BINARY_DIR}/${doc} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${doc}.gz
    COMMAND gzip -9nfk ${doc}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${doc}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  list(APPEND qm_gzipped ${CMAKE_CURRENT_BINARY_DIR}/${doc}.gz)
endforeach()
add_custom_target(quillmere_docs ALL DEPENDS ${qm_gzipped})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmere.1.gz ${CMAKE_CURRENT_BINARY_DIR}/quillmere-count.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${QM_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "Quillmere maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "browser for directory trees that counts their objects")
# Lines stay under 80 columns in the package's control file.
set(CPACK_PACKAGE_DESCRIPTION
  "Quillmere shows one container of a directory tree at a time: its
sub-containers and all its objects. It goes down into containers and up
again, switches between trees, and counts the objects below a container or
below every container of its subtree. Its subtree report, in the window and
from the command line (quillmere-count), shows where the objects are, by
container and by class, as a tree, a treemap, CSV or JSON.
It reaches LDAP v3 servers through libldap, or LDIF files served from
memory; without a configuration it shows a built-in demo workstation.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, so dpkg-shlibdeps cannot see them: Qt's X11 platform plugin, and the font that
# stands in for the window's Arial with the same metrics.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
