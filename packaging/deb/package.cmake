# The Debian package (`make deb`, or `cpack -G DEB` in a build configured
# with VARNELLE_DEB=ON and the prefix /usr): the three executables, the state
# and log directories, the systemd units where systemd looks for a package's
# units, and maintainer scripts that enable the services on install and, on
# removal, stop them and switch the charger input back on before the helper
# goes.
option(VARNELLE_DEB "Install for the Debian package: units in /lib/systemd/system, package documentation" OFF)
set(_deb ${CMAKE_CURRENT_LIST_DIR})
set(_deb_out ${CMAKE_BINARY_DIR}/deb)
# The package's contact, in the control file and the changelog. The default's
# domain is reserved as one that never resolves: a packager who ships the
# package sets a real address.
set(VARNELLE_DEB_MAINTAINER "Varnelle developers <varnelle@varnelle.invalid>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

if(VARNELLE_DEB)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/varnelle-daemon@.service
                ${CMAKE_BINARY_DIR}/packaging/varnelle-watchdog.service
          DESTINATION /lib/systemd/system)
  # A native package (Varnelle is its own upstream): its one changelog is
  # changelog.gz.
  configure_file(${_deb}/changelog ${_deb_out}/changelog @ONLY)
  add_custom_command(OUTPUT ${_deb_out}/changelog.gz
                     COMMAND gzip -9nf -k ${_deb_out}/changelog
                     DEPENDS ${_deb_out}/changelog)
  add_custom_target(deb_changelog ALL DEPENDS ${_deb_out}/changelog.gz)
  install(FILES ${_deb}/copyright ${_deb_out}/changelog.gz DESTINATION share/doc/varnelle)
  install(FILES ${_deb}/lintian-overrides DESTINATION share/lintian/overrides RENAME varnelle)
endif()

# The maintainer scripts get the functions they share written into them.
file(READ ${_deb}/common.sh _deb_common)
foreach(_script postinst prerm postrm)
  file(READ ${_deb}/${_script}.in _text)
  string(REPLACE "#COMMON#" "${_deb_common}" _text "${_text}")
  file(WRITE ${_deb_out}/${_script} "${_text}")
endforeach()
file(COPY ${_deb}/config ${_deb}/templates DESTINATION ${_deb_out})
file(CHMOD ${_deb_out}/postinst ${_deb_out}/prerm ${_deb_out}/postrm ${_deb_out}/config
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD ${_deb_out}/templates PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_deb}/common.sh ${_deb}/postinst.in ${_deb}/prerm.in ${_deb}/postrm.in ${_deb}/config ${_deb}/templates)

set(CPACK_PACKAGE_NAME varnelle)
set(CPACK_PACKAGE_VENDOR "Varnelle")
set(CPACK_PACKAGE_CONTACT "${VARNELLE_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "battery charge limiter")
set(CPACK_PACKAGE_DESCRIPTION
    "Varnelle holds a laptop battery between a lower and an upper charge\npercentage by switching the charger's input off and on through the\nkernel's power-supply class. A recovery watchdog switches the input back\non whenever the daemon stops, and removing the package does too.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The state directory and the units have absolute destinations: staged
# under DESTDIR, never written to this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "debconf (>= 0.5) | debconf-2.0")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_deb_out}/config ${_deb_out}/templates ${_deb_out}/postinst ${_deb_out}/prerm ${_deb_out}/postrm)
set(CPACK_GENERATOR DEB)
include(CPack)
