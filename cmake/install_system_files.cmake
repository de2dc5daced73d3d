# Run by `cmake --install` (and cpack) for a component: installs the files that live in the
# system's folders. The prefix given at install time is only known here: to the configured
# prefix they go to the system folders (through DESTDIR when set); to another prefix they go
# under it too, so that nothing outside it is written, and the units name its programs.
# Set by the caller: ZX_COMPONENT, ZX_CONFIGURED_PREFIX, ZX_SOURCE_DIR, ZX_BINARY_DIR,
# ZX_UNITS, ZX_PACKAGE, ZX_UNITDIR, ZX_SYSUSERSDIR, ZX_POLKITDIR, ZX_DOCDIR, ZX_OVERRIDESDIR.
set(zx_prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT zx_prefix STREQUAL ZX_CONFIGURED_PREFIX)
  set(ZX_UNITDIR "${zx_prefix}/lib/systemd/system")
  set(ZX_SYSUSERSDIR "${zx_prefix}/lib/sysusers.d")
  set(ZX_POLKITDIR "${zx_prefix}/share/polkit-1/rules.d")
  set(ZX_DOCDIR "${zx_prefix}/share/doc")
  set(ZX_OVERRIDESDIR "${zx_prefix}/share/lintian/overrides")
endif()
set(zx_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(ZX_COMPONENT STREQUAL "station")
  # A folder of this install's own: installs from one build run side by side (the package
  # beside the deploy tests, an install to another prefix), and a unit written for one of
  # them while another copied it went in empty (masked) or naming the other's programs.
  string(RANDOM LENGTH 16 zx_run)
  set(zx_staging "${ZX_BINARY_DIR}/deploy/install/${zx_run}")
  file(MAKE_DIRECTORY "${zx_staging}")
  foreach(zx_unit IN LISTS ZX_UNITS)
    file(READ "${ZX_SOURCE_DIR}/deploy/systemd/${zx_unit}.service" zx_text)
    string(REPLACE "/opt/zarix/" "${zx_prefix}/" zx_text "${zx_text}")
    file(WRITE "${zx_staging}/${zx_unit}.service" "${zx_text}")
    file(INSTALL DESTINATION "${ZX_UNITDIR}" TYPE FILE ${zx_mode} FILES "${zx_staging}/${zx_unit}.service")
  endforeach()
  file(REMOVE_RECURSE "${zx_staging}")
  file(INSTALL DESTINATION "${ZX_SYSUSERSDIR}" TYPE FILE ${zx_mode}
       FILES "${ZX_SOURCE_DIR}/deploy/sysusers.d/zarix.conf")
  file(INSTALL DESTINATION "${ZX_POLKITDIR}" TYPE FILE ${zx_mode} FILES "${ZX_SOURCE_DIR}/deploy/polkit/zarix.rules")
endif()
# Each package's copyright, changelog and lintian overrides.
file(INSTALL DESTINATION "${ZX_DOCDIR}/${ZX_PACKAGE}" TYPE FILE ${zx_mode}
     FILES "${ZX_SOURCE_DIR}/deploy/debian/copyright" "${ZX_BINARY_DIR}/deploy/changelog.gz")
file(INSTALL DESTINATION "${ZX_OVERRIDESDIR}" TYPE FILE ${zx_mode}
     FILES "${ZX_SOURCE_DIR}/deploy/debian/${ZX_PACKAGE}.lintian-overrides" RENAME "${ZX_PACKAGE}")
