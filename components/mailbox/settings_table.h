// Every key of section "Mailbox", once: its name, the kind of value it takes,
// the part of the component it belongs to, where ReadSettings stores it, its
// default and one line of help. The table drives the reading (settings.cpp),
// the set-up check (check.cpp: an unknown key is named with the nearest known
// one, and each folder and file a key names is looked at by its kind), the
// key list of the manual page mailgate-settings(5) (written at build time by
// settings_doc.cpp) and the build's test of the example settings and of the
// README's table (every key, and no other).
//
// A new key is a member of Settings (settings.h), a row here, a line in
// packaging/DRIVER.INI.example and a row in the README's settings table; the
// build says which of them is missing. A new store or transport brings its
// rows under a Part of its own (and that part's title in kParts, and its
// "@KEYS part@" line in the manual page's template).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "components/mailbox/settings.h"

namespace mailbox {

enum class KeyKind {
  kText,        // a name, an address, a user: as written
  kNumber,      // a whole number; its fallback when missing or below its least
  kMegabytes,   // a number of mebibytes, stored in bytes
  kYesNo,       // "yes" (any case) is true; anything else, or nothing, false
  kUrl,         // a server's address, as written; the check's probes try it
  kMailbox,     // a Maildir path, or as written when Inbox is on an IMAP server
  kMaildir,     // a Maildir the gateway reads and writes (new/, cur/, tmp/)
  kFolder,      // a plain folder the gateway writes into
  kFile,        // a file the gateway reads (a CA certificate)
  kSecretFile,  // a file with a secret: its owner alone may read it
};

// The parts of the component, in the order the manual page shows them.
enum class Part { kReceived, kMaildirInbox, kLimits, kSmime, kImap, kGraph, kSent, kSmtp, kOAuth2 };

struct PartInfo {
  Part part;
  const char* marker;  // the manual page's template lists its keys at "@KEYS marker@"
  const char* title;
};

// Where ReadSettings stores a key: one member of Settings (or of its OAuth2
// settings), of the type the kind reads into.
struct Slot {
  constexpr Slot(std::string Settings::*member) : text(member) {}
  constexpr Slot(std::string OAuth2Settings::*member) : oauth2(member) {}
  constexpr Slot(int Settings::*member) : number(member) {}
  constexpr Slot(int64_t Settings::*member) : bytes(member) {}
  constexpr Slot(bool Settings::*member) : yes_no(member) {}
  std::string Settings::*text = nullptr;
  std::string OAuth2Settings::*oauth2 = nullptr;
  int Settings::*number = nullptr;
  int64_t Settings::*bytes = nullptr;
  bool Settings::*yes_no = nullptr;
};

// Numbers: the value a missing key, or one below `least`, reads as.
struct NumberRule {
  int fallback = 0;
  int least = 0;
};

struct SettingKey {
  const char* name;  // as the README and the manual page write it; read ignoring case
  KeyKind kind;
  Part part;
  Slot slot;
  const char* help;  // one line, a sentence without its full stop
  NumberRule number = {};
  // What a missing text key means, as the manual page shows it; the part
  // that uses the key applies it (numbers show their fallback instead).
  const char* default_text = "";
  // Folders: the gateway makes it when it is missing (else it must exist).
  bool made_when_missing = false;
};

// The table and the parts, in their order.
const SettingKey* SettingKeys(size_t* count);
const PartInfo* Parts(size_t* count);

// The row of `name` (ignoring case); null when no key has that name.
const SettingKey* FindSettingKey(std::string_view name);

// The member a text, URL or path key is stored in; null for numbers.
std::string* TextSlot(const SettingKey& key, Settings* settings);
const std::string* TextSlot(const SettingKey& key, const Settings& settings);

}  // namespace mailbox
