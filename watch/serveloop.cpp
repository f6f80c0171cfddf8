// The serve loop: the event loop's next change, handed to the handler of its source.
#include "watch/serveloop.h"

#include <utility>

#include "types/log.h"

namespace watch {

void ServeLoop::Add(LineSource& source, ChangeHandler handle) {
  loop_.Add(source, handlers_.size());
  handlers_.push_back(std::move(handle));
}

void ServeLoop::AddDescriptor(int fd, std::function<void()> handle) {
  descriptors_.push_back(std::make_unique<ReadableSource>(fd));
  Add(*descriptors_.back(), [handle = std::move(handle)](const Change&) { handle(); });
}

bool ServeLoop::ServeUntil(const std::function<bool()>& done) {
  // Each turn's log lines wait until it ends (the next Next) or until it persists something.
  types::log::GatherThisThread();
  for (;;) {
    std::optional<EventLoop::Taken> taken = loop_.Next();
    if (!taken) return false;
    handlers_[taken->id](taken->change);
    if (done()) return true;
  }
}

}  // namespace watch
