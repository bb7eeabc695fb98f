# The service origin that saved connections must name. Compiled in so that a
# settings file cannot send the token anywhere else.
set(TESSIL_SERVICE_ORIGIN "https://quenda.talvex.com" CACHE STRING
  "HTTPS origin of the Quenda service (scheme, host, no path, no trailing slash)")
if(NOT TESSIL_SERVICE_ORIGIN MATCHES "^https://[a-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "TESSIL_SERVICE_ORIGIN must be a lower-case https origin without a path: ${TESSIL_SERVICE_ORIGIN}")
endif()
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/desktop/settings.cc APPEND PROPERTY
  COMPILE_DEFINITIONS TESSIL_SERVICE_ORIGIN="${TESSIL_SERVICE_ORIGIN}")
