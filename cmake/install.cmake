# Install rules: the public header, the shared object, the kess host and
# its launcher kessmenu with their man pages, kess's shell completions and
# the agent's user units, the documentation, and the metadata
# through which other builds find them (pkg-config's kessarin.pc and CMake's
# kessarin package). The Python binding installs itself (bindings/python).
# Nothing test-only is installed.
include(CMakePackageConfigHelpers)

install(TARGETS kessarin EXPORT kessarinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
)
install(FILES ${PROJECT_SOURCE_DIR}/include/kessarin.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)
if(TARGET kess)
  # The host finds the library beside it in the prefix, wherever that is.
  set_target_properties(kess PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS kess RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The launcher that picks an entry in a menu and copies it, beside kess.
  set(kess_dir ${PROJECT_SOURCE_DIR}/programs/kess)
  install(PROGRAMS ${kess_dir}/contrib/kessmenu
    DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Their man pages and kess's completion scripts, where bash-completion, zsh
  # and fish look for them. zsh looks in share/zsh/site-functions below
  # /usr/local; Debian's zsh looks in share/zsh/vendor-completions below /usr
  # for what packages install.
  set(KESS_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
    CACHE STRING "Where kess's zsh completion is installed")
  install(FILES ${PROJECT_BINARY_DIR}/programs/kess/kess.1
    ${kess_dir}/contrib/kessmenu.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${kess_dir}/completion/kess.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME kess)
  install(FILES ${kess_dir}/completion/_kess
    DESTINATION ${KESS_ZSH_COMPLETION_DIR})
  install(FILES ${kess_dir}/completion/kess.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  # The agent's systemd user units, where systemd looks for a package's
  # user units; the service names kess by its installed path.
  set(KESS_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${kess_dir}/systemd/kess-agent.service
    ${PROJECT_BINARY_DIR}/programs/kess/kess-agent.service @ONLY)
  install(FILES ${kess_dir}/systemd/kess-agent.socket
    ${PROJECT_BINARY_DIR}/programs/kess/kess-agent.service
    DESTINATION lib/systemd/user)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
)

set(KESS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kessarin)
install(EXPORT kessarinTargets
  NAMESPACE kessarin::
  DESTINATION ${KESS_CMAKE_DIR}
)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/kessarinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kessarinConfig.cmake
  INSTALL_DESTINATION ${KESS_CMAKE_DIR}
)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/kessarinConfigVersion.cmake
  COMPATIBILITY SameMinorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/kessarinConfig.cmake
  ${PROJECT_BINARY_DIR}/kessarinConfigVersion.cmake
  DESTINATION ${KESS_CMAKE_DIR}
)

# pkg-config wants absolute directories; a relative install directory is
# taken below the prefix, which `cmake --install --prefix` may change, so
# the file is written at install time.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_PREFIX \"\${prefix}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(KESS_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  else()
    set(KESS_PC_LIBDIR \"\${prefix}/${CMAKE_INSTALL_LIBDIR}\")
  endif()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KESS_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  else()
    set(KESS_PC_INCLUDEDIR \"\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
  endif()
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/kessarin.pc.in\"
                 \"${PROJECT_BINARY_DIR}/kessarin.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/kessarin.pc\"
       DESTINATION \"\${prefix}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")
