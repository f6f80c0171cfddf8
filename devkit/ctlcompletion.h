// Shell completion for stewardctl: the scripts for bash, zsh and fish (the files of
// devkit/completion, built in), and the instance names and UUIDs they offer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "devkit/ctlrecords.h"

namespace devkit::ctl {

// The script for "bash", "zsh" or "fish"; nullopt for another shell.
std::optional<std::string> CompletionScript(const std::string& shell);

// Each instance's UUID and DisplayName, one a line, sorted, without repeats. A name that holds
// a line break, a control or an invisible character is left out: it cannot be offered as it is,
// and its UUID still is.
std::string CompletionNames(const std::vector<Instance>& instances);

}  // namespace devkit::ctl
