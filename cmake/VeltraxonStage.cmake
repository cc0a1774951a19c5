# The programs as they are shipped: veltraxon_gateway and veltraxon-desktop side by side (the
# desktop program starts the gateway that lies beside its own executable) and libstrelix in lib/,
# where the gateway's run path ($ORIGIN/lib) finds it.
#
# `cmake --install <build> --prefix <folder>` installs them anywhere; every build also stages them
# in <build>/stage, from which both programs run as they are.
set(VELTRAXON_STAGE_DIR "${CMAKE_BINARY_DIR}/stage" CACHE INTERNAL "")

set(_veltraxon_staged)
foreach(program veltraxon_gateway veltraxon-desktop)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION . COMPONENT veltraxon)
    list(APPEND _veltraxon_staged ${program})
  endif()
endforeach()
install(TARGETS strelix LIBRARY DESTINATION lib NAMELINK_SKIP COMPONENT veltraxon)
list(APPEND _veltraxon_staged strelix)

add_custom_target(veltraxon_stage ALL
  COMMAND ${CMAKE_COMMAND} --install "${CMAKE_BINARY_DIR}" --prefix "${VELTRAXON_STAGE_DIR}"
          --component veltraxon
  COMMENT "Staging the programs in ${VELTRAXON_STAGE_DIR}"
  VERBATIM)
add_dependencies(veltraxon_stage ${_veltraxon_staged})
