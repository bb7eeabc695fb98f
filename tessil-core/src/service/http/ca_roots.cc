/*
 * Hands out the compiled-in PEM root bundle as a view, without the array's closing null.
 */
#include "service/http/ca_roots.h"

namespace tessil {

namespace {

constexpr char kRootsPem[] =
#include "tessil_ca_roots.inc"
    ;

}  // namespace

std::string_view embedded_root_certificates_pem() { return {kRootsPem, sizeof kRootsPem - 1}; }

}  // namespace tessil
