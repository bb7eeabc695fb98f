#pragma once

#include <string_view>

namespace tessil {

// The public root certificate authorities compiled into the program, as a PEM bundle.
std::string_view embedded_root_certificates_pem();

}  // namespace tessil
