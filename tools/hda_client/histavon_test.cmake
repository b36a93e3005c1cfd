# Drives Histavon.exe out of process under wine (in the prefix of WINEPREFIX): a folder with the
# program, the configuration and history files the system writes; registration keys checked with
# "reg query"; the test client; a foreign class served in wrapper mode only; unregistration; and
# nothing left running or registered.
# Arguments: -DWINE=... -DSERVER=... -DCLIENT=... -DPROXY=... -DWORK=<scratch folder>
function(run what expect_ok)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 180)
  message("${what}: exit ${rc}\n${out}")
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed\n${err}")
  endif()
  set(last_out "${out}" PARENT_SCOPE)
  set(last_rc "${rc}" PARENT_SCOPE)
endfunction()

set(ENV{WINEDEBUG} -all)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${SERVER} DESTINATION ${WORK})
set(EXE ${WORK}/Histavon.exe)
run("write history files" TRUE ${WINE} ${CLIENT} write ${WORK})

# A configuration without a registration block gets one for the next start.
file(READ ${WORK}/Histavon.config.xml config)
string(REGEX REPLACE "[ \t]*<SelfRegInfo.*</SelfRegInfo>\r?\n" "" stripped "${config}")
file(WRITE ${WORK}/Histavon.config.xml "${stripped}")
run("register without a block" TRUE ${WINE} ${EXE} /RegServer)
file(READ ${WORK}/Histavon.config.xml added)
if(NOT added MATCHES "<SelfRegInfo")
  message(FATAL_ERROR "no SelfRegInfo block was added")
endif()
run("query built-in ProgID" TRUE ${WINE} reg query "HKCR\\HistavonDefault.OpcHdaServer.1\\CLSID")
run("unregister built-in" TRUE ${WINE} ${EXE} -unregserver)
file(WRITE ${WORK}/Histavon.config.xml "${config}")

run("register" TRUE ${WINE} ${EXE} -RegServer)
run("register proxy/stub" TRUE ${WINE} regsvr32 /s ${PROXY})
foreach(query
    "HKCR\\OPCHDA.Histavon.1\\CLSID"
    "HKCR\\OPCHDA.Histavon\\CurVer"
    "HKCR\\CLSID\\{6A5EEDEC-1509-4627-997F-993CCB65AB7F}\\LocalServer32 /v ThreadingModel"
    "HKCR\\CLSID\\{6A5EEDEC-1509-4627-997F-993CCB65AB7F} /v AppID"
    "HKCR\\AppID\\Histavon.exe /v AppID")
  separate_arguments(args WINDOWS_COMMAND "${query}")
  run("reg query ${query}" TRUE ${WINE} reg query ${args})
endforeach()
if(NOT last_out MATCHES "778F4D15-8401-43D8-A88D-FBFD083538B5")
  message(FATAL_ERROR "AppID of the configuration not registered")
endif()

run("message table" TRUE ${WINE} ${CLIENT} messages ${PROXY})
run("client" FALSE ${WINE} ${CLIENT} run ${WORK})
set(client_rc ${last_rc})
if(DEFINED ENV{ORV_HDA_BENCH})
  run("benchmark out of process" FALSE ${WINE} ${CLIENT} bench)
  run("benchmark in process" FALSE ${WINE} ${CLIENT} bench ${WORK})
endif()

# Wrapper mode: a made-up class of the wrapped category with a ProgID, Histavon.exe its server.
set(foreign "{5C0A7E21-93D4-4B8E-A1F6-2D7B9C3E4F58}")
set(foreign_key "HKCR\\CLSID\\${foreign}")
string(REPLACE "/" "\\" exe_windows "Z:${EXE}")
run("foreign class" TRUE ${WINE} reg add "${foreign_key}\\ProgID" /ve /d "OrvTest.WrappedHistory.1" /f)
run("foreign server" TRUE ${WINE} reg add "${foreign_key}\\LocalServer32" /ve /d "${exe_windows}" /f)
run("foreign category" TRUE ${WINE} reg add
    "${foreign_key}\\Implemented Categories\\{899A3075-F94E-4695-9DF8-0ED25B02BDBA}" /f)
file(READ ${WORK}/Histavon.config.xml current)
string(REPLACE "<Server " "<Server ServerWrapper=\"true\" " wrapper_config "${current}")
file(WRITE ${WORK}/Histavon.config.xml "${wrapper_config}")
run("client of the foreign class in wrapper mode" FALSE ${WINE} ${CLIENT} wrapped ${foreign} served)
set(wrapped_rc ${last_rc})
# Without wrapper mode; the class has no program of its own to start, so COM refuses it at once.
file(WRITE ${WORK}/Histavon.config.xml "${current}")
run("foreign class without a server" TRUE ${WINE} reg delete "${foreign_key}\\LocalServer32" /f)
run("client of the foreign class without wrapper mode" FALSE ${WINE} ${CLIENT} wrapped ${foreign} absent)
set(unwrapped_rc ${last_rc})
run("remove the foreign class" TRUE ${WINE} reg delete "${foreign_key}" /f)

# As an NT service the server waits for clients however long that takes: started by the service
# control manager, it is still running well after the idle time that ends a server COM started
# for a client that never came (30 s), and it ends when the manager stops it.
function(service_state out)
  execute_process(COMMAND ${WINE} sc query Velmarin OUTPUT_VARIABLE q ERROR_QUIET TIMEOUT 60)
  string(REGEX MATCH "STATE[^\n]*" state "${q}")
  set(${out} "${state}" PARENT_SCOPE)
endfunction()
# Waits (fail-safe: 120 s) until the service's state names `want`.
function(wait_for_service want)
  foreach(i RANGE 120)
    service_state(state)
    if(state MATCHES "${want}")
      return()
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1)
  endforeach()
  message(FATAL_ERROR "the service never reached ${want}: ${state}")
endfunction()
run("register as a service" TRUE ${WINE} ${EXE} -Service)
run("start the service" TRUE ${WINE} sc start Velmarin)
wait_for_service(RUNNING)
string(TIMESTAMP started "%s")
set(elapsed 0)
while(elapsed LESS 45)
  service_state(state)
  if(NOT state MATCHES RUNNING)
    message(FATAL_ERROR "the service ended without a client after ${elapsed} s: ${state}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 3)
  string(TIMESTAMP now "%s")
  math(EXPR elapsed "${now} - ${started}")
endwhile()
message("the service still runs after ${elapsed} s without a client")
run("stop the service" TRUE ${WINE} sc stop Velmarin)
wait_for_service(STOPPED)

run("unregister proxy/stub" TRUE ${WINE} regsvr32 /u /s ${PROXY})
run("unregister" TRUE ${WINE} ${EXE} /unregserver)
run("query after unregister" FALSE ${WINE} reg query "HKCR\\OPCHDA.Histavon.1")
if(last_rc EQUAL 0)
  message(FATAL_ERROR "the ProgID is still registered")
endif()
run("query the service after unregister" FALSE ${WINE} sc query Velmarin)
if(last_out MATCHES "RUNNING|STOPPED")
  message(FATAL_ERROR "the service is still installed")
endif()
# The client runs, checked once the registry is clean again: its own class, the foreign class in
# wrapper mode (served) and without it (refused).
foreach(client_run client wrapped unwrapped)
  if(NOT ${client_run}_rc EQUAL 0)
    message(FATAL_ERROR "the ${client_run} client run failed (its lines above)")
  endif()
endforeach()
