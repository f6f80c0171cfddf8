// The real node_exporter as the tests' scraper: started on a free loopback port with only its
// textfile collector, reading a directory of metrics files, and asked for /metrics once.
#pragma once

#include <string>

namespace testsupport {

// What node_exporter's textfile collector serves from `dir` ("" when it never answered); its own
// output goes to `logPath`.
std::string ScrapeTextfiles(const std::string& dir, const std::string& logPath);

// promtool's verdict on a metrics text: "" when it passes, else what promtool said.
std::string PromtoolComplaint(const std::string& text);

}  // namespace testsupport
