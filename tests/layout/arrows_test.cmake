# The include check refuses what goes against the arrows and passes what follows them:
#   cmake -DCHECKER=<check_arrows.cmake> -DMAP=<the build's folder_arrows.txt> -DWORK=<dir>
#         -P arrows_test.cmake
# Each case is a small tree of its own in WORK, checked against the real arrows of this build
# (the allowed folders of turn/wire/message.cpp and of turn/server/server.cpp) or a map of its
# own; the case says whether the check must fail and what its message must name.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${MAP}" real REGEX "^F\\|turn/(wire/message|server/server)\\.cpp\\|")
list(LENGTH real found)
if(NOT found EQUAL 2)
  message(FATAL_ERROR "the build's map lacks turn/wire/message.cpp or turn/server/server.cpp")
endif()
foreach(line IN LISTS real)
  if(line MATCHES "^F\\|turn/wire/message\\.cpp\\|(.*)$")
    set(wire_allowed "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^F\\|turn/server/server\\.cpp\\|(.*)$")
    set(server_allowed "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(failed 0)
# check(<name> <file> <allowed> <content> <expect: pass|fail> [text the failure must name])
function(check name file allowed content expect)
  set(root "${WORK}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(WRITE "${root}/${file}" "${content}")
  file(WRITE "${root}/map.txt" "F|${file}|${allowed}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DMAP=${root}/map.txt -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(ok TRUE)
  if(expect STREQUAL "fail")
    if(rc EQUAL 0)
      set(ok FALSE)
    endif()
    foreach(text IN LISTS ARGN)
      string(FIND "${out}" "${text}" at)
      if(at EQUAL -1)
        set(ok FALSE)
      endif()
    endforeach()
  elseif(NOT rc EQUAL 0)
    set(ok FALSE)
  endif()
  if(ok)
    message(STATUS "ok: ${name}")
  else()
    message(STATUS "FAILED: ${name} (expected ${expect}, status ${rc}):\n${out}")
    set(failed 1 PARENT_SCOPE)
  endif()
endfunction()

# The wire format may not reach up into the server.
check(wire_includes_server turn/wire/message.cpp "${wire_allowed}"
      "#include \"turn/wire/message.hpp\"\n#include \"turn/server/server.hpp\"\n" fail
      "turn/wire/message.cpp: includes \"turn/server/server.hpp\"" "turn/wire may only use")
# The component knows nothing of the agent.
check(server_includes_agent turn/server/server.cpp "${server_allowed}"
      "#include \"cmd/relay-agent/auth/auth_hook.hpp\"\n" fail "cmd/relay-agent/auth/auth_hook.hpp")
# An include that names no folder is refused, as is one hidden behind leading blanks.
check(bare_include turn/wire/message.cpp "${wire_allowed}" "  #  include \"message.hpp\"\n" fail
      "name it from the repository's root")
# Following the arrows passes: the server uses the wire format, its own folder and the system.
check(server_includes_wire turn/server/server.cpp "${server_allowed}"
      "#include <vector>\n#include \"turn/server/server.hpp\"\n#include \"turn/wire/message.hpp\"\n"
      pass)
# An include of a folder in a comment is not an include.
check(commented_include turn/wire/message.cpp "${wire_allowed}"
      "// see #include \"turn/server/server.hpp\"\n" pass)
if(failed)
  message(FATAL_ERROR "the include check misjudged a case")
endif()
