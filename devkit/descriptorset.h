// Descriptors that come and go (one pidfd per domain process, one console per guest, a timer)
// behind the one descriptor that the agent loop waits on: readable while one of them is.
#pragma once

#include <functional>
#include <unordered_map>

namespace devkit {

class DescriptorSet {
 public:
  DescriptorSet();  // a failure is fatal
  ~DescriptorSet();
  DescriptorSet(const DescriptorSet&) = delete;
  DescriptorSet& operator=(const DescriptorSet&) = delete;

  int fd() const { return epoll_; }
  // `onReadable` consumes what the descriptor holds, or removes it.
  void Add(int fd, std::function<void()> onReadable);
  void Remove(int fd);
  // Calls the handler of each descriptor readable now.
  void Serve();

 private:
  int epoll_ = -1;
  std::unordered_map<int, std::function<void()>> handlers_;
};

}  // namespace devkit
