# Everything comes from Debian 12's packages (scripts/install-deps).

if(WIN32)
  # The Windows build links the static libraries of scripts/build-windows-deps.
  set(Boost_USE_STATIC_LIBS ON)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()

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

if(WIN32)
  # SDL2_image decodes JPEG and PNG with its built-in stb_image here, yet its
  # package config still asks for libjpeg and libpng: empty targets answer it.
  foreach(aus_image_codec JPEG::JPEG PNG::PNG)
    if(NOT TARGET ${aus_image_codec})
      add_library(${aus_image_codec} INTERFACE IMPORTED)
    endif()
  endforeach()
endif()
find_package(SDL2 REQUIRED)
find_package(SDL2_image REQUIRED)
find_package(SDL2_ttf REQUIRED)
if(NOT WIN32)
  find_package(X11 REQUIRED)
endif()
if(WIN32)
  # Static builds export only the -static targets; keep the usual names.
  foreach(aus_sdl_target SDL2::SDL2 SDL2_image::SDL2_image SDL2_ttf::SDL2_ttf)
    if(NOT TARGET ${aus_sdl_target})
      add_library(${aus_sdl_target} INTERFACE IMPORTED)
      set_target_properties(${aus_sdl_target} PROPERTIES INTERFACE_LINK_LIBRARIES ${aus_sdl_target}-static)
    endif()
  endforeach()
  # Our own WinMain calls launcher::main: SDL must not rename main to SDL_main.
  add_compile_definitions(SDL_MAIN_HANDLED)
  target_compile_definitions(aus_boost_defaults INTERFACE BOOST_THREAD_USE_LIB)
  # Both draw random numbers from the Windows CNG library.
  set_property(TARGET OpenSSL::Crypto Boost::filesystem APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt)
endif()

if(AUS_BUILD_TESTS)
  if(WIN32)
    # No Windows GoogleTest package: build Debian's GoogleTest sources.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(aus_gtest_library gtest gtest_main gmock gmock_main)
      if(NOT TARGET GTest::${aus_gtest_library})
        add_library(GTest::${aus_gtest_library} ALIAS ${aus_gtest_library})
      endif()
    endforeach()
  else()
    find_package(GTest REQUIRED)
  endif()
  include(GoogleTest)
endif()
