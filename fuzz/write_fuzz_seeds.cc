// Writes the seeds of the targets whose inputs carry what the test peers send:
// Orbits frames made by the test Orbits server's encoders (orbits_session_fuzz)
// and control answers made by the control step tests' builders
// (control_step_fuzz). Usage: write_fuzz_seeds <corpus folder>.
//
// The targets read their inputs with FuzzedDataProvider, which takes numbers
// from the end of the input and byte strings from its front; Script lays a seed
// out the same way.

#include "support/control_answers.h"
#include "support/orbits_server.h"
#include "update/release.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace wire = tessil::test_orbits;
using wire::Bytes;
using tessil::TessilReleaseIdentity;

class Script {
 public:
  Script& u8(std::uint8_t v) {
    back_.push_back(v);
    return *this;
  }
  Script& u16(std::uint16_t v) {
    back_.push_back(static_cast<std::uint8_t>(v >> 8));
    back_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // A byte string whose length is read first.
  Script& blob(const Bytes& b) {
    u16(static_cast<std::uint16_t>(b.size()));
    front_.insert(front_.end(), b.begin(), b.end());
    return *this;
  }
  // What the target reads last, as the rest of the input.
  Script& rest(const std::string& text) {
    front_.insert(front_.end(), text.begin(), text.end());
    return *this;
  }
  Bytes bytes() const {
    Bytes out = front_;
    out.insert(out.end(), back_.rbegin(), back_.rend());
    return out;
  }

 private:
  Bytes front_;
  Bytes back_;
};

void write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "could not write %s\n", (folder / name).c_str());
    std::exit(1);
  }
}

// ---------------------------------------------------------------- Orbits session

// Steps and reactions of the session target.
constexpr std::uint8_t kMetadata = 0, kStatus = 1, kFull = 2, kIdle = 3, kClose = 4, kRetire = 5;
constexpr std::uint8_t kPlain = 0, kHeartbeatBefore = 1, kNotificationBefore = 2, kSilent = 4,
                       kNotificationAfter = 11, kHeartbeatAfter = 12, kFramesFromInput = 14;
constexpr std::uint8_t kIdleHeartbeat = 0, kIdleNotification = 3;

// The model: two events (the second under the first), two race runs with data
// (100 in event 10, 101 in event 11), RunInfo of type R, results 1-3, laps of each.
Script& model(Script& s) {
  s.u8(0);           // the full catalogue
  s.u8(1).u8(0).u8(1);  // two events: a root, and one under it
  s.u8(1).u8(81).u8(82);  // two runs
  s.u8(0);              // RunInfo type R, naming the run asked for
  s.u8(3);              // results 1, 2, 3
  s.u8(3).u8(1).u8(2).u8(3);  // laps 50-52 of results 1-3
  return s;
}

Bytes frame(std::uint16_t opcode, const Bytes& payload) {
  // The routes are put in by the target for the connection at hand.
  return wire::encode_frame(opcode, {}, {}, payload);
}

Bytes view_answer(std::uint32_t subscription, const wire::Table& table) {
  Bytes out = frame(0x8021, wire::encode_descriptor(subscription, table));
  Bytes batch = frame(0x8024, wire::encode_batch(subscription, table));
  out.insert(out.end(), batch.begin(), batch.end());
  return out;
}

void write_orbits_session_seeds(const fs::path& folder) {
  {  // Every request answered plainly, a heartbeat and a notification to the idle session, a reconnect.
    Script s;
    model(s);
    s.u8(kMetadata).u8(kPlain).u8(kPlain).u8(kPlain);
    s.u8(kIdle).u8(2).u8(kIdleHeartbeat).u8(kIdleNotification).u8(kIdleHeartbeat);
    s.u8(kStatus).u8(0).u8(kPlain).u8(kPlain);
    s.u8(kFull).u8(1).u8(1);
    for (int i = 0; i < 6; ++i) s.u8(kPlain);  // three views, three unsubscribes
    s.u8(kClose);
    s.u8(kMetadata).u8(kPlain).u8(kPlain).u8(kPlain);
    s.u8(kRetire);
    write(folder, "plain-tour", s.bytes());
  }
  {  // The answers as the test server writes them for its own model.
    const wire::Table events = wire::events_table({{10, 0xFFFF'FFFF, "Spring Meeting"}, {11, 10, "Day 1"}});
    const wire::Table runs = wire::runs_table({{100, 11, "Race 1", 2, 1, 1, 0}, {101, 11, "Qualifying", 1, 0, 1, 0}});
    Script s;
    model(s);
    s.u8(kMetadata);
    s.u8(kFramesFromInput).blob(frame(0x8020, wire::encode_catalogue({"lgView_Events", "lgView_Runs",
                                                                       "lgView_RunInfo", "lgView_Results",
                                                                       "lgView_LapTimes", "lgView_Classes"})));
    s.u8(kFramesFromInput).blob(view_answer(0, events));
    s.u8(kFramesFromInput).blob(view_answer(1, runs));
    s.u8(kFull).u8(1).u8(1);
    s.u8(kFramesFromInput).blob(view_answer(2, wire::run_info_table({101, "Spring Meeting", "Q", 1, "Qualifying"})));
    s.u8(kFramesFromInput).blob(view_answer(3, wire::results_table({7, 8})));
    s.u8(kFramesFromInput).blob(view_answer(4, wire::lap_times_table({{1, 7}, {2, 8}, {3, 7}})));
    s.u8(kFramesFromInput).blob(frame(0x8022, wire::encode_ack(2)));
    s.u8(kFramesFromInput).blob(frame(0x8022, wire::encode_ack(3)));
    s.u8(kFramesFromInput).blob(frame(0x8022, wire::encode_ack(4)));
    s.u8(kIdle).u8(0).u8(kIdleNotification);
    s.u8(kMetadata).u8(kPlain).u8(kPlain).u8(kPlain).u8(kPlain).u8(kPlain);  // two unsubscribes, two views
    write(folder, "frames-from-test-server", s.bytes());
  }
  {  // Heartbeats and notifications between a request's answers.
    Script s;
    model(s);
    s.u8(kMetadata).u8(kHeartbeatBefore).u8(kNotificationBefore).u8(0).u8(0).u8(kHeartbeatAfter);
    s.u8(kStatus).u8(0).u8(kNotificationAfter).u8(0).u8(0).u8(kPlain);
    s.u8(kIdle).u8(3).u8(kIdleHeartbeat).u8(kIdleHeartbeat).u8(kIdleNotification).u8(kIdleHeartbeat);
    s.u8(kStatus).u8(1).u8(kHeartbeatBefore).u8(kHeartbeatAfter);
    write(folder, "interleaved", s.bytes());
  }
  {  // A peer that stops answering a run view, then a fresh connection.
    Script s;
    model(s);
    s.u8(kStatus).u8(2).u8(kPlain).u8(kSilent);
    s.u8(kStatus).u8(2).u8(kPlain).u8(kPlain).u8(kPlain);
    write(folder, "silent-peer", s.bytes());
  }
}

// ---------------------------------------------------------------- control step

// The local state bytes: transaction phase (0 none, else phase + 1), quarantined
// release (0 none, 1 the offer, 2 the command's target, 3 the running release),
// retained rollback (0 the command's target, 1 the running release, 2 another).
Bytes control_seed(const std::string& answer, std::uint8_t phase, std::uint8_t failed, std::uint8_t rollback) {
  Script s;
  s.u8(phase).u8(failed).u8(rollback).rest(answer);
  return s.bytes();
}

void write_control_step_seeds(const fs::path& folder) {
  using tessil::test::control_answer_json;
  using tessil::test::control_command_json;
  const std::string sha(40, 'c');
  const TessilReleaseIdentity newer{"1.35.3", sha};
  const TessilReleaseIdentity beta{"1.36.0-beta.2", sha};
  const TessilReleaseIdentity older{"1.30.0", sha};
  const TessilReleaseIdentity candidate{"1.35.2-rc.1", sha};
  const TessilReleaseIdentity build{"1.35.2+build.7", sha};
  write(folder, "offer-newer", control_seed(control_answer_json("clear", newer), 0, 0, 0));
  write(folder, "website-update", control_seed(control_answer_json("protected", std::nullopt,
                                                                   control_command_json("update", beta)),
                                               0, 0, 0));
  write(folder, "website-rollback", control_seed(control_answer_json("clear", newer,
                                                                     control_command_json("rollback", older)),
                                                 0, 0, 0));
  write(folder, "expired-command", control_seed(control_answer_json("unknown", candidate,
                                                                    control_command_json("update", beta,
                                                                                         tessil::test::kControlServerTime)),
                                                0, 0, 1));
  write(folder, "quarantined-offer", control_seed(control_answer_json("clear", newer), 7, 1, 0));
  write(folder, "pending-transaction", control_seed(control_answer_json("clear", newer), 1, 0, 0));
  write(folder, "build-metadata", control_seed(control_answer_json("clear", build,
                                                                   control_command_json("rollback", build)),
                                               9, 3, 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  write_orbits_session_seeds(corpus / "orbits_session_fuzz");
  write_control_step_seeds(corpus / "control_step_fuzz");
  return 0;
}
