# Runs the COM smoke test under wine (in the prefix of WINEPREFIX):
#   register the local server and the proxy/stub, run the client (must pass);
#   unregister the proxy/stub, run the client again (activation must fail);
#   leave nothing registered.
# Arguments: -DWINE=... -DSERVER=... -DCLIENT=... -DPROXY=...
function(run what expect_ok)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  message("${what}: exit ${rc}\n${out}")
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed\n${err}")
  endif()
endfunction()

set(ENV{WINEDEBUG} -all)
run("register server" TRUE ${WINE} ${SERVER} /RegServer)
run("register proxy/stub" TRUE ${WINE} regsvr32 /s ${PROXY})
execute_process(COMMAND ${WINE} ${CLIENT} RESULT_VARIABLE with_proxy OUTPUT_VARIABLE out TIMEOUT 120)
message("client through the proxy/stub: exit ${with_proxy}\n${out}")
run("unregister proxy/stub" TRUE ${WINE} regsvr32 /u /s ${PROXY})
execute_process(COMMAND ${WINE} ${CLIENT} absent RESULT_VARIABLE without_proxy OUTPUT_VARIABLE out TIMEOUT 120)
message("client without the proxy/stub: exit ${without_proxy}\n${out}")
run("unregister server" TRUE ${WINE} ${SERVER} /UnregServer)

if(NOT with_proxy EQUAL 0)
  message(FATAL_ERROR "the client did not get through the proxy/stub")
endif()
if(NOT without_proxy EQUAL 0)
  message(FATAL_ERROR "activation did not fail without the proxy/stub")
endif()
