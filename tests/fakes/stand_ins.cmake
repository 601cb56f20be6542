# The stand-ins that act like the tools they replace (launchctl with its
# launchd supervisor, ditto, ps, open): one program, system_tools.cpp, linked
# under each tool's path. Included by this folder's CMakeLists.txt.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)

add_library(lumivar_sim_tool_answer STATIC tool_answer.cpp plist.cpp)
target_include_directories(lumivar_sim_tool_answer PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(lumivar_sim_tool_answer PUBLIC lumivar_base PRIVATE PkgConfig::EXPAT)

add_executable(lumivar_sim_system_tools system_tools.cpp launchctl.cpp launchd_job.cpp
  launchd_supervisor.cpp ditto.cpp ps.cpp open.cpp)
target_link_libraries(lumivar_sim_system_tools PRIVATE lumivar_sim_tool_answer)

set(system_tools_program ${LUMIVAR_SIM_ROOT}/usr/libexec/lumivar-system-tools)
add_custom_command(
  OUTPUT ${system_tools_program}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lumivar_sim_system_tools> ${system_tools_program}
  DEPENDS lumivar_sim_system_tools)
set(system_tools_outputs ${system_tools_program})
foreach(tool bin/launchctl usr/bin/ditto bin/ps usr/bin/open)
  get_filename_component(tool_dir ${LUMIVAR_SIM_ROOT}/${tool} DIRECTORY)
  file(RELATIVE_PATH link_target ${tool_dir} ${system_tools_program})
  add_custom_command(
    OUTPUT ${LUMIVAR_SIM_ROOT}/${tool}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tool_dir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${link_target} ${LUMIVAR_SIM_ROOT}/${tool}
    DEPENDS ${system_tools_program})
  list(APPEND system_tools_outputs ${LUMIVAR_SIM_ROOT}/${tool})
endforeach()
add_custom_target(lumivar_sim_system_tools_root ALL DEPENDS ${system_tools_outputs})
add_dependencies(lumivar_sim_root lumivar_sim_system_tools_root)

# The sim flavour's application bundle beside its bin folder, as a student
# downloads it: a copy of the helper (not a link, so that a copied bundle is
# whole) and an Info.plist whose identifier is the launch agent's label.
if(LUMIVAR_SIM)
  set(agent_header ${PROJECT_SOURCE_DIR}/src/install/launch_agent.h)
  file(STRINGS ${agent_header} label_line REGEX "^#define LUMIVAR_AGENT_LABEL \"")
  string(REGEX REPLACE "^#define LUMIVAR_AGENT_LABEL \"([^\"]+)\".*" "\\1" LUMIVAR_BUNDLE_ID
    "${label_line}")
  if(LUMIVAR_BUNDLE_ID STREQUAL "")
    message(FATAL_ERROR "no LUMIVAR_AGENT_LABEL in ${agent_header}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${agent_header})
  configure_file(Info.plist.in ${CMAKE_CURRENT_BINARY_DIR}/Info.plist @ONLY)
  set(bundle "${PROJECT_BINARY_DIR}/Lumivar Helper.app")
  add_custom_command(
    OUTPUT "${bundle}/Contents/MacOS/lumivar-helper" "${bundle}/Contents/Info.plist"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents/MacOS"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lumivar-helper>
      "${bundle}/Contents/MacOS/lumivar-helper"
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/Info.plist
      "${bundle}/Contents/Info.plist"
    DEPENDS lumivar-helper ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)
  add_custom_target(lumivar_sim_bundle ALL
    DEPENDS "${bundle}/Contents/MacOS/lumivar-helper" "${bundle}/Contents/Info.plist")
endif()

add_executable(lumivar_sim_tools_test launchd_test.cpp system_tools_test.cpp)
target_link_libraries(lumivar_sim_tools_test PRIVATE lumivar_sim_tool_answer lumivar_testing
  PkgConfig::HTTPLIB GTest::gtest GTest::gtest_main)
target_compile_definitions(lumivar_sim_tools_test PRIVATE LUMIVAR_SIM_ROOT="${LUMIVAR_SIM_ROOT}")
add_dependencies(lumivar_sim_tools_test lumivar_sim_system_tools_root lumivar_sim_root)
if(LUMIVAR_SIM)
  target_compile_definitions(lumivar_sim_tools_test PRIVATE LUMIVAR_SIM_BUNDLE="${bundle}"
    LUMIVAR_SIM_HELPER="$<TARGET_FILE:lumivar-helper>" LUMIVAR_BUNDLE_ID="${LUMIVAR_BUNDLE_ID}")
  add_dependencies(lumivar_sim_tools_test lumivar_sim_bundle)
endif()
add_test(NAME lumivar_sim_tools COMMAND lumivar_sim_tools_test)
set_tests_properties(lumivar_sim_tools PROPERTIES TIMEOUT 600 LABELS "fakes")
