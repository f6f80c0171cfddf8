// Text and JSON views of instances for stewardctl.
#include "devkit/ctlview.h"

#include <fmt/format.h>

#include <algorithm>

#include "types/json.h"

namespace devkit::ctl {
namespace {

std::string quoted(const std::string& s) {
  std::string out;
  types::json_detail::AppendString(out, s);
  return out;
}

std::string imageStates(const Instance& inst) {
  std::vector<std::string> parts;
  if (inst.status && inst.status->StorageStatusList) {
    for (const auto& ss : *inst.status->StorageStatusList) parts.push_back(StateName(ss->State));
  }
  if (parts.empty()) return "-";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

std::string displayName(const Instance& inst) {
  if (inst.status && !inst.status->DisplayName.empty()) return inst.status->DisplayName;
  if (inst.config && !inst.config->DisplayName.empty()) return inst.config->DisplayName;
  return "-";
}

// Pads each column to its widest cell.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows) {
    width.resize(std::max(width.size(), r.size()));
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string FirstLine(const std::string& text) {
  size_t start = text.find_first_not_of('\n');
  if (start == std::string::npos) return "";
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string StateWord(const Instance& inst) {
  if (!inst.status) return "submitted";
  if (!inst.config) return "removing";
  if (inst.status->Activated) return "running";
  return StateName(inst.status->State);
}

std::string ListTable(const std::vector<Instance>& instances) {
  std::vector<std::vector<std::string>> rows{{"UUID", "NAME", "STATE", "ACTIVATED", "IMAGES", "ERROR"}};
  for (const Instance& inst : instances) {
    bool activated = inst.status && inst.status->Activated;
    std::string error = inst.status ? FirstLine(inst.status->Error) : "";
    rows.push_back({inst.uuid, displayName(inst), StateWord(inst), activated ? "yes" : "no", imageStates(inst),
                    error.empty() ? "-" : error});
  }
  return table(rows);
}

std::string ListJson(const std::vector<Instance>& instances) {
  std::string out = "[";
  for (size_t i = 0; i < instances.size(); ++i) {
    const Instance& inst = instances[i];
    std::string images = "[";
    if (inst.status && inst.status->StorageStatusList) {
      bool first = true;
      for (const auto& ss : *inst.status->StorageStatusList) {
        images += (first ? "" : ",") + quoted(StateName(ss->State));
        first = false;
      }
    }
    images += "]";
    out += fmt::format(
        "{}{{\"UUID\":{},\"DisplayName\":{},\"Version\":{},\"State\":{},\"StateName\":{},\"Activated\":{},"
        "\"Images\":{},\"Error\":{},\"Configured\":{},\"Published\":{}}}",
        i == 0 ? "" : ",", quoted(inst.uuid), quoted(displayName(inst)),
        quoted(inst.status ? inst.status->UUIDandVersion.Version
                           : inst.config ? inst.config->UUIDandVersion.Version : ""),
        inst.status ? static_cast<int>(inst.status->State) : 0, quoted(StateWord(inst)),
        inst.status && inst.status->Activated, images, quoted(inst.status ? inst.status->Error : ""),
        inst.config.has_value(), inst.status.has_value());
  }
  return out + "]\n";
}

std::string ProgressLine(const Instance& inst) {
  std::string line = fmt::format("{} {}: {}, images {}, networks {}, domain {}", displayName(inst), inst.uuid,
                                 StateWord(inst), imageStates(inst), inst.network ? "up" : "-",
                                 !inst.domain ? "-" : inst.domain->Activated ? "running" : "stopped");
  if (inst.status) {
    std::string error = FirstLine(inst.status->Error);
    if (!error.empty()) line += ", error: " + error;
  }
  return line;
}

std::string ShowText(const Instance& inst) {
  const std::optional<types::AppNetworkStatus>& network = inst.network;
  const std::optional<types::DomainStatus>& domain = inst.domain;
  std::string out;
  const std::string version = inst.status   ? inst.status->UUIDandVersion.Version
                              : inst.config ? inst.config->UUIDandVersion.Version
                                            : "";
  out += fmt::format("Instance   {}\nName       {}\nVersion    {}\nState      {}\n", inst.uuid, displayName(inst),
                     version, StateWord(inst));
  if (inst.config) out += fmt::format("Activate   {}\n", inst.config->Activate ? "yes" : "no");
  if (!inst.status) return out + "No status published yet.\n";
  const types::AppInstanceStatus& s = *inst.status;
  out += fmt::format("Activated  {}\n", s.Activated ? "yes" : "no");
  if (!s.Error.empty()) {
    out += "Error\n";
    size_t pos = 0;
    while (pos < s.Error.size()) {
      size_t end = s.Error.find('\n', pos);
      std::string line = s.Error.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!line.empty()) out += "  " + line + "\n";
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    out += fmt::format("  (at {})\n", s.ErrorTime);
  }
  out += "Images\n";
  if (s.StorageStatusList) {
    for (size_t i = 0; i < s.StorageStatusList->size(); ++i) {
      const types::StorageStatus& ss = *(*s.StorageStatusList)[i];
      out += fmt::format("  [{}] {} {}\n      sha256 {}  target {}\n", i, StateName(ss.State), ss.DownloadURL,
                         ss.ImageSha256, ss.Target.empty() ? "disk" : ss.Target);
      if (!ss.ActiveFileLocation.empty()) out += fmt::format("      file {}\n", ss.ActiveFileLocation);
      if (!ss.Error.empty()) out += fmt::format("      error {}\n", FirstLine(ss.Error));
    }
  }
  out += "EIDs\n";
  if (s.EIDList) {
    for (const auto& e : *s.EIDList) {
      out += fmt::format("  IID {}  EID {}\n", e->IID, e->EID.present() ? e->EID.String() : "(not yet allocated)");
      std::string subject = CertificateSubject(e->PemCert);
      if (!subject.empty()) out += fmt::format("      certificate subject {}\n", subject);
    }
  }
  out += "Networks\n";
  if (network) {
    out += fmt::format("  AppNum {}, {} underlay, {} overlay\n", network->AppNum, network->UlNum, network->OlNum);
    if (network->UnderlayNetworkList) {
      for (size_t j = 0; j < network->UnderlayNetworkList->size(); ++j) {
        const auto& u = (*network->UnderlayNetworkList)[j];
        out += fmt::format("  underlay {}  bridge {}  vif {}  mac {}\n", j, u.Bridge, u.Vif, u.Mac);
      }
    }
    if (network->OverlayNetworkList) {
      for (const auto& o : *network->OverlayNetworkList) {
        out += fmt::format("  overlay IID {}  EID {}  bridge {}  vif {}  mac {}\n", o.IID, o.EID.String(), o.Bridge,
                           o.Vif, o.Mac);
      }
    }
  } else {
    out += "  (none)\n";
  }
  out += "Domain\n";
  if (domain) {
    out += fmt::format("  {}  {}  id {}\n", domain->DomainName, domain->Activated ? "running" : "not running",
                       domain->DomainId);
    if (domain->DiskStatusList) {
      for (const auto& d : *domain->DiskStatusList) out += fmt::format("  disk {}  {}\n", d.Vdev, d.ActiveFileLocation);
    }
    if (!domain->LastErr.empty()) out += fmt::format("  error {}\n", domain->LastErr);
  } else {
    out += "  (none)\n";
  }
  return out;
}

std::string ShowJson(const Instance& inst) {
  const std::optional<types::AppNetworkStatus>& network = inst.network;
  const std::optional<types::DomainStatus>& domain = inst.domain;
  return fmt::format("{{\"UUID\":{},\"StateName\":{},\"Configured\":{},\"Status\":{},\"Network\":{},\"Domain\":{}}}\n",
                     quoted(inst.uuid), quoted(StateWord(inst)), inst.config.has_value(),
                     inst.status ? WithoutSecrets(*inst.status).EncodeJson() : "null",
                     network ? WithoutSecrets(*network).EncodeJson() : "null",
                     domain ? domain->EncodeJson() : "null");
}

std::string EidTable(const std::vector<types::EIDStatus>& eids) {
  std::vector<std::vector<std::string>> rows{{"KEY", "NAME", "EID", "CERTIFICATE SUBJECT", "CREATED"}};
  for (const auto& e : eids) {
    rows.push_back({e.Key(), e.DisplayName.empty() ? "-" : e.DisplayName, e.EID.present() ? e.EID.String() : "-",
                    CertificateSubject(e.PemCert), e.CreateTime.IsZero() ? "-" : e.CreateTime.Rfc3339()});
  }
  return table(rows);
}

std::string EidJson(const std::vector<types::EIDStatus>& eids) {
  std::string out = "[";
  for (size_t i = 0; i < eids.size(); ++i) {
    const auto& e = eids[i];
    out += fmt::format("{}{{\"Key\":{},\"UUID\":{},\"IID\":{},\"DisplayName\":{},\"EID\":{},\"Subject\":{},\"CreateTime\":{}}}",
                       i == 0 ? "" : ",", quoted(e.Key()), quoted(e.UUIDandVersion.UUID.String()), e.IID,
                       quoted(e.DisplayName), quoted(e.EID.String()), quoted(CertificateSubject(e.PemCert)),
                       quoted(e.CreateTime.Rfc3339()));
  }
  return out + "]\n";
}

}  // namespace devkit::ctl
