// Every key of section "Mailbox", with what kind of value it takes, so that
// `mailgate check` can name a key it does not know and look at the folders
// and files the known ones name. A new setting is one line in
// settings_keys.cpp; its kind decides what the check does with it.
#pragma once

#include <cstddef>

namespace mailbox {

enum class KeyKind {
  kText,        // a name, an address, a number: only spelled right
  kUrl,         // a server's address; probed by the sender checks
  kMaildir,     // a Maildir the gateway reads and writes (new/, cur/, tmp/)
  kFolder,      // a plain folder the gateway writes into
  kFile,        // a file the gateway reads (a CA certificate)
  kSecretFile,  // a file with a secret: its owner alone may read it
};

struct KnownKey {
  const char* name;
  KeyKind kind;
  bool must_exist;  // folders: false when the gateway makes it when missing
};

// The table and its length; names as they are written in the README.
const KnownKey* MailboxKeys(size_t* count);

}  // namespace mailbox
