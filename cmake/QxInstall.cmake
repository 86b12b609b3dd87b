# What `cmake --install` puts where, by GNUInstallDirs:
#   bin/                      dovemark, installhook-run
#   lib/                      libQXStack.so, the SDK's library (its file
#                             libQXStack.so.1.0.0, linked as .so.1 and .so)
#   lib/dovemark/             libinstallhook.so, the installer's plug-in:
#                             the program's own, which installhook-run
#                             loads; no program links it
#   include/QXStack/          the SDK's public headers
#   share/dovemark/program/   the program's files: page templates and pictures,
#                             which installhook-run unpacks into a device
#   share/dovemark/auth/      the page assets dovemark copies into ".auth"
#                             (its setting assetsFrom)
#   share/dovemark/dovemark.conf.example
# Test peers, harnesses and benchmarks stay in the build tree.
#
# Installed programs find the libraries, the plug-in folder and the share
# folder relative to their own folder (RPATH $ORIGIN/...), so an
# installation works under any prefix and can be moved as a whole.
include(GNUInstallDirs)

# Every folder the install makes (the prefix's own, bin/, lib/dovemark/,
# share/dovemark/ and those copied whole) is writable by its owner alone,
# whatever the umask of the one installing: another user who could write
# bin/ or lib/dovemark/ could replace the programs or the plug-in they load.
# Files get their modes from the install rules, which ignore the umask
# too: 0755 for the programs, 0644 for the rest, the libraries among them
# (as Debian installs shared libraries, on every system alike).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_SO_NO_EXE ON)

# The plug-in folder, below the library folder.
set(QX_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/dovemark)
# From the programs' folder to the libraries', the plug-ins' and the share
# folder.
file(RELATIVE_PATH QX_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QX_BIN_TO_PLUGINS ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/dovemark)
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
  if(TARGET QXStack)
    install(TARGETS QXStack LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  if(TARGET installhook)
    install(TARGETS installhook LIBRARY DESTINATION ${QX_INSTALL_PLUGINDIR})
  endif()
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/lib/sdk/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QXStack
          FILES_MATCHING PATTERN "*.h")
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/res/program/ DESTINATION ${share}/program)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/res/auth/ DESTINATION ${share}/auth)
  install(FILES ${CMAKE_SOURCE_DIR}/app/dovemark/dovemark.conf.example DESTINATION ${share})
endfunction()
