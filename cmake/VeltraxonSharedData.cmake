# Test data kept beside the repository, never in it: MAVLink message definitions (mavlink/) and
# Noise test vectors (noise/). Only tests read it, at run time; a test whose data is absent is
# skipped with a note saying so, and the build never needs the folder.
#
# VELTRAXON_SHARED_DATA names the folder. Default: shared/data beside the source tree
# (${PROJECT_SOURCE_DIR}/../shared/data), or, for a git worktree kept one folder further down
# (<folder>/<worktree>), ${PROJECT_SOURCE_DIR}/../../shared/data when only that one exists.
set(_veltraxon_shared_default "${PROJECT_SOURCE_DIR}/../shared/data")
if(NOT IS_DIRECTORY "${_veltraxon_shared_default}" AND IS_DIRECTORY "${PROJECT_SOURCE_DIR}/../../shared/data")
  set(_veltraxon_shared_default "${PROJECT_SOURCE_DIR}/../../shared/data")
endif()
get_filename_component(_veltraxon_shared_default "${_veltraxon_shared_default}" ABSOLUTE)
set(VELTRAXON_SHARED_DATA "${_veltraxon_shared_default}" CACHE PATH
    "Folder of the shared test data (mavlink/, noise/); tests that need it are skipped when it is absent")
if(VELTRAXON_BUILD_TESTS AND NOT IS_DIRECTORY "${VELTRAXON_SHARED_DATA}")
  message(STATUS "Shared test data not found in ${VELTRAXON_SHARED_DATA}: the tests that read it will be skipped")
endif()
