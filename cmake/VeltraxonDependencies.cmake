# Every dependency comes from Debian 12's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
if(VELTRAXON_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
