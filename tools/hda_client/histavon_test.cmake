# Drives Histavon.exe out of process under wine (in the prefix of WINEPREFIX): a folder with the
# program, the configuration and history files the system writes; registration keys checked with
# "reg query"; the test client; unregistration; and nothing left running or registered.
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

run("client" FALSE ${WINE} ${CLIENT} run ${WORK})
set(client_rc ${last_rc})
if(DEFINED ENV{ORV_HDA_BENCH})
  run("benchmark out of process" FALSE ${WINE} ${CLIENT} bench)
  run("benchmark in process" FALSE ${WINE} ${CLIENT} bench ${WORK})
endif()

run("unregister proxy/stub" TRUE ${WINE} regsvr32 /u /s ${PROXY})
run("unregister" TRUE ${WINE} ${EXE} /unregserver)
run("query after unregister" FALSE ${WINE} reg query "HKCR\\OPCHDA.Histavon.1")
if(last_rc EQUAL 0)
  message(FATAL_ERROR "the ProgID is still registered")
endif()
if(NOT client_rc EQUAL 0)
  message(FATAL_ERROR "the client failed")
endif()
