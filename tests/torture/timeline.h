// The order of releases, watched through one inotify queue, which keeps the order of events
// across all its directories: while a domain exists (vmrunner publishes a status for it), the
// check configs of its instance's images must stay.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/torture/model.h"

namespace torture {

class Timeline {
 public:
  Timeline() = default;
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // Starts watching; the directories must exist. After a Stop it may start again, on the
  // directories as they are then (a boot makes the run directories anew).
  bool Start();
  // Stops watching; the instances' images and the violations found are kept.
  void Stop();
  // The safe names of an instance's images (they never change across its versions).
  void AddInstance(const std::string& uuid, const std::vector<std::string>& safenames);
  // Violations seen since the last call.
  std::vector<Violation> Take();

 private:
  void run();
  void onEvent(const std::string& dir, const std::string& name, uint32_t mask);
  void rescanDomains();

  int inotifyFd_ = -1;
  int stopFd_ = -1;
  std::map<int, std::string> dirOf_;  // watch descriptor to directory
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> imagesOf_;  // by instance UUID text
  std::set<std::string> domains_;                             // instances with a domain status
  std::vector<Violation> found_;
};

}  // namespace torture
