// An epoll set of its own, served without waiting.
#include "devkit/descriptorset.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "types/log.h"

namespace devkit {

DescriptorSet::DescriptorSet() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) types::log::Fatalf("{}: epoll_create1", std::strerror(errno));
}

DescriptorSet::~DescriptorSet() { ::close(epoll_); }

void DescriptorSet::Add(int fd, std::function<void()> onReadable) {
  struct epoll_event e {};
  e.events = EPOLLIN;
  e.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) types::log::Fatalf("{}: epoll_ctl", std::strerror(errno));
  handlers_[fd] = std::move(onReadable);
}

void DescriptorSet::Remove(int fd) {
  if (handlers_.erase(fd) != 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void DescriptorSet::Serve() {
  constexpr int kBatch = 64;
  struct epoll_event events[kBatch];
  int n = ::epoll_wait(epoll_, events, kBatch, 0);
  std::vector<int> ready;
  for (int i = 0; i < n; ++i) ready.push_back(events[i].data.fd);
  for (int fd : ready) {
    // A handler may have removed another ready descriptor, or its number may now be another's.
    auto handler = handlers_.find(fd);
    if (handler == handlers_.end()) continue;
    std::function<void()> run = handler->second;
    run();
  }
}

}  // namespace devkit
