# Runs clang's thread-safety analysis (-Wthread-safety, as errors) over SOURCES, syntax only, as
# one translation unit so that the headers are parsed once.
# Usage: cmake -DCLANGXX=... -DSOURCE_DIR=... -DWORK_DIR=... -DSOURCES=a.cpp;b.cpp -P thread_safety_check.cmake
set(unity "${WORK_DIR}/thread_safety_check.cpp")
set(text "")
foreach(src IN LISTS SOURCES)
  string(APPEND text "#include \"${SOURCE_DIR}/${src}\"\n")
endforeach()
file(WRITE "${unity}" "${text}")
execute_process(
  COMMAND ${CLANGXX} -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror
          -I${SOURCE_DIR}/src -isystem /usr/include/libnl3 ${unity}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "thread-safety analysis failed")
endif()
