#pragma once

#include "desktop/settings.h"
#include "diagnostics/one_shot.h"
#include "diagnostics/outbox.h"
#include "diagnostics/segment.h"
#include "orbits/metrics.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessil {

// What travels to the disk thread on the two queues.
namespace outbox_command {

struct Entry {
  Pairing pairing;
  std::string timestamp;
  std::string level;
  std::string message;  // valid UTF-8, already bounded by its producer
};

struct TrafficSample {
  Pairing pairing;
  std::string timestamp;
  std::chrono::nanoseconds elapsed{0};
  std::unique_ptr<const LinkMetricsSnapshot> previous;
  std::unique_ptr<const LinkMetricsSnapshot> current;
};

// Asks for one segment whose credential is not excluded.
struct NextBatch {
  std::vector<std::string> excluded_credentials;
  ReplySender<std::optional<Segment>> reply;
  bool newest_first = true;
};

// The service accepted these records.
struct Acknowledge {
  Segment segment;
};

// Answers once everything queued before it is handled, with the pending
// persistence message if there is one.
struct Flush {
  ReplySender<std::optional<std::string>> reply;
  // A close's flush: segments whose last write failed are written again, and
  // one that still cannot be written is reported even when an earlier flush
  // (a delivery cycle's) already took its message.
  bool before_close = false;
};

// The data directory is now this process's (its ownership lock is held): the
// files the opening found unusable and the temporary files of interrupted
// writes go, and the limits apply from now on.
struct TakeFolder {};

}  // namespace outbox_command

using OutboxCommand =
    std::variant<outbox_command::Entry, outbox_command::TrafficSample, outbox_command::NextBatch,
                 outbox_command::Acknowledge, outbox_command::Flush, outbox_command::TakeFolder>;

// Sends a delivery or flush request, or the hand-over of the folder, on the
// entries queue without waiting; the queue's error text when it could not be
// queued. Such requests never count as dropped records. The hand-over takes the
// queue's reserved place when records fill it: without it the outbox would run
// the whole launch with no limits.
std::optional<std::string> send_outbox_command(const DiagnosticsHandle& handle, OutboxCommand command);

}  // namespace tessil
