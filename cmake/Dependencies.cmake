# Third-party pieces, all from Debian packages.
find_package(Threads REQUIRED)

# Boost is used header-only (Asio, Beast, PropertyTree).
find_path(ORV_BOOST_INCLUDE boost/version.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(orv_boost INTERFACE)
if(CMAKE_CROSSCOMPILING)
  # A folder that holds only the boost headers, so the cross compiler never sees glibc's.
  set(_boost_only ${CMAKE_BINARY_DIR}/boost-only)
  file(MAKE_DIRECTORY ${_boost_only})
  if(NOT EXISTS ${_boost_only}/boost)
    file(CREATE_LINK ${ORV_BOOST_INCLUDE}/boost ${_boost_only}/boost SYMBOLIC)
  endif()
  target_include_directories(orv_boost SYSTEM INTERFACE ${_boost_only})
  target_link_libraries(orv_boost INTERFACE ws2_32 mswsock)
else()
  target_include_directories(orv_boost SYSTEM INTERFACE ${ORV_BOOST_INCLUDE})
endif()
target_compile_definitions(orv_boost INTERFACE BOOST_ALL_NO_LIB)

# GoogleTest: the prebuilt Debian libraries natively, built from Debian's sources when cross-compiling.
if(CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Debian's googletest sources define the GTest:: aliases themselves; older ones do not.
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  if(NOT TARGET GTest::gmock)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

if(ORV_BUILD_BENCHMARKS AND NOT CMAKE_CROSSCOMPILING)
  find_package(benchmark QUIET)
endif()

# orv_add_test(name SOURCES ... LIBS ...): one GoogleTest program registered with CTest.
function(orv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}")
endfunction()

# Folders left out of the Windows build: the Linux-only programs and test peers, and any portable
# folder that does not cross-compile yet. Matched by folder name.
set(ORV_CROSS_SKIP "linux_service;meter_sim;opcua_client" CACHE STRING
    "Folders (by name) that the cross build leaves out")

# True when folder `name` takes part in this build.
function(orv_folder_wanted name out)
  set(_want TRUE)
  if(CMAKE_CROSSCOMPILING AND name IN_LIST ORV_CROSS_SKIP)
    set(_want FALSE)
  endif()
  set(${out} ${_want} PARENT_SCOPE)
endfunction()

# Adds each listed sub-folder that has a CMakeLists.txt (parts of a module grow one folder at a time).
macro(orv_optional_subdirs)
  foreach(_sub ${ARGN})
    orv_folder_wanted(${_sub} _orv_wanted)
    if(_orv_wanted AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_sub}/CMakeLists.txt)
      add_subdirectory(${_sub})
    endif()
  endforeach()
endmacro()

# orv_embed_opc_typelib(program): embeds the OPC DA server's type library (made by widl in
# opc_da) into a Windows program file as its first type-library resource.
function(orv_embed_opc_typelib target)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/opc_da/idl/sopc_typelib.rc)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/opc_da/idl/sopc_typelib.rc APPEND PROPERTY OBJECT_DEPENDS
                 ${PROJECT_BINARY_DIR}/opc_da/idl/sopc.tlb)
    target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/opc_da/idl)
    add_dependencies(${target} orv_sopc_tlb)
  endif()
endfunction()
