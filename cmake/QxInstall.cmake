# What `cmake --install` puts where, by GNUInstallDirs:
#   bin/                      dovemark, installhook-run
#   lib/                      libQXStack.so, libinstallhook.so
#   include/QXStack/          the SDK's public headers
#   share/dovemark/program/   the program's files: page templates and pictures,
#                             which installhook-run unpacks into a device
#   share/dovemark/auth/      the page assets dovemark copies into ".auth"
#                             (its setting assetsFrom)
#   share/dovemark/dovemark.conf.example
# Test peers, harnesses and benchmarks stay in the build tree.
#
# Installed programs find the libraries and the share folder relative to
# their own folder (RPATH $ORIGIN/...), so an installation works under
# any prefix and can be moved as a whole.
include(GNUInstallDirs)

# From the programs' folder to the libraries' and to the share folder.
file(RELATIVE_PATH QX_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QX_BIN_TO_SHARE ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/dovemark)

# The install rules; called once every deliverable is defined.
function(qx_install_deliverables)
  set(share ${CMAKE_INSTALL_DATADIR}/dovemark)
  foreach(program dovemark installhook-run)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "\$ORIGIN/${QX_BIN_TO_LIB}")
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  foreach(library QXStack installhook)
    if(TARGET ${library})
      install(TARGETS ${library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  endforeach()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/lib/sdk/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QXStack
          FILES_MATCHING PATTERN "*.h")
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/res/program/ DESTINATION ${share}/program)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/res/auth/ DESTINATION ${share}/auth)
  install(FILES ${CMAKE_SOURCE_DIR}/app/dovemark/dovemark.conf.example DESTINATION ${share})
endfunction()
