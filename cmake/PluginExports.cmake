# dovemark_export_plugin_api(TARGET): the plug-in exports
# (app/server/service/plugin_exports.*) compiled into an executable and
# exported by name through a dynamic list, not -rdynamic (which would
# export everything of ours).
set(DOVEMARK_PLUGIN_EXPORTS_LIST ${CMAKE_SOURCE_DIR}/app/server/service/plugin_exports.list)
function(dovemark_export_plugin_api target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:dovemark_plugin_exports>)
  target_link_libraries(${target} PRIVATE dovemark_service)
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${DOVEMARK_PLUGIN_EXPORTS_LIST})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${DOVEMARK_PLUGIN_EXPORTS_LIST})
endfunction()
