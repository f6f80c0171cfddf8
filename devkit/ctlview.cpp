// Text and JSON views of instances for stewardctl.
#include "devkit/ctlview.h"

#include <fmt/format.h>

#include <algorithm>

#include "devkit/ctlprogress.h"
#include "types/json.h"

namespace devkit::ctl {
namespace {

std::string quoted(const std::string& s) { return JsonString(s); }

std::string imageStates(const Instance& inst) {
  std::vector<std::string> parts;
  // The list is tested apart from the status because a status may come without one. No status, no
  // list and an empty list all end as "-"; otherwise the states keep the list's order, as in
  // "verified,downloading".
  if (inst.status && inst.status->StorageStatusList) {
    for (const auto& ss : *inst.status->StorageStatusList) parts.push_back(StateName(ss->State));
  }
  if (parts.empty()) return "-";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The config's name where there is a config, else the status's.
std::string displayName(const Instance& inst) {
  if (inst.config && !inst.config->DisplayName.empty()) return inst.config->DisplayName;
  if (inst.status && !inst.status->DisplayName.empty()) return inst.status->DisplayName;
  return "-";
}

// A config value with the status's beside it when they differ: "web (status: web-old)".
std::string withStatusValue(const std::string& configValue, const std::optional<std::string>& statusValue) {
  // nullopt means that there is no status to compare with. A status whose value is empty does
  // differ, and shows as "web (status: -)".
  if (!statusValue || *statusValue == configValue) return configValue;
  return configValue + " (status: " + (statusValue->empty() ? "-" : *statusValue) + ")";
}

std::string nameColumn(const Instance& inst) {
  if (!inst.config) return displayName(inst);
  // displayName falls back to the status's name when the config's is empty, so an unnamed config
  // beside a status named "web" gives plain "web", with no status part.
  return withStatusValue(displayName(inst), inst.status ? std::optional(inst.status->DisplayName) : std::nullopt);
}

std::string configVersion(const Instance& inst) {
  // The config's version wins over the status's; the result is empty when there is neither.
  // ListJson relies on this for its Version field.
  return inst.config ? inst.config->UUIDandVersion.Version : inst.status ? inst.status->UUIDandVersion.Version : "";
}

std::string versionColumn(const Instance& inst) {
  if (!inst.config) return configVersion(inst).empty() ? "-" : configVersion(inst);
  return withStatusValue(inst.config->UUIDandVersion.Version,
                         inst.status ? std::optional(inst.status->UUIDandVersion.Version) : std::nullopt);
}

std::string errorColumn(const Instance& inst) {
  // Only the first of these is shown, in this order: an unreadable config, an unreadable status,
  // an agent that does not answer, and last the error in the status. An overdue answer therefore
  // hides the error of the outdated status. Empty means no error, which callers turn into "-" or
  // leave out.
  if (!inst.configError.empty()) return ErrorSummary(inst.configError);
  if (!inst.statusError.empty()) return ErrorSummary(inst.statusError);
  if (NotAnswering(inst)) return NotAnsweringText(inst);
  return inst.status ? ErrorSummary(inst.status->Error) : "";
}

// How many characters a printable cell shows: one per byte but for UTF-8 continuation bytes.
size_t widthOf(const std::string& s) {
  // Continuation bytes have the top bits 10, so "é" (C3 A9) counts once. This counts characters
  // and not terminal columns: a double-width character also counts as one.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The cell cut to kTableCellWidth characters, at a character boundary, ending in kCutMark.
std::string cutCell(const std::string& cell) {
  if (widthOf(cell) <= kTableCellWidth) return cell;
  // Room is kept for the mark, whose bytes equal its characters because it is ASCII: 80 - 3 leaves
  // 77 characters of the cell.
  const size_t keep = kTableCellWidth - kCutMark.size();
  size_t end = 0;
  for (size_t shown = 0; end < cell.size(); ++end) {
    // `shown` advances only on a byte that starts a character. The loop stops at the first byte of
    // character 78, when `shown` is 77, so `end` never falls inside a multi-byte sequence and the
    // result is 77 characters plus the mark.
    if ((cell[end] & 0xC0) != 0x80 && shown++ == keep) break;
  }
  return cell.substr(0, end) + kCutMark;
}

}  // namespace

std::string Table(std::vector<std::vector<std::string>> rows) {
  std::vector<size_t> width;
  for (auto& r : rows) {
    // Rows may differ in length. The widths only ever grow, and a new column starts at 0.
    width.resize(std::max(width.size(), r.size()));
    for (size_t i = 0; i < r.size(); ++i) {
      // Cutting comes before measuring, so one long cell cannot push its column past
      // kTableCellWidth. The rows are a by-value copy, so the caller's cells stay whole unless it
      // moved them in.
      r[i] = cutCell(r[i]);
      width[i] = std::max(width[i], widthOf(r[i]));
    }
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Padding counts characters and not bytes, so accented names stay aligned: "web" in a column
      // 7 wide gets 7 - 3 + 2 = 6 blanks. The subtraction cannot go below zero because the width
      // is the maximum over these same cells. The last cell of a row gets no trailing blanks.
      if (i + 1 < r.size()) line += std::string(width[i] - widthOf(r[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

namespace {

// The figures of each image being downloaded, as list --json gives them.
std::string downloadsJson(const Instance& inst) {
  std::string out = "[";
  for (const ImageDownload& d : DownloadsOf(inst)) {
    const FetchFigures& f = d.figures;
    // A negative figure marks one that is not known and becomes null, while 0 stays a real 0.
    // Known figures are rounded to whole numbers.
    auto known = [](double v) { return v < 0 ? std::string("null") : fmt::format("{:.0f}", v); };
    // Image carries the index held in the download record, because an element's place in this
    // array need not match the image's place in the instance.
    out += fmt::format(
        "{}{{\"Image\":{},\"Bytes\":{},\"Total\":{},\"TotalIsBound\":{},\"BytesPerSecond\":{},"
        "\"SecondsLeft\":{}}}",
        out.size() > 1 ? "," : "", d.index, f.bytes, f.total, f.totalIsBound, known(f.bytesPerSecond),
        known(f.secondsLeft));
  }
  return out + "]";
}

// Each image's fetcher status as fetcher publishes it, or null.
std::string fetchesJson(const Instance& inst) {
  std::string out = "[";
  for (size_t i = 0; i < inst.fetches.size(); ++i) {
    // An image without a fetcher status still takes a place, as null, so that element i stays the
    // entry for image i. EncodeJson already gives JSON, so it goes in unquoted.
    out += (i == 0 ? "" : ",") + (inst.fetches[i].status ? inst.fetches[i].status->EncodeJson() : std::string("null"));
  }
  return out + "]";
}

}  // namespace

namespace {

// The code point of the well-formed UTF-8 sequence at text[i] and its length, or length 0.
std::pair<char32_t, size_t> decodeUtf8(const std::string& text, size_t i) {
  // `i` must be below text.size(), since the lead byte is read without a check.
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0 for one byte, 110 for two, 1110 for three, 11110
  // for four. Anything else, such as a stray continuation byte, gives 0.
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, before the loop below would index
  // past it.
  if (length == 0 || i + length > text.size()) return {0, 0};
  // The shift leaves just the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for
  // three, 0x07 for four.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is
    // 0xE9, "é".
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  // kShortest is indexed by length and holds the smallest code point that needs that many bytes.
  // C0 AF would decode to 0x2F, below the 0x80 of a two-byte form, so it is refused and Printable
  // shows its bytes.
  if (cp < kShortest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
  return {cp, length};
}

// Characters that move the cursor, change the terminal, reorder the text around them or show
// nothing: controls (C0, DEL, C1), bidirectional marks, embeddings, overrides and isolates,
// zero-width and other invisible format characters, and tag characters.
bool isHidden(char32_t cp) {
  // Printable deals with C0 and DEL before it asks here, so in its use this decides from C1
  // upwards.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x061C || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

// Texts for scripts take this path and not Printable, whose escapes are meant for the operator's
// terminal.
std::string JsonString(const std::string& text) {
  std::string out;
  types::json_detail::AppendString(out, text);
  return out;
}

std::string Printable(const std::string& text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  // The loop header has no increment: each pass must advance `i` itself, by one byte after a
  // malformed one and by the character's length otherwise.
  for (size_t i = 0; i < text.size();) {
    auto [cp, length] = decodeUtf8(text, i);
    // Only the one bad byte is consumed, and decoding starts afresh at the next. In E2 28 the
    // first byte shows as \xe2 and the second as an ordinary "(".
    if (length == 0) {
      // A byte that is not part of a character: shown as a byte, never passed on.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i++]));
      continue;
    }
    if (cp == '\n' && keepLineFeeds) {
      out += '\n';
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      // Line feed and tab are handled before the general control test below, which would otherwise
      // turn them into \x0a and \x09.
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (isHidden(cp)) {
      out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                         : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      // The original bytes are copied, not encoded again from the code point.
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string ErrorSummary(const std::string& text) {
  std::vector<std::string> paragraphs;
  size_t pos = 0;
  while (pos < text.size()) {
    // A paragraph ends at two line feeds in a row; the last one runs to the end of the text.
    size_t end = text.find("\n\n", pos);
    std::string p = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Breaks become blanks before the trimming, so a third line feed left at the start of a
    // paragraph is trimmed away too. "a\n\n\nb" gives the paragraphs "a" and "b".
    for (char& c : p) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    size_t first = p.find_first_not_of(' ');
    // Paragraphs of nothing but blanks are dropped, so they are neither shown as the summary nor
    // counted in "more".
    if (first != std::string::npos) paragraphs.push_back(p.substr(first, p.find_last_not_of(' ') - first + 1));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  if (paragraphs.empty()) return "";
  std::string summary;
  for (char c : paragraphs[0]) {
    // Runs of blanks shrink to one. Other control characters pass through untouched, so callers
    // that print the summary still have to put it through Printable.
    if (c != ' ' || summary.empty() || summary.back() != ' ') summary += c;
  }
  if (paragraphs.size() > 1) summary += " (+" + std::to_string(paragraphs.size() - 1) + " more)";
  return summary;
}

std::string StateWord(const Instance& inst) {
  // The order of these tests decides the word. An undecodable config wins even where a status
  // exists.
  if (!inst.configError.empty()) return "undecodable";
  // "unreadable" means that a status file is there but could not be read or decoded; "submitted"
  // means that there is none.
  if (!inst.status) return inst.statusError.empty() ? "submitted" : "unreadable";
  if (!inst.config) return "removing";
  // This must precede the Activated test: an active status that answers an earlier version does
  // not show that the submitted one runs, so the word is "waiting" and not "running".
  if (AwaitsAnswer(inst)) return "waiting";
  if (inst.status->Activated) return "running";
  return StateName(inst.status->State);
}

std::string ListTable(const std::vector<Instance>& instances) {
  std::vector<std::vector<std::string>> rows{{"UUID", "NAME", "VERSION", "STATE", "ACTIVATED", "IMAGES", "ERROR"}};
  for (const Instance& inst : instances) {
    bool activated = inst.status && inst.status->Activated;
    std::string error = errorColumn(inst);
    // Names, versions and errors are made printable here because Table only cuts and pads.
    // Escaping first also means that the width counts what is really shown.
    rows.push_back({inst.uuid, Printable(nameColumn(inst)), Printable(versionColumn(inst)), StateWord(inst),
                    activated ? "yes" : "no", imageStates(inst), error.empty() ? "-" : Printable(error)});
  }
  std::string downloads;
  for (const Instance& inst : instances) {
    for (const std::string& line : DownloadLines(inst, false)) {
      // Each line already begins with two blanks, so nothing is added after the colon.
      downloads += InstanceLabel(inst) + ":" + line + "\n";
    }
  }
  // The heading appears only when at least one image is being downloaded.
  return Table(std::move(rows)) + (downloads.empty() ? "" : "Downloads\n" + downloads);
}

std::vector<std::string> DownloadLines(const Instance& inst, bool bar) {
  std::vector<std::string> lines;
  for (const ImageDownload& d : DownloadsOf(inst)) {
    lines.push_back(fmt::format("  image [{}] {}", d.index, bar ? ProgressBar(d.figures) : ProgressText(d.figures)));
  }
  return lines;
}

std::string ListJson(const std::vector<Instance>& instances) {
  std::string out = fmt::format("{{\"FormVersion\":{},\"Instances\":[", kJsonFormVersion);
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
    // Points into the instance's own optional, so it is valid only while `inst` is. Null stands
    // for "no status" in the fields below.
    const types::AppInstanceStatus* s = inst.status ? &*inst.status : nullptr;
    // Version and DisplayName prefer the config and fall back to the status, while the Status
    // fields are null without a status. State is then 0, so Published tells a real 0 from no
    // status. Configured is also true for a config file that cannot be decoded. Error is the
    // status's whole text, not the one-line choice made for the table.
    out += fmt::format(
        "{}{{\"UUID\":{},\"DisplayName\":{},\"Version\":{},\"StatusDisplayName\":{},\"StatusVersion\":{},"
        "\"Current\":{},\"State\":{},\"StateName\":{},\"Activated\":{},\"Images\":{},\"Error\":{},\"ErrorTime\":{},"
        "\"Configured\":{},\"Published\":{},\"ConfigError\":{},\"Downloads\":{}}}",
        i == 0 ? "" : ",", quoted(inst.uuid),
        quoted(inst.config ? inst.config->DisplayName
               : s         ? s->DisplayName
                           : ""),
        quoted(configVersion(inst)), s ? quoted(s->DisplayName) : "null",
        s ? quoted(s->UUIDandVersion.Version) : "null", inst.StatusIsCurrent(), s ? static_cast<int>(s->State) : 0,
        quoted(StateWord(inst)), s && s->Activated, images, quoted(s ? s->Error : ""),
        s && !s->ErrorTime.IsZero() ? quoted(s->ErrorTime.Rfc3339()) : "null", inst.HasConfigFile(), s != nullptr,
        quoted(inst.configError), downloadsJson(inst));
  }
  return out + "]}\n";
}

// The name is cut after escaping, so an escape counts at its printed length and the label stays
// bounded. The UUID is never cut.
std::string InstanceLabel(const Instance& inst) { return cutCell(Printable(displayName(inst))) + " " + inst.uuid; }

std::string ProgressLine(const Instance& inst) {
  std::string line = fmt::format("{}: {}, images {}, networks {}, domain {}", InstanceLabel(inst), StateWord(inst),
                                 imageStates(inst), inst.network ? "up" : "-",
                                 !inst.domain             ? "-"
                                 : inst.domain->Activated ? "running"
                                                          : "stopped");
  // The config is dereferenced here without a test, so AwaitsAnswer must hold only for an instance
  // that has one. The status may still be missing, and its version is then "-".
  if (AwaitsAnswer(inst)) {
    line += ", status of version " + Printable(inst.status ? inst.status->UUIDandVersion.Version : "-") + " (config " +
            Printable(inst.config->UUIDandVersion.Version) + ")";
  }
  // This is the same choice as in the list's ERROR column, so both views name the same cause.
  std::string error = errorColumn(inst);
  if (!error.empty()) line += ", error: " + Printable(error);
  return line;
}

std::string ShowText(const Instance& inst) {
  const std::optional<types::AppNetworkStatus>& network = inst.network;
  const std::optional<types::DomainStatus>& domain = inst.domain;
  auto p = [](const std::string& text) { return Printable(text); };
  std::string out;
  out += fmt::format("Instance   {}\nName       {}\nVersion    {}\nState      {}\n", inst.uuid, p(nameColumn(inst)),
                     p(versionColumn(inst)), StateWord(inst));
  // The detail view prints this error whole, where the list gives only its summary.
  if (!inst.configError.empty()) out += "Config     " + p(inst.configError) + "\n";
  if (inst.config) out += fmt::format("Activate   {}\n", inst.config->Activate ? "yes" : "no");
  if (NotAnswering(inst)) out += "Waiting    " + p(NotAnsweringText(inst)) + "\n";
  if (!inst.statusError.empty()) out += "Status     " + p(inst.statusError) + "\n";
  // Everything below reads the status, so the view ends here without one, even if network or
  // domain records exist. The closing sentence is left out when a status file is there but
  // unreadable, since that error has just been printed.
  if (!inst.status) return out + (inst.statusError.empty() ? "No status published yet.\n" : "");
  const types::AppInstanceStatus& s = *inst.status;
  out += fmt::format("Activated  {}\n", s.Activated ? "yes" : "no");
  if (!s.Error.empty()) {
    out += "Error\n";
    size_t pos = 0;
    // The error is split by hand so that each line gets its indent and is escaped by itself;
    // escaping it in one piece would turn its line feeds into "\n" text. Empty lines are skipped.
    while (pos < s.Error.size()) {
      size_t end = s.Error.find('\n', pos);
      std::string line = s.Error.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!line.empty()) out += "  " + p(line) + "\n";
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    out += fmt::format("  (at {})\n", s.ErrorTime.IsZero() ? "-" : s.ErrorTime.Rfc3339());
  }
  out += "Images\n";
  if (s.StorageStatusList) {
    for (size_t i = 0; i < s.StorageStatusList->size(); ++i) {
      const types::StorageStatus& ss = *(*s.StorageStatusList)[i];
      // The list holds pointers, hence the double dereference above. An empty Target is shown as
      // "disk".
      out += fmt::format("  [{}] {} {}\n      sha256 {}  target {}\n", i, StateName(ss.State), p(ss.DownloadURL),
                         p(ss.ImageSha256), ss.Target.empty() ? "disk" : p(ss.Target));
      if (!ss.ActiveFileLocation.empty()) out += fmt::format("      file {}\n", p(ss.ActiveFileLocation));
      // Fetches pair with images by position. The bounds test covers a list of fetches shorter
      // than the images.
      if (i < inst.fetches.size() && inst.fetches[i].status) {
        const ImageFetch& fetch = inst.fetches[i];
        // Progress figures are shown only while the fetcher is downloading; the retry line below
        // follows for any published fetcher status.
        if (fetch.status->State == types::SwStateDownloading) {
          out += "      downloading " + ProgressText(FiguresOf(fetch, MaxSizeOf(inst, i))) + "\n";
        }
        out += "      fetcher " + RetryText(fetch) + "\n";
      }
      if (!ss.Error.empty()) {
        // An image's error is reduced to one line here, unlike the instance's error above, which
        // is printed in full.
        out += fmt::format("      error {} (at {})\n", p(ErrorSummary(ss.Error)),
                           ss.ErrorTime.IsZero() ? "-" : ss.ErrorTime.Rfc3339());
      }
    }
  }
  out += "EIDs\n";
  if (s.EIDList) {
    for (const auto& e : *s.EIDList) {
      out += fmt::format("  IID {}  EID {}\n", e->IID, e->EID.present() ? e->EID.String() : "(not yet allocated)");
      // An empty subject means that the text holds no certificate, and the line is then left out.
      std::string subject = CertificateSubject(e->PemCert);
      if (!subject.empty()) out += fmt::format("      certificate subject {}\n", p(subject));
    }
  }
  out += "Networks\n";
  // These figures come from netweaver's record and not from appsteward's status. Either list may
  // be absent, so each is tested before it is walked.
  if (network) {
    out += fmt::format("  AppNum {}, {} underlay, {} overlay\n", network->AppNum, network->UlNum, network->OlNum);
    if (network->UnderlayNetworkList) {
      for (size_t j = 0; j < network->UnderlayNetworkList->size(); ++j) {
        const auto& u = (*network->UnderlayNetworkList)[j];
        out += fmt::format("  underlay {}  bridge {}  vif {}  mac {}\n", j, p(u.Bridge), p(u.Vif), p(u.Mac));
      }
    }
    if (network->OverlayNetworkList) {
      for (const auto& o : *network->OverlayNetworkList) {
        out += fmt::format("  overlay IID {}  EID {}  bridge {}  vif {}  mac {}\n", o.IID, o.EID.String(), p(o.Bridge),
                           p(o.Vif), p(o.Mac));
      }
    }
  } else {
    out += "  (none)\n";
  }
  out += "Domain\n";
  // Taken from vmrunner's record. "(none)" means that there is no such record, while a domain that
  // exists but is not active shows as "not running".
  if (domain) {
    out += fmt::format("  {}  {}  id {}\n", p(domain->DomainName), domain->Activated ? "running" : "not running",
                       domain->DomainId);
    if (domain->DiskStatusList) {
      for (const auto& d : *domain->DiskStatusList) {
        out += fmt::format("  disk {}  {}\n", p(d.Vdev), p(d.ActiveFileLocation));
      }
    }
    if (!domain->LastErr.empty()) out += fmt::format("  error {}\n", p(domain->LastErr));
  } else {
    out += "  (none)\n";
  }
  return out;
}

std::string ShowJson(const Instance& inst) {
  const std::optional<types::AppNetworkStatus>& network = inst.network;
  const std::optional<types::DomainStatus>& domain = inst.domain;
  // The status and network records must pass through WithoutSecrets before they are encoded, or
  // private keys and credentials would reach the output. ConfigActivate is false both for an
  // inactive config and for none; ConfigVersion is null only when no config was decoded, which
  // tells the two apart.
  return fmt::format(
      "{{\"FormVersion\":{},\"UUID\":{},\"StateName\":{},\"Configured\":{},\"ConfigVersion\":{},"
      "\"ConfigDisplayName\":{},\"ConfigActivate\":{},\"ConfigError\":{},\"Current\":{},\"Status\":{},\"Network\":{},"
      "\"Domain\":{},\"Fetches\":{}}}\n",
      kJsonFormVersion, quoted(inst.uuid), quoted(StateWord(inst)), inst.HasConfigFile(),
      inst.config ? quoted(inst.config->UUIDandVersion.Version) : "null",
      inst.config ? quoted(inst.config->DisplayName) : "null", inst.config && inst.config->Activate,
      quoted(inst.configError), inst.StatusIsCurrent(),
      inst.status ? WithoutSecrets(*inst.status).EncodeJson() : "null",
      network ? WithoutSecrets(*network).EncodeJson() : "null", domain ? domain->EncodeJson() : "null",
      fetchesJson(inst));
}

std::string EidTable(const std::vector<types::EIDStatus>& eids) {
  std::vector<std::vector<std::string>> rows{{"KEY", "NAME", "EID", "CERTIFICATE SUBJECT", "CREATED"}};
  for (const auto& e : eids) {
    // The key, name and subject are texts from the record and are escaped; a missing EID or
    // creation time becomes "-".
    rows.push_back({Printable(e.Key()), e.DisplayName.empty() ? "-" : Printable(e.DisplayName),
                    e.EID.present() ? e.EID.String() : "-", Printable(CertificateSubject(e.PemCert)),
                    e.CreateTime.IsZero() ? "-" : e.CreateTime.Rfc3339()});
  }
  return Table(std::move(rows));
}

std::string EidJson(const std::vector<types::EIDStatus>& eids) {
  std::string out = fmt::format("{{\"FormVersion\":{},\"EIDs\":[", kJsonFormVersion);
  for (size_t i = 0; i < eids.size(); ++i) {
    const auto& e = eids[i];
    // The fields are written as the record gives them, without the table's dashes for a missing
    // name, EID or time. Subject is an empty string when there is no certificate.
    out += fmt::format(
        "{}{{\"Key\":{},\"UUID\":{},\"IID\":{},\"DisplayName\":{},\"EID\":{},\"Subject\":{},\"CreateTime\":{}}}",
        i == 0 ? "" : ",", quoted(e.Key()), quoted(e.UUIDandVersion.UUID.String()), e.IID, quoted(e.DisplayName),
        quoted(e.EID.String()), quoted(CertificateSubject(e.PemCert)), quoted(e.CreateTime.Rfc3339()));
  }
  return out + "]}\n";
}

}  // namespace devkit::ctl
