// How stewardctl shows instances: the list table, the detail view, the one-line progress of
// an instance, the EID table, and their JSON forms for scripts (docs/stewardctl-json.md).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devkit/ctlrecords.h"

namespace devkit::ctl {

// The version of the --json forms; raised when a field changes meaning or goes away.
inline constexpr int kJsonFormVersion = 1;

// The state word of an instance: "submitted" (no status yet), "removing" (config gone),
// "undecodable" (the config file does not decode), "waiting" (the status answers an earlier
// version), "running", or the name of its State.
std::string StateWord(const Instance& inst);

// A table cell longer than this many characters is cut to it, ending in kCutMark; `show` and the
// --json forms give the whole field.
inline constexpr size_t kTableCellWidth = 80;
inline const std::string kCutMark = "...";

// Rows padded to each column's widest cell, two blanks apart; cells are made printable by the
// caller and cut here to kTableCellWidth.
std::string Table(std::vector<std::vector<std::string>> rows);

// The text as a JSON string, as the --json forms write every text.
std::string JsonString(const std::string& text);

// The table, and below it one line per image being downloaded.
std::string ListTable(const std::vector<Instance>& instances);
std::string ListJson(const std::vector<Instance>& instances);

// The detail view: status, images, EIDs, networks and domain.
std::string ShowText(const Instance& inst);
std::string ShowJson(const Instance& inst);

// "<name> <uuid>", as the progress line and each download line of the instance begin.
std::string InstanceLabel(const Instance& inst);

// "<name> <uuid>: <state>, images <states>, networks <up|->, domain <running|stopped|->[, error: <summary>]".
std::string ProgressLine(const Instance& inst);

// One line per image the fetcher is downloading for the instance: "  image [0] <progress>", the
// progress as a bar (for a terminal) or as text.
std::vector<std::string> DownloadLines(const Instance& inst, bool bar);

std::string EidTable(const std::vector<types::EIDStatus>& eids);
std::string EidJson(const std::vector<types::EIDStatus>& eids);

// The first paragraph of an error text on one line (its line breaks and tabs made blanks), with
// a count of the paragraphs left out: "fetcher: no route (+1 more)".
std::string ErrorSummary(const std::string& text);

// The one escaping of every text stewardctl prints. Controls (C0, DEL, C1) become \n, \t, \xHH
// or \u00HH, so that nothing shown rewrites the operator's terminal; bidirectional controls and
// other invisible format characters become \uHHHH (\UHHHHHHHH past U+FFFF), so that one name
// cannot be made to look like another; a byte that is not part of a UTF-8 character becomes
// \xHH. Line feeds are kept when `keepLineFeeds`.
std::string Printable(const std::string& text, bool keepLineFeeds = false);

}  // namespace devkit::ctl
