# Fails unless PROFILES holds <sha1 of XBE>.toml and tarvex identifies the demo disc as supported by it.
if(NOT EXISTS "${XBE}")
  message(FATAL_ERROR "${XBE} is missing: build the tree first")
endif()
file(SHA1 "${XBE}" digest)
if(NOT EXISTS "${PROFILES}/${digest}.toml")
  file(GLOB shipped RELATIVE "${PROFILES}" "${PROFILES}/*.toml")
  message(FATAL_ERROR "the demo's profile is not named after the built demo.xbe (sha1 ${digest}); "
                      "profiles present: ${shipped}. Run scripts/update-demo-profile.")
endif()
set(ENV{ZR4_PROFILES} "${PROFILES}")
execute_process(COMMAND "${TARVEX}" identify --json "${ISO}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\"supported\":true,\"profile\":\"zr4 demo\"" OR NOT err STREQUAL "")
  message(FATAL_ERROR "tarvex identify on the demo disc: exit ${rc}\n${out}${err}")
endif()
