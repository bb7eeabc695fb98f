# Embeds the public root certificate authorities that the HTTPS client trusts.
# The bundle is read at build time from Debian's ca-certificates package, so a
# running program never consults the certificate store of the machine it runs on.
set(TESSIL_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of the root certificate authorities compiled into the HTTPS client")

if(NOT EXISTS "${TESSIL_CA_BUNDLE}")
  message(FATAL_ERROR "root certificate bundle not found: ${TESSIL_CA_BUNDLE} (install ca-certificates)")
endif()

file(READ "${TESSIL_CA_BUNDLE}" tessil_ca_pem)
string(FIND "${tessil_ca_pem}" "BEGIN CERTIFICATE" tessil_ca_first)
if(tessil_ca_first EQUAL -1)
  message(FATAL_ERROR "no certificate in ${TESSIL_CA_BUNDLE}")
endif()
string(FIND "${tessil_ca_pem}" ")tessil_pem\"" tessil_ca_clash)
if(NOT tessil_ca_clash EQUAL -1)
  message(FATAL_ERROR "${TESSIL_CA_BUNDLE} holds the raw string delimiter")
endif()

# The bundle becomes a raw string literal; its comment lines are harmless to the PEM reader.
set(tessil_ca_generated "${CMAKE_CURRENT_BINARY_DIR}/generated/tessil_ca_roots.inc")
file(CONFIGURE OUTPUT "${tessil_ca_generated}"
  CONTENT "// Generated from ${TESSIL_CA_BUNDLE}; do not edit.\nR\"tessil_pem(@tessil_ca_pem@)tessil_pem\"\n"
  @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSIL_CA_BUNDLE}")
