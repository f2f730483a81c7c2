// The set-up check's lines and the checks mailgate and components share.
// Layout: the report; rights; folders and files; settings keys.
#include "connector/check_report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/profile.h"
#include "platform/text.h"

namespace connector {
namespace {

using platform::Rights;
using platform::RightsOf;

std::string MaildirHint(const std::string& path) {
  return "mkdir -p " + path + "/new " + path + "/cur " + path + "/tmp";
}

// A folder that is not there: fine when the gateway makes it and its
// parent lets it.
void MissingFolder(const std::string& what, const std::string& path, FolderUse use,
                   CheckReport* report) {
  if (use.must_exist) {
    report->Wrong(what, use.maildir ? "missing; make it a Maildir: " + MaildirHint(path)
                                    : "missing; mkdir -p " + path);
    return;
  }
  const std::string parent = path.substr(0, path.rfind('/'));
  const Rights p = RightsOf(parent.empty() ? "/" : parent);
  if (p.exists && p.directory && p.write && p.search) {
    report->Ok(what);
  } else {
    report->Wrong(what, "missing, and its folder " + parent +
                            " does not let the gateway make it; mkdir -p " + path);
  }
}

// What keeps a Maildir's new/ and cur/ from serving; empty when both do.
std::string MaildirProblem(const std::string& path) {
  for (const char* sub : {"new", "cur"}) {
    const std::string inner = path + "/" + sub;
    const Rights r = RightsOf(inner);
    if (!r.exists || !r.directory) {
      return std::string("not a Maildir (no ") + sub + "/); " + MaildirHint(path);
    }
    if (!(r.read && r.write && r.search)) return RightsProblem(inner, r, true);
  }
  return std::string();
}

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// ---- the report ----------------------------------------------------------

void CheckReport::Add(CheckLine line) {
  failures_ += line.failed;
  lines_.push_back(std::move(line));
  if (on_line_) on_line_(lines_.back());
}

// ---- rights --------------------------------------------------------------

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string RightsProblem(const std::string& path, const Rights& rights, bool need_write) {
  const std::string me = platform::ThisUserName();
  return std::string("user ") + me + " may not " + (need_write ? "read and write" : "read") +
         " it (mode " + Octal(rights.mode) + ", owner " + platform::UserName(rights.owner) +
         "); chown " + me + " " + path + " and chmod u+" + (need_write ? "rwx" : "rx") + " " + path;
}

// ---- folders and files ---------------------------------------------------

void CheckFolder(const std::string& what, const std::string& path, FolderUse use,
                 CheckReport* report) {
  const Rights r = RightsOf(path);
  if (!r.exists) return MissingFolder(what, path, use, report);
  std::string problem;
  if (!r.directory) {
    problem = "not a folder; name a folder in the setting";
  } else if (!(r.read && r.write && r.search)) {
    problem = RightsProblem(path, r, true);
  } else if (use.maildir) {
    problem = MaildirProblem(path);
  }
  if (problem.empty()) {
    report->Ok(what);
  } else {
    report->Wrong(what, problem);
  }
}

void CheckFile(const std::string& what, const std::string& path, CheckReport* report) {
  const Rights r = RightsOf(path);
  if (!r.exists) {
    report->Wrong(what, "missing; name an existing file");
  } else if (r.directory) {
    report->Wrong(what, "a folder, not a file; name a file");
  } else if (!r.read) {
    report->Wrong(what, RightsProblem(path, r, false));
  } else {
    report->Ok(what);
  }
}

// ---- settings keys -------------------------------------------------------

std::string NearestName(std::string_view name, const std::vector<std::string>& names) {
  std::string best;
  size_t best_distance = static_cast<size_t>(-1);
  for (const std::string& known : names) {
    const size_t d = EditDistance(name, known);
    if (d < best_distance) {
      best_distance = d;
      best = known;
    }
  }
  return best;
}

int CheckSectionKeys(std::string_view text, const std::string& section,
                     const std::vector<std::string>& known, CheckReport* report) {
  int unknown = 0;
  for (const std::string& key : platform::ProfileKeys(text, section)) {
    const bool listed = std::any_of(known.begin(), known.end(), [&](const std::string& name) {
      return platform::EqualsIgnoringCase(key, name);
    });
    if (listed) continue;
    ++unknown;
    report->Wrong("settings key [" + section + "] " + key,
                  "unknown; did you mean " + NearestName(key, known) + "?");
  }
  return unknown;
}

}  // namespace connector
