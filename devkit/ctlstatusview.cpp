// Text and JSON views of the device's health.
#include "devkit/ctlstatusview.h"

#include <fmt/format.h>

#include "devkit/ctlprogress.h"
#include "devkit/ctlview.h"

namespace devkit::ctl {
namespace {

// Sets only the whole seconds, which is all the agents' start times carry, so that they can be
// written with Time's own Rfc3339.
types::Time utc(int64_t unixSeconds) {
  types::Time t;
  t.unixSeconds = unixSeconds;
  return t;
}

std::string markersText(const AgentHealth& a) {
  if (a.restartMarker && a.restartedMarker) return "restart, restarted";
  if (a.restartMarker) return "restart";
  if (a.restartedMarker) return "restarted";
  return "-";
}

std::string sinceText(const AgentHealth& a, int64_t now) {
  // A dash stands for an unknown start. The running time is measured against the `now` handed in,
  // not a fresh clock reading, so every row of one table refers to the same moment.
  if (!a.startedUnix) return "-";
  return utc(*a.startedUnix).Rfc3339() + " (" + DurationText(static_cast<double>(now - *a.startedUnix)) + ")";
}

std::string newestText(const AgentHealth& a, int64_t now) {
  // "-" and "none" mean different things: the records could not be read, so nothing is known, or
  // they were read and there are none. Keep this test first, or unreadable records would show as
  // "none".
  if (!a.recordsReadable) return "-";
  if (!a.newestRecord) return "none";
  return DurationText(static_cast<double>(now - a.newestRecord->unixSeconds)) + " ago";
}

// "web 6ba7b810-...: version 2: no status published yet (for 15 s)"
std::string unansweredLine(const Unanswered& u) {
  // The name, version and reason come from records and go through Printable. An instance without a
  // name gets no leading blank, so the line then starts with its UUID.
  std::string line = (u.displayName.empty() ? "" : Printable(u.displayName) + " ") + u.uuid + ": version " +
                     Printable(u.version) + ": " + Printable(u.reason);
  // An age of zero or less gets no parenthesis.
  if (u.ageSeconds > 0) line += " (for " + DurationText(u.ageSeconds) + ")";
  return line;
}

std::string problemsJson(const std::vector<std::string>& problems) {
  std::string out = "[";
  // The opening bracket is already in `out`, so a size above 1 means that an element precedes this
  // one and a comma is due. An empty list gives "[]".
  for (const std::string& p : problems) out += (out.size() > 1 ? "," : "") + JsonString(p);
  return out + "]";
}

// `present` alone decides: an empty text that is present is written as an empty JSON string, not
// null. Both arguments are evaluated before the call, so callers must not dereference an absent
// optional when building `text`.
std::string optionalJson(bool present, const std::string& text) { return present ? JsonString(text) : "null"; }

}  // namespace

std::string StatusText(const DeviceHealth& health) {
  std::vector<std::vector<std::string>> rows{{"AGENT", "STATE", "PID", "SINCE", "VERSION", "NEWEST RECORD", "MARKERS"}};
  for (const AgentHealth& a : health.agents) {
    rows.push_back({a.name, AgentRunName(a.run), a.pid > 0 ? std::to_string(a.pid) : "-", sinceText(a, health.nowUnix),
                    a.version.empty() ? "-" : Printable(a.version), newestText(a, health.nowUnix), markersText(a)});
  }
  std::string out = Table(std::move(rows));
  // The counts would mean nothing when the configs could not be read, so fixed words replace them;
  // StatusJson gives the error text itself.
  if (!health.configsError.empty()) {
    out += "configs: cannot be read\n";
  } else {
    out += fmt::format("configs: {}, answered: {}\n", health.configs, health.answered);
  }
  if (!health.unanswered.empty()) {
    out += "not answered:\n";
    for (const Unanswered& u : health.unanswered) out += "  " + unansweredLine(u) + "\n";
  }
  // The verdict comes last, either as "healthy" or as "not healthy:" with one indented line per
  // problem.
  if (health.Healthy()) return out + "healthy\n";
  out += "not healthy:\n";
  for (const std::string& p : health.problems) out += "  " + Printable(p) + "\n";
  return out;
}

std::string StatusJson(const DeviceHealth& health) {
  std::string agents = "[";
  for (const AgentHealth& a : health.agents) {
    // Doubled braces are fmt's escape for literal ones. NewestRecord is null whenever there is no
    // newest record, so the table's distinction between "-" and "none" is not made here.
    agents += fmt::format(
        "{}{{\"Agent\":{},\"State\":{},\"Pid\":{},\"Since\":{},\"Version\":{},\"NewestRecord\":{},"
        "\"RestartMarker\":{},\"RestartedMarker\":{},\"Problems\":{}}}",
        agents.size() > 1 ? "," : "", JsonString(a.name), JsonString(AgentRunName(a.run)),
        a.pid > 0 ? std::to_string(a.pid) : "null",
        optionalJson(a.startedUnix.has_value(), a.startedUnix ? utc(*a.startedUnix).Rfc3339() : ""),
        optionalJson(!a.version.empty(), a.version),
        optionalJson(a.newestRecord.has_value(), a.newestRecord ? a.newestRecord->Rfc3339() : ""), a.restartMarker,
        a.restartedMarker, problemsJson(a.problems));
  }
  agents += "]";
  std::string unanswered = "[";
  for (const Unanswered& u : health.unanswered) {
    // StatusVersion is null when there is no status version, which differs from an empty one.
    // AgeSeconds loses its fraction: 12.9 becomes 12.
    unanswered += fmt::format(
        "{}{{\"UUID\":{},\"DisplayName\":{},\"Version\":{},\"StatusVersion\":{},\"Reason\":{},\"AgeSeconds\":{},"
        "\"Late\":{}}}",
        unanswered.size() > 1 ? "," : "", JsonString(u.uuid), JsonString(u.displayName), JsonString(u.version),
        optionalJson(u.statusVersion.has_value(), u.statusVersion.value_or("")), JsonString(u.reason),
        static_cast<int64_t>(u.ageSeconds), u.late);
  }
  unanswered += "]";
  // ConfigsError is a string in either case, empty when the configs were read, so a script tests
  // it for emptiness and not for null.
  return fmt::format(
      "{{\"FormVersion\":{},\"Healthy\":{},\"Agents\":{},\"Configs\":{},\"Answered\":{},\"ConfigsError\":{},"
      "\"Unanswered\":{},\"Problems\":{}}}\n",
      kJsonFormVersion, health.Healthy(), agents, health.configs, health.answered, JsonString(health.configsError),
      unanswered, problemsJson(health.problems));
}

}  // namespace devkit::ctl
