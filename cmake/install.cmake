# Installing a station: the programs, the default scene, the service units with their system
# user and the one permission the measuring service needs; and the same tree as a Debian
# package (cpack). Included last, when every program's target exists.
#
#   cmake --install build                    # into /opt/zarix (and the system folders below)
#   DESTDIR=/tmp/x cmake --install build     # into a staging tree
#   cpack --config build/CPackConfig.cmake   # zarix_<version>_<arch>.deb

# /opt/zarix unless chosen: also in a build folder configured before this file existed,
# where CMake's default /usr/local is already in the cache.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED ZARIX_INSTALL_PREFIX_CHOSEN AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /opt/zarix CACHE PATH "Where the programs are installed" FORCE)
endif()
set(ZARIX_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
# System folders are absolute: systemd, sysusers and polkit read them there only.
set(ZARIX_SYSTEMD_UNITDIR /lib/systemd/system CACHE PATH "Where the service units are installed")
set(ZARIX_SYSUSERSDIR /usr/lib/sysusers.d CACHE PATH "Where the system user's sysusers.d file is installed")
set(ZARIX_POLKIT_RULESDIR /usr/share/polkit-1/rules.d CACHE PATH "Where the polkit rule is installed")

# Every deliverable that this checkout builds, and the two tools a station is set up with.
set(ZARIX_PROGRAMS Vandor Linvara Quilvex Dorvenna Pelbrix Pultara Extrova Faultra Tonprobe
                   conhue conspan Calorel svcctl reg)
set(ZARIX_UNITS Vandor Linvara Quilvex Quilvex2 Dorvenna)

# `deliverables` builds what runs a station (and what run.sh runs), no tests or benchmarks.
add_custom_target(deliverables)
set(zarix_installed_programs "")
foreach(program IN LISTS ZARIX_PROGRAMS)
  if(TARGET ${program})
    add_dependencies(deliverables ${program})
    list(APPEND zarix_installed_programs ${program})
  endif()
endforeach()
if(zarix_installed_programs)
  install(TARGETS ${zarix_installed_programs} RUNTIME DESTINATION bin)
endif()
if(TARGET vexo)
  add_dependencies(deliverables vexo)
  install(TARGETS vexo LIBRARY DESTINATION lib)
endif()

install(FILES sim/scenes/default.scene DESTINATION share/zarix/scenes)
install(FILES README.md DESTINATION share/doc/zarix)

# The units in deploy/systemd name the programs under /opt/zarix; another prefix is written in.
foreach(unit IN LISTS ZARIX_UNITS)
  set(source ${CMAKE_SOURCE_DIR}/deploy/systemd/${unit}.service)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "/opt/zarix/" "${CMAKE_INSTALL_PREFIX}/" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/deploy/systemd/${unit}.service "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/deploy/systemd/${unit}.service DESTINATION ${ZARIX_SYSTEMD_UNITDIR})
endforeach()
install(FILES deploy/sysusers.d/zarix.conf DESTINATION ${ZARIX_SYSUSERSDIR})
install(FILES deploy/polkit/zarix.rules DESTINATION ${ZARIX_POLKIT_RULESDIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarix)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_VENDOR Zarix)
set(CPACK_PACKAGE_CONTACT "Zarix station maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SODAR wind profiler: measuring service, relay services, operator program and tools")
set(CPACK_PACKAGE_DESCRIPTION
    "The measuring service Vandor drives the SODAR and writes wind profiles; the relay services carry commands, data lines and messages to hosts and archives; Pultara is the operator program. Services run under systemd as the system user zarix with their state in /var/lib/zarix.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd")
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

# Tests of the installed tree, the units and a station set up as the README says. They use
# what the build made; test.sh builds everything before it runs them. The sanitizer build
# checks the same programs; these run once, in the normal build. The package is checked by
# deploy/tests/package.sh, which test.sh runs after ctest: cpack with dpkg-shlibdeps takes
# longer than a test here should.
if(ZARIX_SANITIZE OR ZARIX_TSAN)
  return()
endif()
set(zarix_deploy_env ZARIX_SOURCE_DIR=${CMAKE_SOURCE_DIR} ZARIX_BUILD_DIR=${CMAKE_BINARY_DIR}
    ZARIX_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX} ZARIX_SYSTEMD_UNITDIR=${ZARIX_SYSTEMD_UNITDIR})
foreach(check IN ITEMS install_tree units station)
  add_test(NAME deploy_${check} COMMAND ${CMAKE_SOURCE_DIR}/deploy/tests/${check}.sh)
  set_tests_properties(deploy_${check} PROPERTIES ENVIRONMENT "${zarix_deploy_env}" TIMEOUT 120
                       SKIP_RETURN_CODE 77)
endforeach()
