// How stewardctl shows instances: the list table, the detail view, the one-line progress of
// an instance, the EID table, and their JSON forms for scripts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devkit/ctlrecords.h"

namespace devkit::ctl {

// The state word of an instance: "submitted" (no status yet), "removing" (config gone),
// "running", or the name of its State.
std::string StateWord(const Instance& inst);

std::string ListTable(const std::vector<Instance>& instances);
std::string ListJson(const std::vector<Instance>& instances);

// The detail view: status, images, EIDs, networks and domain.
std::string ShowText(const Instance& inst);
std::string ShowJson(const Instance& inst);

// "<name> <uuid>: <state>, images <states>, networks <up|->, domain <running|stopped|->[, error: <first line>]".
std::string ProgressLine(const Instance& inst);

std::string EidTable(const std::vector<types::EIDStatus>& eids);
std::string EidJson(const std::vector<types::EIDStatus>& eids);

// The first line of an error text.
std::string FirstLine(const std::string& text);

}  // namespace devkit::ctl
