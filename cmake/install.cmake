# Installing a station: the programs, the default scene, the service units with their system
# user and the one permission the measuring service needs; and the same tree as a Debian
# package (cpack). Included last, when every program's target exists.
#
#   cmake --install build                    # into /opt/zarix (and the system folders below)
#   DESTDIR=/tmp/x cmake --install build     # into a staging tree
#   cmake --install build --prefix P         # everything under P (see below)
#   cpack --config build/CPackConfig.cmake   # zarix_<version>_<arch>.deb and zarix-operator_...

# /opt/zarix unless chosen: also in a build folder configured before this file existed,
# where CMake's default /usr/local is already in the cache.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR
   (NOT DEFINED ZARIX_INSTALL_PREFIX_CHOSEN AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
  set(CMAKE_INSTALL_PREFIX /opt/zarix CACHE PATH "Where the programs are installed" FORCE)
endif()
set(ZARIX_INSTALL_PREFIX_CHOSEN ON CACHE INTERNAL "")
# System folders are absolute: systemd, sysusers, polkit and the package tools read them
# there only. They are used when the install goes to the configured prefix (also through
# DESTDIR); `cmake --install --prefix P` to another prefix puts these files under P too
# (P/lib/systemd/system, ...) and writes P into the units, so that nothing outside P is
# touched and the units name the programs that were installed.
set(ZARIX_SYSTEMD_UNITDIR /lib/systemd/system CACHE PATH "Where the service units are installed")
set(ZARIX_SYSUSERSDIR /usr/lib/sysusers.d CACHE PATH "Where the system user's sysusers.d file is installed")
set(ZARIX_POLKIT_RULESDIR /usr/share/polkit-1/rules.d CACHE PATH "Where the polkit rule is installed")
set(ZARIX_DOCDIR /usr/share/doc CACHE PATH "Where the packages' copyright and changelog are installed")
set(ZARIX_LINTIAN_OVERRIDESDIR /usr/share/lintian/overrides CACHE PATH "Where the packages' lintian overrides are installed")

# Every deliverable that this checkout builds, and the two tools a station is set up with.
# The station's programs run on the instrument PC without windows; the operator's two
# window programs (and Qt with them) come in a package of their own.
set(ZARIX_STATION_PROGRAMS Vandor Linvara Quilvex Dorvenna Pelbrix Extrova Faultra Tonprobe
                           conhue conspan svcctl reg)
set(ZARIX_OPERATOR_PROGRAMS Pultara Calorel)
set(ZARIX_PROGRAMS ${ZARIX_STATION_PROGRAMS} ${ZARIX_OPERATOR_PROGRAMS})
set(ZARIX_UNITS Vandor Linvara Quilvex Quilvex2 Dorvenna)
set(ZARIX_STATION_PACKAGE zarix)
set(ZARIX_OPERATOR_PACKAGE zarix-operator)

# `deliverables` builds what runs a station (and what run.sh runs), no tests or benchmarks.
add_custom_target(deliverables)
foreach(component IN ITEMS station operator)
  string(TOUPPER ${component} upper)
  set(installed "")
  foreach(program IN LISTS ZARIX_${upper}_PROGRAMS)
    if(TARGET ${program})
      add_dependencies(deliverables ${program})
      list(APPEND installed ${program})
    endif()
  endforeach()
  if(installed)
    install(TARGETS ${installed} RUNTIME DESTINATION bin COMPONENT ${component})
  endif()
endforeach()
if(TARGET vexo)
  add_dependencies(deliverables vexo)
  install(TARGETS vexo LIBRARY DESTINATION lib COMPONENT station)
  install(FILES tools/vexo/vexo.h DESTINATION include COMPONENT station)
endif()

install(FILES sim/scenes/default.scene DESTINATION share/zarix/scenes COMPONENT station)
install(FILES README.md DESTINATION share/doc/zarix COMPONENT station)

# The Debian changelog, compressed as the policy wants it (gzip -9, no name or time in it).
set(zarix_changelog_gz ${CMAKE_BINARY_DIR}/deploy/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/debian/changelog)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/deploy)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/deploy/debian/changelog
                OUTPUT_FILE ${zarix_changelog_gz} RESULT_VARIABLE zarix_gzip_rc)
if(NOT zarix_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of deploy/debian/changelog failed")
endif()

# The system files, at install time (cmake/install_system_files.cmake): the prefix given to
# `cmake --install --prefix` is only known then.
foreach(unit IN LISTS ZARIX_UNITS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/deploy/systemd/${unit}.service)
endforeach()
foreach(component IN ITEMS station operator)
  string(TOUPPER ${component} upper)
  install(CODE "
    set(ZX_COMPONENT [[${component}]])
    set(ZX_PACKAGE [[${ZARIX_${upper}_PACKAGE}]])
    set(ZX_CONFIGURED_PREFIX [[${CMAKE_INSTALL_PREFIX}]])
    set(ZX_SOURCE_DIR [[${CMAKE_SOURCE_DIR}]])
    set(ZX_BINARY_DIR [[${CMAKE_BINARY_DIR}]])
    set(ZX_UNITS [[${ZARIX_UNITS}]])
    set(ZX_UNITDIR [[${ZARIX_SYSTEMD_UNITDIR}]])
    set(ZX_SYSUSERSDIR [[${ZARIX_SYSUSERSDIR}]])
    set(ZX_POLKITDIR [[${ZARIX_POLKIT_RULESDIR}]])
    set(ZX_DOCDIR [[${ZARIX_DOCDIR}]])
    set(ZX_OVERRIDESDIR [[${ZARIX_LINTIAN_OVERRIDESDIR}]])
    include([[${CMAKE_SOURCE_DIR}/cmake/install_system_files.cmake]])
  " COMPONENT ${component})
endforeach()

# The Debian packages: the station (services and tools without windows) and the operator
# program with the heater control (Qt), one .deb each.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zarix)
set(CPACK_PACKAGE_CONTACT "Zarix station maintainers <stations@zarix.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL station operator)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_STATION_PACKAGE_NAME ${ZARIX_STATION_PACKAGE})
set(CPACK_DEBIAN_STATION_PACKAGE_SECTION science)
set(CPACK_DEBIAN_STATION_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_STATION_PACKAGE_RECOMMENDS "polkitd")
set(CPACK_DEBIAN_STATION_PACKAGE_SUGGESTS "${ZARIX_OPERATOR_PACKAGE}")
set(CPACK_COMPONENT_STATION_DESCRIPTION
    "SODAR wind profiler station: services and tools
The measuring service Vandor drives the SODAR and writes wind profiles.
The relay services carry commands, data lines and messages to hosts and
archives. Tools check the sound cards, send data sets and error reports,
and set up the registry store (reg) and the services (svcctl).

The services run under systemd as the system user zarix, with their state
in /var/lib/zarix.")
set(CPACK_DEBIAN_STATION_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)

set(CPACK_DEBIAN_OPERATOR_PACKAGE_NAME ${ZARIX_OPERATOR_PACKAGE})
set(CPACK_DEBIAN_OPERATOR_PACKAGE_SECTION science)
set(CPACK_COMPONENT_OPERATOR_DESCRIPTION
    "SODAR wind profiler: operator program and heater control
Pultara edits the parameters, parameter sets and schedule of a Zarix SODAR
station and shows its state, through the station's communication service
(locally or over the network). Calorel edits the heating of the RASS
antenna. Both are Qt window programs.")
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
