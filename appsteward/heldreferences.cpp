// Reference counts of the fetcher and imgcheck clients, across a restart.
#include "appsteward/heldreferences.h"

namespace appsteward {

namespace {

// Lowers the count under `key` by one; a count that reaches zero goes.
void lowerCount(std::unordered_map<std::string, uint64_t>& counts, const std::string& key) {
  // A missing key is left alone, so a count never wraps below zero. A 2 becomes 1, and a 1 is
  // erased, so a stored entry is always positive.
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

void HeldReferences::AddUnclaimed(const std::string& configKey, uint64_t refCount) {
  // Replaces an earlier count rather than adding to it. Zero is not stored, since TakeUnclaimed
  // treats presence as a reference to take.
  if (refCount > 0) unclaimed_[configKey] = refCount;
}

void HeldReferences::AddEarlierHolder(const std::string& key) { earlier_[key]++; }

void HeldReferences::MeetEarlierHolder(const std::string& key) { lowerCount(earlier_, key); }

bool HeldReferences::TakeUnclaimed(const std::string& configKey) {
  if (unclaimed_.count(configKey) == 0) return false;
  lowerCount(unclaimed_, configKey);
  return true;
}

uint64_t HeldReferences::Hold(const std::string& key) { return ++holders_[key]; }

uint64_t HeldReferences::Release(const std::string& key) {
  lowerCount(holders_, key);
  // Earlier holders count as well: with 1 holder and 1 earlier status, a release returns 1 and the
  // caller keeps the config.
  return countOf(holders_, key) + countOf(earlier_, key);
}

uint64_t HeldReferences::Holders(const std::string& key) const { return countOf(holders_, key); }

std::vector<std::string> HeldReferences::SettleUnclaimed(
    const std::function<const std::string*(const std::string& configKey)>& holderKeyOf) {
  std::vector<std::string> unheld;
  for (auto u = unclaimed_.begin(); u != unclaimed_.end();) {
    const std::string* key = holderKeyOf(u->first);
    if (key != nullptr && earlier_.count(*key) != 0) {  // a status not met yet may hold it
      ++u;
      continue;
    }
    // A null key means the config has gone, so its count is dropped without a report.
    if (key != nullptr && Holders(*key) == 0) unheld.push_back(u->first);
    // Held configs lose their unclaimed count too, so a later add counts as a new reference.
    u = unclaimed_.erase(u);
  }
  return unheld;
}

uint64_t HeldReferences::countOf(const std::unordered_map<std::string, uint64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace appsteward
