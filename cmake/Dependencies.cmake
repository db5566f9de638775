# Everything comes from Debian 12's packages (scripts/install-deps).

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem system program_options chrono)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

# Asio without its umbrella header; no deprecated names.
add_library(aus_boost_defaults INTERFACE)
target_compile_definitions(aus_boost_defaults INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_FILESYSTEM_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS)
target_link_libraries(aus_boost_defaults INTERFACE Boost::headers)
if(WIN32)
  target_compile_definitions(aus_boost_defaults INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(aus_boost_defaults INTERFACE ws2_32 mswsock)
endif()

find_package(SDL2 REQUIRED)
find_package(SDL2_image REQUIRED)
find_package(SDL2_ttf REQUIRED)
if(NOT WIN32)
  find_package(X11 REQUIRED)
endif()

if(AUS_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
