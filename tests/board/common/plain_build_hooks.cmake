# Configures the project as the hand build does (no options) and fails
# when the board is compiled with its test hooks; then once with
# -DINTERCOM_TEST_HOOKS=ON, which must compile them in, so that a check
# that cannot see the hooks cannot pass unseen.
# Usage: cmake -DSOURCE=project -DWORK=folder -P plain_build_hooks.cmake
file(REMOVE_RECURSE "${WORK}")

# The compile lines of the board's main.cpp in a build configured with ARGN.
function(board_compile_line out folder)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${folder}"
            -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot configure ${folder}:\n${output}")
  endif()
  file(READ "${folder}/compile_commands.json" commands)
  string(REGEX MATCH "\"command\": \"[^\"]*src/board/main.cpp[^\"]*\""
         line "${commands}")
  if(line STREQUAL "")
    message(FATAL_ERROR "no compile line of src/board/main.cpp in ${folder}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

board_compile_line(plain "${WORK}/plain")
if(plain MATCHES "INTERCOM_TEST_HOOKS")
  message(FATAL_ERROR "a plain build has the test hooks: ${plain}")
endif()
board_compile_line(asked "${WORK}/asked" -DINTERCOM_TEST_HOOKS=ON)
if(NOT asked MATCHES "-DINTERCOM_TEST_HOOKS")
  message(FATAL_ERROR "a build that asks for the hooks has none: ${asked}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "hooks only when asked for")
