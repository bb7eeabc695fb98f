#pragma once

// Control answers as the test service sends them: the JSON text of the answer to
// a control request, built from its parts. Shared by the control step's tests
// and the seeds of its fuzz target.

#include "service/model/lease.h"

#include <optional>
#include <string>
#include <string_view>

namespace tessil::test {

inline constexpr std::string_view kControlServerTime = "2026-12-14T10:00:00Z";

inline std::string control_identity_json(const TessilReleaseIdentity& release) {
  return R"({"version":")" + release.version + R"(","source_sha":")" + release.source_sha + R"("})";
}

// A queued website command "r1" of `kind` ("update" or "rollback").
inline std::string control_command_json(std::string_view kind, const TessilReleaseIdentity& target,
                                        std::string_view expires_at = "2026-12-14T10:05:00Z") {
  return R"({"request_id":"r1","kind":")" + std::string(kind) + R"(","target":)" + control_identity_json(target) +
         R"(,"expires_at":")" + std::string(expires_at) + R"(","status":"queued"})";
}

// `command` is the command's JSON text, or "null".
inline std::string control_answer_json(std::string_view protection, const std::optional<TessilReleaseIdentity>& offered,
                                       const std::string& command = "null",
                                       std::string_view server_time = kControlServerTime) {
  return R"({"server_time":")" + std::string(server_time) + R"(","event_protection":")" + std::string(protection) +
         R"(","available_release":)" + (offered ? control_identity_json(*offered) : std::string("null")) +
         R"(,"command":)" + command + "}";
}

}  // namespace tessil::test
