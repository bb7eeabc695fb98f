# The embedded page is stored brotli-compressed; the core's asset table decodes it.
target_link_libraries(tessil_core PUBLIC PkgConfig::BROTLIDEC)
