# package-config.cmake: what each CPack generator packs: the Linux program
# in the .deb (with the copyright and changelog Debian asks for) and the
# .tar.gz, the DOS program alone in the .zip.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL dos)
  set(CPACK_PACKAGE_FILE_NAME "brasquel-${CPACK_PACKAGE_VERSION}-dos")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # Without it the .deb would have no Depends at all.
  find_program(BRASQUEL_SHLIBDEPS dpkg-shlibdeps)
  if(NOT BRASQUEL_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps (Debian's dpkg-dev) gives the .deb its Depends: "
      "apt-get install dpkg-dev")
  endif()
  set(CPACK_COMPONENTS_ALL host debian)
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
else()
  set(CPACK_COMPONENTS_ALL host)
  set(CPACK_PACKAGE_FILE_NAME "brasquel-${CPACK_PACKAGE_VERSION}-linux-${CPACK_BRASQUEL_ARCH}")
endif()
