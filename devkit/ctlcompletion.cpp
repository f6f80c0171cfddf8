// The completion scripts and the names they complete.
#include "devkit/ctlcompletion.h"

#include <set>

#include "devkit/ctlcompletionscripts.h"
#include "devkit/ctlview.h"

namespace devkit::ctl {

// Serves shell completion: one function picks a built-in script by exact shell name, the other
// lists the words to offer from the instances' records.
std::optional<std::string> CompletionScript(const std::string& shell) {
  if (shell == "bash") return std::string(kBashCompletion);
  if (shell == "zsh") return std::string(kZshCompletion);
  if (shell == "fish") return std::string(kFishCompletion);
  return std::nullopt;
}

std::string CompletionNames(const std::vector<Instance>& instances) {
  // The set both sorts and removes repeats, as when config and status carry the same name.
  std::set<std::string> names;
  for (const Instance& inst : instances) {
    names.insert(inst.uuid);
    // Either record may be absent; a null pointer stands for its name and is skipped below.
    for (const std::string* name :
         {inst.config ? &inst.config->DisplayName : nullptr, inst.status ? &inst.status->DisplayName : nullptr}) {
      if (name != nullptr && !name->empty() && Printable(*name) == *name) names.insert(*name);
    }
  }
  std::string out;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

}  // namespace devkit::ctl
